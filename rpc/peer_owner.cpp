#include "rpc/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

// The kernel's socket diagnostics (sock_diag, as ss uses them) look one
// socket up by its four addresses: a few system calls whatever the number of
// sockets on the machine, where /proc/net/tcp would be read whole.

namespace {

struct _Address {
  int family = 0;
  unsigned char bytes[16] = {};
};

_Address _parse(const std::string& text) {
  _Address address;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes) == 1) {
    address.family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), address.bytes) == 1) {
    address.family = AF_INET6;
  } else {
    throw std::runtime_error("dirección no reconocida: " + text);
  }
  return address;
}

struct _Socket {
  unsigned char state = 0;
  uid_t uid = 0;
  unsigned inode = 0;
};

std::runtime_error _diag_failure(const char* what, int error) {
  return std::runtime_error(std::string("diagnóstico de sockets: ") + what + ": " + std::strerror(error));
}

// A netlink socket for the lookups of one check, opened at the first. It is
// not kept from call to call: the stop request may be sent from an exit
// handler, after the calling thread's thread-locals are gone. Each request
// has its own sequence number, so a reply never answers another lookup;
// after any trouble the socket is closed and the next lookup opens a fresh
// one.
class _Diag {
 public:
  _Diag() = default;
  ~_Diag() { _close(); }
  _Diag(const _Diag&) = delete;
  _Diag& operator=(const _Diag&) = delete;

  // The TCP socket whose own end is `local` and whose far end is `remote`;
  // with no far end, the listener a new connection to `local` would reach.
  // Nothing when the kernel knows no such socket.
  std::optional<_Socket> find(int family, const _Address& local, int local_port, const _Address* remote,
                              int remote_port) {
    try {
      return _find(family, local, local_port, remote, remote_port);
    } catch (...) {
      _close();
      throw;
    }
  }

 private:
  std::optional<_Socket> _find(int family, const _Address& local, int local_port, const _Address* remote,
                               int remote_port) {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) throw _diag_failure("socket", errno);

    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    size_t length = family == AF_INET ? 4 : 16;
    id.idiag_sport = htons(static_cast<uint16_t>(local_port));
    std::memcpy(id.idiag_src, local.bytes, length);
    if (remote != nullptr) {
      id.idiag_dport = htons(static_cast<uint16_t>(remote_port));
      std::memcpy(id.idiag_dst, remote->bytes, length);
    }
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      throw _diag_failure("sendto", errno);
    // The kernel answers within the send: the reply is already queued, and
    // waiting would only hide a fault.
    for (;;) {
      alignas(nlmsghdr) char buffer[4096];
      ssize_t received = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (received < 0) throw _diag_failure("recv", errno);
      const auto size = static_cast<size_t>(received);
      size_t at = 0;
      while (at + sizeof(nlmsghdr) <= size) {
        auto* reply = reinterpret_cast<nlmsghdr*>(buffer + at);
        if (reply->nlmsg_len < sizeof(nlmsghdr) || at + reply->nlmsg_len > size) break;
        at += NLMSG_ALIGN(reply->nlmsg_len);
        if (reply->nlmsg_seq != sequence_) continue;
        if (reply->nlmsg_type == NLMSG_ERROR) {
          int error = -static_cast<nlmsgerr*>(NLMSG_DATA(reply))->error;
          if (error == ENOENT) return std::nullopt;
          throw _diag_failure("consulta", error);
        }
        if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY && reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
          return _Socket{found->idiag_state, static_cast<uid_t>(found->idiag_uid), found->idiag_inode};
        }
        throw std::runtime_error("diagnóstico de sockets: respuesta ilegible");
      }
    }
  }

  void _close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  __u32 sequence_ = 0;
};

}  // namespace

uid_t server_side_owner(const std::string& server_ip, int server_port, const std::string& local_ip,
                        int local_port) {
  _Address server = _parse(server_ip);
  _Address local = _parse(local_ip);
  if (server.family != local.family) throw std::runtime_error("direcciones de familias distintas");
  _Diag diag;
  std::optional<_Socket> end = diag.find(server.family, server, server_port, &local, local_port);
  // A server end that a process holds reports that process's user. One that
  // waits in the accept queue reports the user who made the listener, but 0
  // where the kernel has no such record (request and time-wait sockets,
  // kernels before 4.10): then whoever will read it takes it from the
  // listener, so the listener's owner is the one that counts.
  if (end && (end->inode != 0 || end->uid != 0)) return end->uid;
  std::optional<_Socket> listener = diag.find(server.family, server, server_port, nullptr, 0);
  if (listener && listener->state == TCP_LISTEN && listener->inode != 0) return listener->uid;
  throw std::runtime_error("el sistema no conoce el extremo del servidor de la conexión");
}
