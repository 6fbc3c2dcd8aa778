#pragma once
// The RPC server's connections, as the loop thread, the workers and the request reader share
// them. Only the server's own files include this.
#include "virezedad/http_server.h"
#include "virezedad/server.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <http_parser.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace virezedad {
namespace transport {

// A call whose request or reply is larger leaves glibc's heap with this much or more free in
// it; the memory is handed back to the system after such a call instead of staying.
inline constexpr std::size_t LARGE_CALL_BYTES = 1 << 20;

// Past this many connections at once, or this much output, held requests or bodies being read
// (LARGE_CALL_BYTES), the heap has grown
// by a burst whose pieces were each small; it is handed back once the node is quiet again
// (nothing waiting, nothing due, at most QUIET_CONNECTIONS open).
inline constexpr std::size_t BURST_CONNECTIONS = 256;
inline constexpr std::size_t QUIET_CONNECTIONS = 8;

// While a call runs or its reply goes out, what the client sends next waits in the input
// buffer; past this much libevent stops reading the socket until the parser takes it.
inline constexpr std::size_t READ_AHEAD_BYTES = 64 << 10;

// Where a connection is. Only "busy" and "held" have no time limit: the call runs on a worker,
// or waits for room to start. "closing" writes a last reply; "lingering" has sent it and drops
// what still arrives; "refusing" waits out a failed login's delay before its 401.
enum class phase { idle, head, body, busy, held, writing, closing, lingering, refusing };

struct connection {
  rpc_server* server = nullptr;
  std::uint64_t id = 0;
  bufferevent* events = nullptr;
  event* timer = nullptr;
  http_parser parser{};
  phase at = phase::idle;
  bool peer_done = false;  // the client shut down its side; it may still read our reply
  int refusal = 0;         // the status a parser callback chose before it stopped the parser
  std::size_t dropped = 0;  // bytes read and dropped while lingering
  std::size_t replying = 0;  // bytes of the reply being written
  request_kind kind = request_kind::other;  // of the request read, once it is whole

  // The request being read.
  std::string target, authorization, content_encoding, transfer_encoding, field, value;
  bool in_value = false;
  bool expect_continue = false;
  bool keep_alive = true;
  std::size_t head_bytes = 0, headers = 0;
  std::string body;
  std::size_t reserved = 0;  // of the server's reading_bytes, for this body

  // Gives back the body's share of reading_bytes (it is read whole, refused or gone).
  void release_body();

  ~connection();
};

struct job {
  std::uint64_t connection;
  std::string target, authorization, body;
  bool keep_alive;
  bool other;  // counts against max_other_calls
};

struct reply {
  rpc_server* server;
  std::uint64_t connection;
  http_reply answer;
  bool keep_alive;
  bool other;
};

}  // namespace transport

struct rpc_server {
  rpc_server(node& state, const server_limits& limits) : state(state), limits(limits) {}
  ~rpc_server();

  node& state;
  const server_limits limits;
  std::size_t max_connections = 0;
  event_base* base = nullptr;
  evconnlistener* listener = nullptr;
  event* accept_pause = nullptr;  // accepting again after the system ran out of descriptors
  event* log_flush = nullptr;     // writes the loop thread's log lines at the end of a pass
  int port = 0;
  std::thread loop;

  // The loop thread's own.
  std::map<std::uint64_t, std::unique_ptr<transport::connection>> connections;
  std::uint64_t next_id = 1;
  bool draining = false;
  std::chrono::steady_clock::time_point login_reported;  // the last failed login logged
  std::size_t logins_unreported = 0;                     // failed since then, not logged
  // Output held back: replies in output buffers, the largest of them since the buffers were
  // last empty, calls on workers whose reply is still to come, and connections whose call
  // waits for room (oldest first; closed ones are skipped).
  std::atomic<std::size_t> waiting_output{0}, waiting_output_peak{0};
  std::size_t largest_reply = 0;
  std::size_t replies_due = 0;
  std::size_t other_calls = 0;  // calls on workers that count against max_other_calls
  std::deque<std::uint64_t> held;
  std::atomic<std::size_t> held_count{0};
  std::size_t reading_bytes = 0;       // bodies being read, as far as their heads announce them
  std::size_t held_bytes = 0;          // the held calls' request bodies
  bool held_refusal_logged = false;    // since the held queue was last empty
  std::atomic<std::size_t> handbacks{0};  // hand_back_memory calls so far
  bool trim_due = false;               // a burst grew the heap since it was last handed back

  // Shared by the loop thread and the workers.
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable worker_ended;
  std::deque<transport::job> jobs;
  std::list<std::thread> workers;        // ended ones too, until joined
  std::vector<std::thread::id> ended;    // workers that returned and wait to be joined
  std::size_t live_workers = 0;
  std::size_t idle_workers = 0;
  std::size_t calls = 0;  // queued or running
  bool closing = false;
};

namespace transport {

// Arms the connection's time limit for its current phase.
void _arm(connection& conn, std::chrono::milliseconds limit);
// Frees the connection: conn is gone when this returns.
void _close(connection& conn);
// A request refused from its head (or malformed): its body is never read and the connection
// ends once the reply is out.
void _refuse(connection& conn, int status);
// Takes a held connection off the held queue (it starts or goes away).
void _unhold(connection& conn);
// Writes a reply; the connection is kept for the next request or ends once it is out.
void _write_reply(connection& conn, int status, std::string body, bool keep_alive);
// Starts the calls that wait for room in the output, oldest first, while there is room.
void _start_held(rpc_server& server);
// Runs callback(arg) on the loop thread; throws when the loop cannot take it.
void _post(rpc_server& server, event_callback_fn callback, void* arg);
// Hands the request that was just read to a worker (or answers it on the loop thread).
void _dispatch(connection& conn);
// Reads what has arrived: requests are framed, checked and handed on one at a time.
void _process(connection& conn);
// Gives the heap's free memory back to the system (glibc keeps it otherwise). Any thread.
void _hand_back_memory(rpc_server& server);

}  // namespace transport
}  // namespace virezedad
