// The RPC transport: one libevent loop thread holds every connection, http-parser frames the
// requests, and worker threads run the calls, so a slow or idle client never holds a worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace virezedad {

struct node;

// The product's values; tests shorten the time limits.
struct server_limits {
  std::chrono::milliseconds idle{30'000};   // a kept connection with no request begun
  std::chrono::milliseconds head{10'000};   // from a request's first byte to the end of its head
  std::chrono::milliseconds body{30'000};   // from the end of the head to the end of the body
  std::chrono::milliseconds write{30'000};  // a reply the client does not read
  // After a reply that ends its connection, what the client still sends is read and dropped
  // this long (and at most max_body_bytes of it) before the close.
  std::chrono::milliseconds linger{2'000};
  std::size_t max_head_bytes = 16 << 10;    // request line and headers together
  std::size_t max_headers = 100;
  std::size_t max_body_bytes = 4 << 20;
  // Bodies being read on all connections together, each counted at its Content-Length from
  // its head on (a chunked one as it arrives): past it a request gets 503 before more of its
  // body is read, as the queue it would join is full.
  std::size_t max_reading_bytes = 32 << 20;
  std::size_t max_calls = 64;  // calls running or waiting at once; more get 503 ("stop" never does)
  // Bytes of replies waiting in output buffers on all connections together. Past it, a call
  // that needs a worker waits to start until clients have read enough; each call already
  // running counts as large as the largest reply waiting since the buffers were last empty.
  // Calls answered on the loop (stop, getblockcount) never wait.
  std::size_t max_waiting_output = 64 << 20;
  // Calls on workers other than long-running ones (mining) at once; more wait to start.
  std::size_t max_other_calls = 2;
  // Calls waiting to start (held), and their request bodies together: past either, a call
  // that would wait gets 503 at once, as a node's full work queue answers.
  std::size_t max_held_calls = 16;
  std::size_t max_held_bytes = 16 << 20;
  // A batch's reply text; its members past it are answered with an error instead of run.
  std::size_t max_batch_reply_bytes = 16 << 20;
  // Connections at once; past it a new one closes the oldest idle one, or is refused with 503
  // when none is idle. 0: the descriptor limit less room for the node's own files.
  std::size_t max_connections = 0;
  // Out of descriptors, accepting stops this long instead of failing again at once.
  std::chrono::milliseconds accept_pause{100};
  // Told of each such pause as it is asked for; tests record them.
  std::function<void(std::chrono::milliseconds)> on_accept_pause;
  std::chrono::milliseconds worker_idle{10'000};  // a worker thread with no call this long ends
  // A failed login is answered 401 this long after its head, on the loop thread: guessing is
  // slowed and no worker waits. Failed logins are logged, at most one line per interval.
  std::chrono::milliseconds failed_login_delay{250};
  std::chrono::milliseconds failed_login_log_interval{10'000};
  // Told of each failed login's delay as it is asked for; tests record them.
  std::function<void(std::chrono::milliseconds)> on_login_delay;
  // Starts a worker thread; empty: std::thread. Tests make it fail as a full system would.
  std::function<std::thread(std::function<void()>)> start_thread;
};

struct rpc_server;

// Binds 127.0.0.1:port (0: the system picks one) and serves on threads of its own until
// stop_rpc_server. Throws std::runtime_error when the port cannot be bound.
std::shared_ptr<rpc_server> start_rpc_server(node& state, int port, const server_limits& limits = {});

int rpc_server_port(const rpc_server& server);

struct rpc_output_state {
  std::size_t waiting = 0;  // bytes of replies in output buffers now
  std::size_t peak = 0;     // the most there has been
  std::size_t held = 0;     // calls waiting for them to drain before they start
  std::size_t handbacks = 0;  // times the heap's free memory went back to the system
};
rpc_output_state rpc_server_output(const rpc_server& server);

// Calls running on worker threads now.
std::size_t rpc_server_calls(rpc_server& server);

// Waits until at most that many worker threads live; false when the limit passes first.
bool rpc_server_wait_for_workers(rpc_server& server, std::size_t at_most, std::chrono::milliseconds limit);

// Stops accepting, lets the calls already accepted finish (mining ends once state.stopping
// is set) and deliver their replies, then drops every connection. Returns when the server's
// threads have ended.
void stop_rpc_server(rpc_server& server);

}  // namespace virezedad
