// JSON-RPC round trips through call_rpc against libcurl's own floor (a bare
// POST of the same request on a fresh handle) and the same exchange over a
// plain socket, and the stand-in node's proof of work against OpenSSL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "bench/bench.h"
#include "rpc/rpc.h"
#include "rpc/wire.h"

namespace bench {
namespace {

// The request exactly as the tool's client sends it.
std::string http_request(int port, const std::string& authorization, const std::string& body) {
  // The request does not ask for a close, so under HTTP/1.1 the node may leave the connection open
  // after its reply; socket_exchange() therefore goes by Content-Length and not by the end of the
  // stream.
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: */*\r\ncontent-type: application/json\r\nAuthorization: " + authorization +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One exchange on a fresh connection: send, read the whole reply, close.
std::string socket_exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // Closes the socket on every way out, the throws below included; with a fresh socket per call,
  // leaked ones would soon use up the process's descriptors.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  // send() may take just part of the request, so the loop goes on from what was sent. With
  // MSG_NOSIGNAL a connection closed by the node is an error here and not a SIGPIPE that ends the
  // process.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t count = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) throw std::runtime_error("send");
    sent += static_cast<size_t>(count);
  }
  std::string reply;
  size_t header_end = std::string::npos, total = std::string::npos;
  char chunk[4096];
  while (total == std::string::npos || reply.size() < total) {
    const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0) break;
    reply.append(chunk, static_cast<size_t>(count));
    // Searches the whole reply so far, as the blank line may arrive split over two chunks. A
    // length is accepted only from before that line, not from the body.
    if (header_end == std::string::npos && (header_end = reply.find("\r\n\r\n")) != std::string::npos) {
      const size_t length_at = reply.find("Content-Length: ");
      if (length_at == std::string::npos || length_at > header_end) throw std::runtime_error("no Content-Length");
      // 4 is the length of "\r\n\r\n" and 16 that of "Content-Length: ". With header_end at 100
      // and a length of 45, the reply is whole at 149 bytes.
      total = header_end + 4 + std::stoul(reply.substr(length_at + 16));
    }
  }
  // A connection that closed or failed early leaves the loop by its break and is caught here.
  if (total == std::string::npos || reply.size() < total) throw std::runtime_error("short reply");
  return reply.substr(header_end + 4);
}

// libcurl alone: a fresh easy handle, the same URL, headers and body as
// call_rpc sends, the reply collected into a string; nothing of ours.
void bare_curl_post(const std::string& url, const std::string& authorization, const std::string& body) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) throw std::runtime_error("curl_easy_init");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/json");
  // curl_slist_append() copies the string, so the temporary may go. The body set below is not
  // copied and must outlast curl_easy_perform().
  headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
  std::string reply;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt()
  // needs. Returning a number other than size * count would make libcurl abort the transfer.
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
  CURLcode code = curl_easy_perform(handle);
  // Freed only after the transfer, which uses the list, and before the check, so that the throw
  // leaks nothing.
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  if (code != CURLE_OK || reply.find("\"result\"") == std::string::npos) {
    throw std::runtime_error("the bare libcurl POST gave no result");
  }
}

template <class Call>
double calls_per_second(double seconds, Call call) {
  for (int i = 0; i < 20; ++i) call();  // warm up
  long count = 0;
  const auto start = Clock::now();
  // Makes at least one call, however short the time. The clock is read again for the division, so
  // the last call's overrun counts: 3 calls ending at 1.6 s, with 1.5 asked for, give 1.875 per
  // second.
  do {
    call();
    ++count;
  } while (seconds_since(start) < seconds);
  return count / seconds_since(start);
}

// OpenSSL's SHA-256 as a plain proof of work would use it: the 80-byte
// header hashed, then its 32-byte digest, for each nonce.
double openssl_double_sha256_per_second(long long tries) {
  std::array<unsigned char, 80> header{};
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<unsigned char>(i * 7);
  std::array<unsigned char, 32> first{}, second{};
  unsigned sink = 0;
  const auto start = Clock::now();
  for (long long nonce = 0; nonce < tries; ++nonce) {
    // The nonce takes bytes 76 to 79, the last 4 of the 80; the others stay as filled above.
    std::memcpy(header.data() + 76, &nonce, 4);
    SHA256(header.data(), header.size(), first.data());
    SHA256(first.data(), first.size(), second.data());
    sink += second[0];
  }
  const double elapsed = seconds_since(start);
  if (sink == 0xFFFFFFFF) std::fputs("", stderr);  // keeps the loop from being dropped
  return tries / elapsed;
}

}  // namespace

RpcFigures measure_rpc_and_pow(double seconds_each, long long tries) {
  RpcFigures figures;
  figures.tries = tries;
  try {
    // A difficulty no try can meet: the call runs all its tries.
    BenchStandin node({"VIREZEDAD_DIFFICULTY=1e30", "VIREZEDAD_POF_COOLDOWN=0"});
    figures.node_start_ms = node.start_seconds() * 1000;
    // call_rpc() works with this address and login, so they are set before its first call and
    // before AUTH_HEADER_VALUE() is read.
    set_rpc_url("http://127.0.0.1:" + std::to_string(node.port()) + "/");
    set_rpc_credentials(node.user(), node.password());

    figures.call_rpc_per_s = calls_per_second(seconds_each, [] {
      if (!call_rpc("getblockcount")) throw std::runtime_error("getblockcount gave nothing");
    });
    // Built once, outside the timing, so that the socket figure holds the exchange alone.
    const std::string request =
        http_request(node.port(), AUTH_HEADER_VALUE(), build_request_body("getblockcount", ojson::array()));
    const std::string body = build_request_body("getblockcount", ojson::array());
    figures.curl_floor_per_s =
        calls_per_second(seconds_each, [&] { bare_curl_post(RPC_URL(), AUTH_HEADER_VALUE(), body); });
    figures.socket_per_s = calls_per_second(seconds_each, [&] {
      if (socket_exchange(node.port(), request).find("\"result\"") == std::string::npos)
        throw std::runtime_error("the plain exchange gave no result");
    });

    call_rpc("createwallet", ojson::array({"bench"}));
    const std::optional<ojson> address = call_rpc("getnewaddress", ojson::array(), "bench");
    if (!address || !address->is_string()) throw std::runtime_error("getnewaddress gave no address");
    const auto start = Clock::now();
    const std::optional<ojson> blocks = call_rpc("generatetoaddress", ojson::array({1, *address, tries}));
    figures.pow_call_s = seconds_since(start);
    // Only an empty array will do: with a block found, the node need not have run every try, and
    // the rate below divides all the tries by the time.
    if (!blocks || !blocks->is_array() || !blocks->empty()) throw std::runtime_error("a block was found");
    figures.pow_hashes_per_s = tries / figures.pow_call_s;
    figures.openssl_hashes_per_s = openssl_double_sha256_per_second(tries);
    // Set last, so that a throw above leaves it unset and failure tells why; main() then shows
    // none of the figures taken before it.
    figures.ok = true;
  } catch (const std::exception& e) {
    figures.failure = e.what();
  }
  return figures;
}

}  // namespace bench
