#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <event2/util.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "virezedad/http_connection.h"
#include "virezedad/log.h"
#include "virezedad/node.h"
#include "virezedad/server.h"

namespace virezedad {

namespace transport {
namespace {

timeval _timeval(std::chrono::milliseconds duration) {
  return {static_cast<time_t>(duration.count() / 1000), static_cast<suseconds_t>(duration.count() % 1000 * 1000)};
}

}  // namespace

void _arm(connection& conn, std::chrono::milliseconds limit) {
  const timeval when = _timeval(limit);
  evtimer_add(conn.timer, &when);
}

void connection::release_body() {
  server->reading_bytes -= reserved;
  reserved = 0;
}

connection::~connection() {
  if (server) release_body();
  // A large request freed here is handed back at the next quiet moment.
  if (server && body.capacity() > LARGE_CALL_BYTES) server->trim_due = true;
  if (server && at == phase::held) _unhold(*this);
  if (timer) event_free(timer);
  if (events) bufferevent_free(events);
  // The reply's bytes are freed with the buffer.
  if (server) server->waiting_output -= replying;
}

void _hand_back_memory(rpc_server& server) {
  ::malloc_trim(0);
  ++server.handbacks;
}

void _close(connection& conn) {
  rpc_server& server = *conn.server;
  const bool large = conn.replying > LARGE_CALL_BYTES;
  server.connections.erase(conn.id);
  if (large) _hand_back_memory(server);
  if (server.draining && server.connections.empty()) event_base_loopbreak(server.base);
  if (!server.draining) _start_held(server);
}

namespace {

std::string _head(int status, std::size_t body_size, bool keep_alive) {
  char date[64];
  evutil_date_rfc1123(date, sizeof date, nullptr);
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + http_status_str(static_cast<http_status>(status)) +
                     "\r\nDate: " + date + "\r\n";
  if (status == 401) text += "WWW-Authenticate: Basic realm=\"jsonrpc\"\r\n";
  if (status == 405) text += "Allow: POST\r\n";
  if (body_size) text += "Content-Type: application/json\r\n";
  // A 204 has no body by definition, and no length is sent for it.
  if (status != 204) text += "Content-Length: " + std::to_string(body_size) + "\r\n";
  text += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return text;
}

// A body this large goes into the output buffer by reference instead of as a copy.
constexpr std::size_t BY_REFERENCE_BYTES = 64 << 10;

void _free_body(const void*, std::size_t, void* body) { delete static_cast<std::string*>(body); }

}  // namespace

// Head and body go out in one write: with TCP_NODELAY that is one segment, and the client
// never waits for a delayed ACK.
void _write_reply(connection& conn, int status, std::string body, bool keep_alive) {
  rpc_server& server = *conn.server;
  keep_alive = keep_alive && !server.draining;
  std::string text = _head(status, body.size(), keep_alive);
  conn.replying = text.size() + body.size();
  evbuffer* output = bufferevent_get_output(conn.events);
  if (body.size() < BY_REFERENCE_BYTES) {
    text += body;
    evbuffer_add(output, text.data(), text.size());
  } else {
    evbuffer_add(output, text.data(), text.size());
    auto* held = new std::string(std::move(body));
    if (evbuffer_add_reference(output, held->data(), held->size(), _free_body, held) != 0) delete held;
  }
  server.waiting_output += conn.replying;
  if (server.waiting_output > LARGE_CALL_BYTES) server.trim_due = true;
  server.waiting_output_peak = std::max(server.waiting_output.load(), server.waiting_output_peak.load());
  server.largest_reply = std::max(server.largest_reply, conn.replying);
  conn.at = keep_alive ? phase::writing : phase::closing;
  _arm(conn, server.limits.write);
}

namespace {

std::string _peer(const connection& conn) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getpeername(bufferevent_getfd(conn.events), reinterpret_cast<sockaddr*>(&address), &size) != 0) return "?";
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// A client guessing credentials would fill the log: the first failure of each interval is
// written, with the count of those left out before it.
void _log_failed_login(connection& conn) {
  rpc_server& server = *conn.server;
  const auto now = std::chrono::steady_clock::now();
  const bool first = server.login_reported == std::chrono::steady_clock::time_point{};
  if (!first && now - server.login_reported < server.limits.failed_login_log_interval) {
    ++server.logins_unreported;
    return;
  }
  std::string line = "ThreadRPCServer incorrect password attempt from " + _peer(conn);
  if (server.logins_unreported) line += " (" + std::to_string(server.logins_unreported) + " more since the last report)";
  server.state.log.write(line);
  server.login_reported = now;
  server.logins_unreported = 0;
}

}  // namespace

void _refuse(connection& conn, int status) {
  bufferevent_disable(conn.events, EV_READ);
  if (status != 401) return _write_reply(conn, status, "", false);
  // The 401 waits on the connection's timer, so a guesser's attempts cost it time and the
  // server only a socket.
  _log_failed_login(conn);
  const rpc_server& server = *conn.server;
  if (server.limits.on_login_delay) server.limits.on_login_delay(server.limits.failed_login_delay);
  conn.at = phase::refusing;
  _arm(conn, server.limits.failed_login_delay);
}

namespace {

void _on_read(bufferevent*, void* arg) { _process(*static_cast<connection*>(arg)); }

// Closing a socket with request bytes still unread makes the system answer with a reset, and
// a client that is still sending (a refused body) may lose the reply it has not read yet. So
// the write side is shut first and whatever still arrives is dropped, until the client closes
// too or the linger limit passes.
void _linger(connection& conn) {
  const rpc_server& server = *conn.server;
  // Nothing more can come after the client's end, and shutdown or a refusal past the
  // connection cap must not wait.
  if (conn.peer_done || server.draining || server.connections.size() > server.max_connections) return _close(conn);
  ::shutdown(bufferevent_getfd(conn.events), SHUT_WR);
  conn.at = phase::lingering;
  _arm(conn, server.limits.linger);
  bufferevent_enable(conn.events, EV_READ);
  _process(conn);
}

void _on_written(bufferevent*, void* arg) {
  connection& conn = *static_cast<connection*>(arg);
  rpc_server& server = *conn.server;
  const std::size_t written = std::exchange(conn.replying, 0);
  server.waiting_output -= written;
  // The reply's copy in the output buffer is freed by now.
  if (written > LARGE_CALL_BYTES) _hand_back_memory(server);
  if (written) _start_held(server);
  if (conn.at == phase::closing) return _linger(conn);
  if (conn.at != phase::writing) return;  // a "100 Continue" went out
  conn.at = phase::idle;
  http_parser_pause(&conn.parser, 0);
  _arm(conn, conn.server->limits.idle);
  bufferevent_enable(conn.events, EV_READ);
  _process(conn);  // a pipelined request may already be here
}

void _on_event(bufferevent*, short what, void* arg) {
  connection& conn = *static_cast<connection*>(arg);
  if (what & BEV_EVENT_ERROR) return _close(conn);
  if (what & BEV_EVENT_EOF) {
    conn.peer_done = true;
    bufferevent_disable(conn.events, EV_READ);
    _process(conn);
  }
}

void _on_timer(evutil_socket_t, short, void* arg) {
  connection& conn = *static_cast<connection*>(arg);
  if (conn.at == phase::refusing) return _write_reply(conn, 401, "", false);
  _close(conn);
}

// Makes room for one more connection: the oldest one that has not shown credentials goes (idle,
// still in its head, or past a refusal). A client that holds connections open with half-sent
// heads is pushed out by every newcomer in turn, so one that sends its whole request at once
// is always served. false when every connection is in a call or its reply.
bool _evict_one(rpc_server& server) {
  for (auto& [id, conn] : server.connections) {
    if (conn->at != phase::idle && conn->at != phase::head && conn->at != phase::refusing &&
        conn->at != phase::lingering)
      continue;
    _close(*conn);
    return true;
  }
  return false;
}

void _on_accept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* arg) {
  rpc_server& server = *static_cast<rpc_server*>(arg);
  const bool full = server.connections.size() >= server.max_connections && !_evict_one(server);
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  auto conn = std::make_unique<connection>();
  conn->server = &server;
  conn->id = server.next_id++;
  conn->events = bufferevent_socket_new(server.base, fd, BEV_OPT_CLOSE_ON_FREE);
  if (!conn->events) {
    evutil_closesocket(fd);
    return;
  }
  conn->timer = evtimer_new(server.base, _on_timer, conn.get());
  http_parser_init(&conn->parser, HTTP_REQUEST);
  conn->parser.data = conn.get();
  bufferevent_setcb(conn->events, _on_read, _on_written, _on_event, conn.get());
  bufferevent_setwatermark(conn->events, EV_READ, 0, READ_AHEAD_BYTES);
  connection& added = *server.connections.emplace(conn->id, std::move(conn)).first->second;
  if (server.connections.size() >= BURST_CONNECTIONS) server.trim_due = true;
  if (full) return _refuse(added, 503);
  bufferevent_enable(added.events, EV_READ);
  _arm(added, server.limits.idle);
}

void _resume_accepting(evutil_socket_t, short, void* arg) {
  rpc_server& server = *static_cast<rpc_server*>(arg);
  if (server.listener) evconnlistener_enable(server.listener);
}

// Out of descriptors, accept would fail again at once: pause instead of spinning, and let
// connections end meanwhile.
void _on_accept_error(evconnlistener* listener, void* arg) {
  rpc_server& server = *static_cast<rpc_server*>(arg);
  const int error = EVUTIL_SOCKET_ERROR();
  if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return;
  evconnlistener_disable(listener);
  const timeval pause = _timeval(server.limits.accept_pause);
  evtimer_add(server.accept_pause, &pause);
  if (server.limits.on_accept_pause) server.limits.on_accept_pause(server.limits.accept_pause);
}

void _flush_log(evutil_socket_t, short, void* arg) { static_cast<rpc_server*>(arg)->state.log.flush(); }

// The loop thread's log lines (calls answered on it, failed logins) are written together once
// the ready connections have had their turn: an event made active during a pass runs at its
// end, and always before the next poll, so a call's line is in the file before its reply is
// sent.
void _run_loop(rpc_server& server) {
  server.state.log.hold_lines([&server] { event_active(server.log_flush, EV_TIMEOUT, 1); });
  event_base_loop(server.base, EVLOOP_NO_EXIT_ON_EMPTY);
  server.state.log.release();
}

void _stop_accepting(evutil_socket_t, short, void* arg) {
  rpc_server& server = *static_cast<rpc_server*>(arg);
  if (server.listener) evconnlistener_free(server.listener);
  server.listener = nullptr;
  event_del(server.accept_pause);
}

// Replies already queued go out; idle connections are dropped at once.
void _drain(evutil_socket_t, short, void* arg) {
  rpc_server& server = *static_cast<rpc_server*>(arg);
  server.draining = true;
  std::vector<std::uint64_t> idle;
  for (auto& [id, conn] : server.connections) {
    if (conn->at == phase::writing || conn->at == phase::closing) conn->at = phase::closing;
    else idle.push_back(id);
  }
  for (const std::uint64_t id : idle) server.connections.erase(id);
  if (server.connections.empty()) event_base_loopbreak(server.base);
  // A client that does not read its reply holds shutdown back at most this long.
  const timeval limit{1, 0};
  event_base_loopexit(server.base, &limit);
}

}  // namespace

void _post(rpc_server& server, event_callback_fn callback, void* arg) {
  const timeval now{0, 0};
  if (event_base_once(server.base, -1, EV_TIMEOUT, callback, arg, &now) != 0)
    throw std::runtime_error("Cannot post to the RPC event loop");
}

}  // namespace transport

rpc_server::~rpc_server() {
  stop_rpc_server(*this);
  connections.clear();
  if (listener) evconnlistener_free(listener);
  if (accept_pause) event_free(accept_pause);
  if (log_flush) event_free(log_flush);
  if (base) event_base_free(base);
}

std::shared_ptr<rpc_server> start_rpc_server(node& state, int port, const server_limits& limits) {
  // Workers hand replies to the loop thread: libevent must lock its base.
  static std::once_flag threads_enabled;
  std::call_once(threads_enabled, [] { evthread_use_pthreads(); });

  auto server = std::make_shared<rpc_server>(state, limits);
  server->base = event_base_new();
  if (!server->base) throw std::runtime_error("Cannot create the RPC event loop");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // LEV_OPT_REUSEABLE is SO_REUSEADDR only: a second node cannot share a port in use.
  server->listener = evconnlistener_new_bind(server->base, transport::_on_accept, server.get(),
                                             LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC, 128,
                                             reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (!server->listener)
    throw std::runtime_error("Unable to bind RPC server to 127.0.0.1:" + std::to_string(port) +
                             " (is the port in use?)");
  evconnlistener_set_error_cb(server->listener, transport::_on_accept_error);
  server->accept_pause = evtimer_new(server->base, transport::_resume_accepting, server.get());
  server->log_flush = event_new(server->base, -1, 0, transport::_flush_log, server.get());
  server->max_connections = limits.max_connections;
  if (server->max_connections == 0) {
    // The node's own files (chain, wallets, journals, log) need some of the descriptors.
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    const rlim_t room = descriptors.rlim_cur > 256 ? descriptors.rlim_cur - 128 : descriptors.rlim_cur / 2;
    server->max_connections = static_cast<std::size_t>(std::min<rlim_t>(room, 8192));
  }
  socklen_t size = sizeof address;
  ::getsockname(evconnlistener_get_fd(server->listener), reinterpret_cast<sockaddr*>(&address), &size);
  server->port = ntohs(address.sin_port);
  server->loop = std::thread([&server = *server] { transport::_run_loop(server); });
  return server;
}

int rpc_server_port(const rpc_server& server) { return server.port; }

rpc_output_state rpc_server_output(const rpc_server& server) {
  return {server.waiting_output, server.waiting_output_peak, server.held_count, server.handbacks};
}

void stop_rpc_server(rpc_server& server) {
  if (!server.loop.joinable()) return;
  transport::_post(server, transport::_stop_accepting, &server);
  {
    std::lock_guard lock(server.mutex);
    server.closing = true;
  }
  server.work_ready.notify_all();
  // No worker is added or reaped once closing is set, so the list holds still.
  for (std::thread& worker : server.workers) worker.join();
  // Every reply is posted by now, and the loop runs posted work in order: they go out first.
  transport::_post(server, transport::_drain, &server);
  server.loop.join();
}

}  // namespace virezedad
