// Calls on worker threads: the queue the loop thread fills, the threads that take calls from it
// (started when needed, ended when idle) and the replies they hand back to the loop thread.
#include <malloc.h>

#include <algorithm>
#include <utility>

#include <system_error>

#include "virezedad/http_connection.h"
#include "virezedad/node.h"
#include "virezedad/server.h"

namespace virezedad {
namespace transport {
namespace {

void _run_worker(rpc_server& server);

// Whether a call of this kind must wait to start. Calls running may each return as much as
// the largest reply waiting, so they count against the output too.
bool _must_wait(const rpc_server& server, request_kind kind) {
  if (kind == request_kind::other && server.other_calls >= server.limits.max_other_calls) return true;
  return server.waiting_output + server.replies_due * server.largest_reply >= server.limits.max_waiting_output;
}

// Joins workers that ended when idle; they have returned or are about to.
void _reap(rpc_server& server) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(server.mutex);
    if (server.closing) return;  // stop_rpc_server joins them all
    for (const std::thread::id id : server.ended) {
      for (auto worker = server.workers.begin(); worker != server.workers.end(); ++worker) {
        if (worker->get_id() != id) continue;
        done.push_back(std::move(*worker));
        server.workers.erase(worker);
        break;
      }
    }
    server.ended.clear();
  }
  for (std::thread& worker : done) worker.join();
}

// Called with server.mutex held. false when the system has no thread to give.
bool _add_worker(rpc_server& server) {
  try {
    if (server.limits.start_thread)
      server.workers.push_back(server.limits.start_thread([&server] { _run_worker(server); }));
    else
      server.workers.emplace_back([&server] { _run_worker(server); });
  } catch (const std::system_error&) {
    return false;
  }
  ++server.live_workers;
  return true;
}

// Once per filling of the held queue, so a flood of refusals costs the log one line.
void _log_held_refusal(rpc_server& server) {
  if (std::exchange(server.held_refusal_logged, true)) return;
  server.state.log.write("WARNING: request rejected because the RPC queue is full (" +
                         std::to_string(server.held.size()) + " calls, " + std::to_string(server.held_bytes) +
                         " bytes of requests waiting)");
}

}  // namespace

void _unhold(connection& conn) {
  rpc_server& server = *conn.server;
  const auto found = std::find(server.held.begin(), server.held.end(), conn.id);
  if (found == server.held.end()) return;
  server.held.erase(found);
  server.held_bytes -= conn.body.size();
  server.held_count = server.held.size();
  if (server.held.empty()) server.held_refusal_logged = false;
}

void _dispatch(connection& conn) {
  rpc_server& server = *conn.server;
  event_del(conn.timer);
  if (conn.at != phase::held) conn.kind = classify_request(conn.body);
  // Answered from memory, so a worker would only add two thread hand-offs; and whatever holds
  // the workers, the node can always be told to stop.
  if (conn.kind == request_kind::immediate) {
    http_reply answer{500, ""};
    try {
      answer = handle_rpc_post(server.state, conn.target, conn.authorization, conn.body);
    } catch (...) {
      // handle_rpc_post answers every failure of a call itself; this is memory or the like.
    }
    return _write_reply(conn, answer.status, std::move(answer.body), conn.keep_alive);
  }
  // Clients that do not read could otherwise make the node hold a large reply for each of
  // them: the call waits, its connection read no further, until the output drains. A batch
  // that holds "stop" never waits. The wait is bounded in calls and in the bodies they keep.
  if (conn.at != phase::held && conn.kind != request_kind::urgent && _must_wait(server, conn.kind)) {
    if (server.held.size() >= server.limits.max_held_calls ||
        server.held_bytes + conn.body.size() > server.limits.max_held_bytes) {
      _log_held_refusal(server);
      conn.body = std::string();  // not kept while the refusal goes out and the client lingers
      return _write_reply(conn, 503, "", false);
    }
    conn.at = phase::held;
    server.held.push_back(conn.id);
    server.held_bytes += conn.body.size();
    server.held_count = server.held.size();
    if (server.held_bytes > LARGE_CALL_BYTES) server.trim_due = true;
    return;
  }
  conn.at = phase::busy;
  const bool other = conn.kind == request_kind::other;
  // Reading goes on while the call runs: the parser stays paused, so pipelined requests wait
  // in the input buffer (bounded by its watermark), and a half-closed client's EOF only marks
  // the connection, which ends after the reply.
  _reap(server);
  bool accepted = false;
  {
    std::lock_guard lock(server.mutex);
    if (!server.closing && server.calls < server.limits.max_calls) {
      server.jobs.push_back({conn.id, conn.target, conn.authorization, std::move(conn.body), conn.keep_alive, other});
      accepted = server.jobs.size() <= server.idle_workers || _add_worker(server);
      if (accepted) {
        ++server.calls;
        ++server.replies_due;
        if (other) ++server.other_calls;
      } else {
        conn.body = std::move(server.jobs.back().body);
        server.jobs.pop_back();
      }
    }
  }
  if (accepted) return server.work_ready.notify_one();
  _write_reply(conn, 503, "", false);
}

namespace {

void _deliver(evutil_socket_t, short, void* arg) {
  const std::unique_ptr<reply> answer(static_cast<reply*>(arg));
  rpc_server& server = *answer->server;
  --server.replies_due;
  if (answer->other) --server.other_calls;
  const auto found = server.connections.find(answer->connection);
  if (found != server.connections.end())
    _write_reply(*found->second, answer->answer.status, std::move(answer->answer.body), answer->keep_alive);
  _start_held(server);
}

void _run_worker(rpc_server& server) {
  for (;;) {
    job work;
    {
      std::unique_lock lock(server.mutex);
      ++server.idle_workers;
      const bool woken = server.work_ready.wait_for(lock, server.limits.worker_idle,
                                                    [&] { return server.closing || !server.jobs.empty(); });
      --server.idle_workers;
      if (server.jobs.empty()) {
        // Ended when idle: the loop thread joins it; at shutdown stop_rpc_server does.
        if (!woken) server.ended.push_back(std::this_thread::get_id());
        --server.live_workers;
        server.worker_ended.notify_all();
        return;
      }
      work = std::move(server.jobs.front());
      server.jobs.pop_front();
    }
    http_reply answer{500, ""};
    try {
      answer = handle_rpc_post(server.state, work.target, work.authorization, work.body,
                               server.limits.max_batch_reply_bytes);
    } catch (...) {
      // handle_rpc_post answers every failure of a call itself; this is memory or the like.
    }
    const bool large = work.body.size() > LARGE_CALL_BYTES || answer.body.size() > LARGE_CALL_BYTES;
    work.body = std::string();
    auto* posted = new reply{&server, work.connection, std::move(answer), work.keep_alive, work.other};
    try {
      _post(server, _deliver, posted);
    } catch (...) {
      delete posted;
    }
    // The request and its parsed tree are freed by now; the reply goes to the loop thread.
    if (large) _hand_back_memory(server);
    std::lock_guard lock(server.mutex);
    --server.calls;
  }
}

}  // namespace

void _start_held(rpc_server& server) {
  while (!server.held.empty()) {
    // Connections leave the queue as they close, so the front is always a live one.
    connection& next = *server.connections.at(server.held.front());
    if (_must_wait(server, next.kind)) break;
    _unhold(next);
    _dispatch(next);
  }
  // Only once nothing waits and nothing is due is the next reply's size anyone's guess again.
  if (server.waiting_output != 0 || server.replies_due != 0 || !server.held.empty()) return;
  server.largest_reply = 0;
  // Each piece of a burst (a head, a small reply) was too small to trim after, yet together
  // they grew the heap: it goes back now that the burst is over.
  if (server.trim_due && server.connections.size() <= QUIET_CONNECTIONS) {
    server.trim_due = false;
    _hand_back_memory(server);
  }
}

}  // namespace transport

std::size_t rpc_server_calls(rpc_server& server) {
  std::lock_guard lock(server.mutex);
  return server.calls;
}

bool rpc_server_wait_for_workers(rpc_server& server, std::size_t at_most, std::chrono::milliseconds limit) {
  std::unique_lock lock(server.mutex);
  return server.worker_ended.wait_for(lock, limit, [&] { return server.live_workers <= at_most; });
}

}  // namespace virezedad
