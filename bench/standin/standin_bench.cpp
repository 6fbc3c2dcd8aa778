// The stand-in node's figures. Loopback only; every abuse is bounded in bytes and time.
// Run: virezedad-bench [ROW...] (no names: every row). Prints one line per figure.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "standin_client.h"
#include "virezedad/chain.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string USER = "bench", PASSWORD = "bench-password";

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())));
  return out;
}
const std::string AUTH = "Basic " + base64(USER + ":" + PASSWORD);
const std::string GETBLOCKCOUNT = R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})";

// --- proof of work ---------------------------------------------------------------------

// The floor: the same double SHA-256 per try as the node, in a tight loop on one core.
double floor_hashes_per_second_one_core() {
  std::uint8_t header[80] = {1, 2, 3};
  SHA256_CTX midstate;
  SHA256_Init(&midstate);
  SHA256_Update(&midstate, header, 64);
  unsigned char first[32], second[32];
  std::uint64_t tries = 0, sink = 0;
  const auto start = clock_type::now();
  while (seconds_since(start) < 1.5) {
    for (int i = 0; i < 4096; ++i, ++tries) {
      header[76] = static_cast<std::uint8_t>(tries);
      header[77] = static_cast<std::uint8_t>(tries >> 8);
      SHA256_CTX context = midstate;
      SHA256_Update(&context, header + 64, 16);
      SHA256_Final(first, &context);
      SHA256_Init(&context);
      SHA256_Update(&context, first, 32);
      SHA256_Final(second, &context);
      sink += second[31];
    }
  }
  if (sink == 42) std::puts("");
  return tries / seconds_since(start);
}

void bench_hash_rate() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The floor loop runs on every core at once, so it meets the same contention as the node
  // (the machine is shared): per core x cores, measured side by side.
  std::vector<double> rates(cores);
  std::vector<std::thread> loops;
  for (unsigned i = 0; i < cores; ++i) loops.emplace_back([&rates, i] { rates[i] = floor_hashes_per_second_one_core(); });
  for (auto& loop : loops) loop.join();
  double floor = 0;
  for (const double rate : rates) floor += rate;
  const double per_core = floor / cores;
  const std::atomic<bool> running{false};
  const auto tries = static_cast<std::uint64_t>(floor * 2);
  const auto start = clock_type::now();
  virezedad::block_header header{};
  const std::uint32_t bits = virezedad::compact_bits(1e18);
  for (int i = 0; i < 4; ++i) header[72 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  const auto result = virezedad::search_nonces(header, tries, running);
  const double node = result.tries / seconds_since(start);
  std::printf("hash rate: node %.2f MH/s, floor %.2f MH/s (%.2f per core x %u cores), ratio %.2f (goal >= 0.70)\n",
              node / 1e6, floor / 1e6, per_core / 1e6, cores, node / floor);
}

// Back-to-back calls of one try budget each, as a miner loop makes them: with fresh work per
// call the blocks found match the chance of a block per call; work that repeats within a
// second finds far fewer.
void bench_fresh_work(const fs::path& dir) {
  constexpr int CALLS = 200;
  constexpr std::uint64_t TRIES = 20'000;
  virezedad::mining_settings settings;
  settings.difficulty = 30'000;
  settings.cooldown_seconds = 0;
  virezedad::debug_log log(dir / "fresh-work.log");
  virezedad::chain blocks(dir / "fresh-work.sqlite");
  const std::atomic<bool> running{false};
  std::size_t found = 0;
  const auto start = clock_type::now();
  for (int i = 0; i < CALLS; ++i)
    found += virezedad::generate_to_address(blocks, log, 1, "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx", TRIES,
                                            settings, running)
                 .size();
  const double chance = 1 - std::pow(1 - 1 / settings.difficulty, static_cast<double>(TRIES));
  const double expected = CALLS * chance;
  std::printf("fresh work: %d calls of %llu tries in %.1f s found %zu blocks, %.1f expected, ratio %.2f "
              "(goal 0.8-1.2)\n",
              CALLS, static_cast<unsigned long long>(TRIES), seconds_since(start), found, expected, found / expected);
}

// --- the node process --------------------------------------------------------------------

struct node_process {
  fs::path dir;
  pid_t pid = -1;
  int port = 0;
};

fs::path network(const node_process& node) { return node.dir / "testnet3"; }

// Foreground, so the pid is the node's; ready once rpc.port appears with a port other than
// skip (the port of a node still shutting down, whose file may not be gone yet).
void start_node(node_process& node, int skip = 0) {
  std::ofstream(node.dir / "verivore.conf") << "rpcuser=" << USER << "\nrpcpassword=" << PASSWORD << "\nrpcport=0\n";
  const std::vector<std::string> args = {VIREZEDAD_PATH, "-datadir=" + node.dir.string(), "-testnet", "-daemon=0",
                                         "-conf=verivore.conf"};
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  if (::posix_spawn(&node.pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start the node");
  const auto start = clock_type::now();
  while (seconds_since(start) < 20) {
    std::ifstream in(network(node) / "rpc.port");
    std::string text;
    if (std::getline(in, text) && !text.empty() && std::stoi(text) != skip) {
      node.port = std::stoi(text);
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
  throw std::runtime_error("the node did not start");
}

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

bool honest_call(int port, double* latency = nullptr) {
  try {
    standin::raw_connection connection(port);
    const auto start = clock_type::now();
    connection.send(standin::http_request(GETBLOCKCOUNT, AUTH));
    const auto reply = connection.read_reply(5s);
    if (latency) *latency = seconds_since(start);
    return reply && reply->status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// Sends head, then piece over and over until total bytes or the server stops taking them.
std::size_t abuse(int port, const std::string& head, const std::string& piece, std::size_t total) {
  standin::raw_connection connection(port);
  std::size_t sent = 0;
  if (!connection.send(head)) return 0;
  sent += head.size();
  while (sent < total && connection.send(piece)) sent += piece.size();
  return sent;
}

void bench_abuse(node_process& node) {
  const std::string mib(1 << 20, 'x');
  std::string empty_arrays(4 << 20, ',');
  for (std::size_t i = 1; i < empty_arrays.size(); i += 3) empty_arrays.replace(i, 2, "[]");
  empty_arrays.resize(((4 << 20) - 3) / 3 * 3);
  empty_arrays += "]";
  std::string header_lines;
  for (int i = 0; i < 80'000; ++i) header_lines += "X-Header-" + std::to_string(i) + ": 1\r\n";  // ~1.8 MiB a piece
  struct abuse_case {
    const char* name;
    std::string head, piece;
    std::size_t total;
  };
  const std::vector<abuse_case> cases = {
      {"chunked 600 MiB, no credentials", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "100000\r\n" + mib + "\r\n", 600u << 20},
      {"chunked 600 MiB, with credentials",
       "POST / HTTP/1.1\r\nAuthorization: " + AUTH + "\r\nTransfer-Encoding: chunked\r\n\r\n",
       "100000\r\n" + mib + "\r\n", 600u << 20},
      {"no length 300 MiB, with credentials", "POST / HTTP/1.1\r\nAuthorization: " + AUTH + "\r\n\r\n", mib,
       300u << 20},
      {"gzip body 510 KB", "POST / HTTP/1.1\r\nAuthorization: " + AUTH +
                               "\r\nContent-Encoding: gzip\r\nContent-Length: 510000\r\n\r\n",
       std::string(510000, '\x1f'), 510000},
      {"3 million header lines (37 MiB)", "POST / HTTP/1.1\r\n", header_lines, 37u << 20},
      {"4 MiB of empty arrays, with credentials",
       "POST / HTTP/1.1\r\nAuthorization: " + AUTH + "\r\nContent-Length: 4194304\r\n\r\n[[]",
       empty_arrays, 4u << 20},
  };
  for (const auto& c : cases) {
    const auto start = clock_type::now();
    const std::size_t sent = abuse(node.port, c.head, c.piece, c.total);
    const double took = seconds_since(start);
    const bool answered = honest_call(node.port);
    std::printf("abuse %-38s sent %7.1f MiB in %.2f s; node RSS %5.1f MiB, peak %5.1f MiB (limit 64); next honest call %s\n",
                c.name, sent / 1048576.0, took, status_kib(node.pid, "VmRSS") / 1024.0,
                status_kib(node.pid, "VmHWM") / 1024.0, answered ? "answered" : "NOT ANSWERED");
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("abuse: node RSS %.1f MiB 3 s after the last (goal < 32)\n", status_kib(node.pid, "VmRSS") / 1024.0);
}

// Clients that ask for a large reply and never read it: two wallets with names near the body
// limit make listwalletdir's reply about 7.6 MiB.
void bench_unread_replies(node_process& node) {
  constexpr int CLIENTS = 100;
  {
    standin::raw_connection connection(node.port);
    for (const char letter : {'a', 'b'}) {
      const std::string name((4 << 20) - 200'000, letter);
      connection.send(standin::http_request(R"({"jsonrpc":"2.0","id":1,"method":"createwallet","params":[")" + name +
                                                R"("]})",
                                            AUTH));
      if (!connection.read_reply()) throw std::runtime_error("createwallet got no reply");
    }
  }
  std::ofstream(("/proc/" + std::to_string(node.pid) + "/clear_refs").c_str()) << "5";  // resets the peak
  const long before = status_kib(node.pid, "VmRSS");
  std::vector<std::unique_ptr<standin::raw_connection>> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<standin::raw_connection>(node.port));
    clients.back()->send(standin::http_request(R"({"jsonrpc":"2.0","id":1,"method":"listwalletdir"})", AUTH));
  }
  std::this_thread::sleep_for(5s);
  const long peak = status_kib(node.pid, "VmHWM"), held = status_kib(node.pid, "VmRSS");
  const bool answered = honest_call(node.port);
  clients.clear();
  std::this_thread::sleep_for(3s);
  const long after = status_kib(node.pid, "VmRSS");
  // Calls held for room still run once their clients are gone (a half-closed client wants its
  // reply), so the node settles a little later.
  std::this_thread::sleep_for(7s);
  std::printf("%d clients not reading a 7.6 MiB reply: node RSS %.1f MiB before, peak %.1f MiB (goal < 128), "
              "%.1f MiB held 5 s on, %.1f MiB 3 s and %.1f MiB 10 s after they close (goal < 32); honest call "
              "beside them %s\n",
              CLIENTS, before / 1024.0, peak / 1024.0, held / 1024.0, after / 1024.0,
              status_kib(node.pid, "VmRSS") / 1024.0, answered ? "answered" : "NOT ANSWERED");
}

// Resets the node's peak RSS, so VmHWM tells the peak of what follows.
void reset_peak(const node_process& node) {
  std::ofstream(("/proc/" + std::to_string(node.pid) + "/clear_refs").c_str()) << "5";
}

// One batch of 1,000 calls each with a large reply (listwalletdir, which the wallets of the row
// above make 7.6 MiB, and a 2 MiB one more): the node's peak and its RSS 10 s after.
void bench_large_batch(node_process& node) {
  {
    standin::raw_connection connection(node.port);
    connection.send(standin::http_request(
        R"({"jsonrpc":"2.0","id":1,"method":"createwallet","params":[")" + std::string(2 << 20, 'c') + R"("]})", AUTH));
    if (!connection.read_reply()) throw std::runtime_error("createwallet got no reply");
  }
  std::string batch = "[";
  for (int i = 0; i < 1000; ++i) batch += (i ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":1,"method":"listwalletdir"})");
  batch += "]";
  reset_peak(node);
  const long before = status_kib(node.pid, "VmRSS");
  standin::raw_connection connection(node.port);
  connection.send(standin::http_request(batch, AUTH));
  const auto reply = connection.read_reply(120s);
  const long peak = status_kib(node.pid, "VmHWM");
  std::this_thread::sleep_for(10s);
  std::printf("a batch of 1,000 listwalletdir (9.6 MiB replies): reply %s, %.1f MiB; node RSS %.1f MiB before, "
              "peak %.1f MiB (goal < 128), %.1f MiB 10 s after (goal < 32)\n",
              reply ? std::to_string(reply->status).c_str() : "NONE", reply ? reply->body.size() / 1048576.0 : 0.0,
              before / 1024.0, peak / 1024.0, status_kib(node.pid, "VmRSS") / 1024.0);
}

// 300 clients each sending a 4 MiB request at once: most wait or are refused, none is kept
// whole for long.
void bench_queued_bodies(node_process& node) {
  constexpr int CLIENTS = 300;
  const std::string body = std::string((4 << 20) - 100, ' ') + R"({"jsonrpc":"2.0","id":1,"method":"getblockchaininfo"})";
  const std::string request = standin::http_request(body, AUTH);
  reset_peak(node);
  const long before = status_kib(node.pid, "VmRSS");
  std::mutex mutex;
  std::map<int, int> statuses;  // 0: no reply
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i)
    clients.emplace_back([&] {
      int status = 0;
      try {
        standin::raw_connection connection(node.port);
        connection.send(request);
        if (const auto reply = connection.read_reply(60s)) status = reply->status;
      } catch (const std::exception&) {
      }
      std::lock_guard lock(mutex);
      ++statuses[status];
    });
  for (std::thread& client : clients) client.join();
  const long peak = status_kib(node.pid, "VmHWM");
  std::this_thread::sleep_for(10s);
  std::string counts;
  for (const auto& [status, count] : statuses) counts += " " + std::to_string(count) + " x " + std::to_string(status);
  std::printf("%d clients sending 4 MiB at once: replies%s (0: none); node RSS %.1f MiB before, peak %.1f MiB "
              "(goal < 128), %.1f MiB 10 s after (goal < 32)\n",
              CLIENTS, counts.c_str(), before / 1024.0, peak / 1024.0, status_kib(node.pid, "VmRSS") / 1024.0);
}

// One client keeps one connection more than the node's cap open, each with a half-sent head,
// and opens another whenever the node closes one, while an honest client calls getblockcount
// every 0.25 s for 30 s; then "stop". Restarts the node for what follows.
void bench_slow_loris(node_process& node) {
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  const std::size_t cap = std::min<std::size_t>(descriptors.rlim_cur - 128, 8192);
  std::atomic<bool> done{false};
  std::thread loris([&] {
    std::vector<std::unique_ptr<standin::raw_connection>> open;
    while (!done) {
      while (open.size() < cap + 1 && !done) {
        try {
          open.push_back(std::make_unique<standin::raw_connection>(node.port));
          open.back()->send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        } catch (const std::exception&) {
          break;
        }
      }
      std::vector<pollfd> fds;
      for (const auto& connection : open) fds.push_back({connection->fd(), POLLIN | POLLRDHUP, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::vector<std::unique_ptr<standin::raw_connection>> kept;
      for (std::size_t i = 0; i < open.size(); ++i)
        if (!fds[i].revents) kept.push_back(std::move(open[i]));
      open = std::move(kept);
    }
  });
  std::this_thread::sleep_for(3s);
  int answered = 0, calls = 0;
  for (const auto start = clock_type::now(); seconds_since(start) < 30; ++calls) {
    answered += honest_call(node.port);
    std::this_thread::sleep_for(250ms);
  }
  standin::raw_connection stopper(node.port);
  stopper.send(standin::http_request(R"({"jsonrpc":"2.0","id":1,"method":"stop"})", AUTH));
  const auto stopped = stopper.read_reply(5s);
  done = true;
  loris.join();
  std::printf("slow-loris past the cap of %zu connections: %d of %d honest calls answered (%.1f %%, goal >= 99); "
              "stop %s\n",
              cap, answered, calls, 100.0 * answered / calls,
              stopped && stopped->status == 200 ? "answered" : "NOT ANSWERED");
  int status = 0;
  ::waitpid(node.pid, &status, 0);
  node_process next{node.dir};
  start_node(next, node.port);
  node = next;
}

std::string percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))] * 1e3; };
  char text[160];
  std::snprintf(text, sizeof text, "p50 %.3f ms, p99 %.3f ms, max %.3f ms over %zu calls", at(0.5), at(0.99),
                samples.back() * 1e3, samples.size());
  return text;
}

void bench_slow_clients(node_process& node) {
  std::vector<std::unique_ptr<standin::raw_connection>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<standin::raw_connection>(node.port));
    slow.back()->send("POST / HTTP/1.1\r\nX-Slow: 1\r\n");
  }
  std::vector<double> latencies;
  const auto start = clock_type::now();
  for (int i = 0; i < 200 && seconds_since(start) < 9; ++i) {
    double latency = 0;
    if (!honest_call(node.port, &latency)) latency = 99;
    latencies.push_back(latency);
    if (i % 20 == 0)  // the slow clients trickle a header line now and then
      for (auto& connection : slow) connection->send("X-More: 1\r\n");
  }
  std::printf("honest calls beside 32 slow clients: %s (goal: all under 1 s)\n", percentiles(latencies).c_str());
}

// The floor for kept connections: libevent's own HTTP server on a loop thread of its own,
// answering every request with the same small JSON body, with no credentials, parsing or log.
class floor_server {
 public:
  floor_server() {
    static std::once_flag threads_enabled;
    std::call_once(threads_enabled, [] { evthread_use_pthreads(); });
    base_ = event_base_new();
    http_ = evhttp_new(base_);
    evhttp_set_gencb(http_, _answer, nullptr);
    evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http_, "127.0.0.1", 0);
    if (!bound) throw std::runtime_error("the floor server cannot bind");
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    loop_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
  }
  ~floor_server() {
    event_base_loopbreak(base_);
    loop_.join();
    evhttp_free(http_);
    event_base_free(base_);
  }
  floor_server(const floor_server&) = delete;
  floor_server& operator=(const floor_server&) = delete;
  int port = 0;

 private:
  static void _answer(evhttp_request* request, void*) {
    static constexpr std::string_view BODY = "{\"jsonrpc\":\"2.0\",\"result\":0,\"id\":1}\n";
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", "application/json");
    evbuffer* body = evbuffer_new();
    evbuffer_add(body, BODY.data(), BODY.size());
    evhttp_send_reply(request, 200, "OK", body);
    evbuffer_free(body);
  }
  event_base* base_ = nullptr;
  evhttp* http_ = nullptr;
  std::thread loop_;
};

struct keep_alive_run {
  std::size_t calls = 0;
  double seconds = 0;
  std::vector<double> latencies;
};

// Each client keeps one connection and makes its calls one after the other.
void run_keep_alive(int port, int clients, int per_client, keep_alive_run& run) {
  std::vector<std::vector<double>> samples(clients);
  std::vector<std::thread> threads;
  const auto start = clock_type::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      standin::raw_connection connection(port);
      const std::string request = standin::http_request(GETBLOCKCOUNT, AUTH);
      for (int i = 0; i < per_client; ++i) {
        const auto begin = clock_type::now();
        connection.send(request);
        if (!connection.read_reply(10s)) return;
        samples[c].push_back(seconds_since(begin));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  run.seconds += seconds_since(start);
  for (auto& s : samples) {
    run.calls += s.size();
    run.latencies.insert(run.latencies.end(), s.begin(), s.end());
  }
}

// The node and the floor take turns, a few rounds each, so both meet the same load on a
// shared machine.
void bench_keep_alive(node_process& node, const floor_server& floor, int clients, int per_client) {
  constexpr int ROUNDS = 3;
  keep_alive_run node_run, floor_run;
  for (int round = 0; round < ROUNDS; ++round) {
    run_keep_alive(floor.port, clients, per_client / ROUNDS, floor_run);
    run_keep_alive(node.port, clients, per_client / ROUNDS, node_run);
  }
  const double node_rate = node_run.calls / node_run.seconds, floor_rate = floor_run.calls / floor_run.seconds;
  std::printf("keep-alive, %2d client(s): node %.0f requests/s, %s\n", clients, node_rate,
              percentiles(node_run.latencies).c_str());
  std::printf("keep-alive, %2d client(s): floor %.0f requests/s, %s\n", clients, floor_rate,
              percentiles(floor_run.latencies).c_str());
  std::printf("keep-alive, %2d client(s): node/floor ratio %.2f (goal >= 0.70%s)\n", clients, node_rate / floor_rate,
              clients == 1 ? "; node p99 goal < 1 ms" : "");
}

void bench_stop_and_restart(node_process& node) {
  standin::raw_connection idle(node.port);
  idle.send(standin::http_request(GETBLOCKCOUNT, AUTH));
  idle.read_reply();
  standin::raw_connection stopper(node.port);
  const auto asked = clock_type::now();
  stopper.send(standin::http_request(R"({"jsonrpc":"2.0","id":1,"method":"stop"})", AUTH));
  const bool answered = stopper.read_reply().has_value();
  const double reply = seconds_since(asked);
  const auto replied = clock_type::now();
  const auto restart_start = clock_type::now();
  node_process next{node.dir};
  start_node(next, node.port);  // waits for the lock of the node that is stopping
  const double restart = seconds_since(restart_start);
  int status = 0;
  ::waitpid(node.pid, &status, 0);
  const double gone = seconds_since(replied);
  std::printf("stop with a kept connection: reply %s after %.3f s, old process gone %.3f s after the reply "
              "(goal < 3 s); restart begun at the reply ready after %.3f s\n",
              answered ? "came" : "DID NOT COME", reply, gone, restart);
  node = next;
}

}  // namespace

// With names of rows (hash, work, abuse, unread, batch, queue, slow, keep-alive, stop, loris),
// runs only those; the node-side rows share one node, in this order.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> chosen(argv + 1, argv + argc);
  const auto run = [&chosen](const char* row) {
    return chosen.empty() || std::find(chosen.begin(), chosen.end(), row) != chosen.end();
  };
  // The slow-loris row holds a connection more than the node's cap.
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
    descriptors.rlim_cur = descriptors.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
  }
  if (run("hash")) bench_hash_rate();
  std::string pattern = (fs::temp_directory_path() / "virezedad-bench.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  node_process node{pattern};
  try {
    if (run("work")) bench_fresh_work(pattern);
    start_node(node);
    if (run("abuse")) bench_abuse(node);
    if (run("unread") || run("batch")) bench_unread_replies(node);
    if (run("batch")) bench_large_batch(node);
    if (run("queue")) bench_queued_bodies(node);
    if (run("slow")) bench_slow_clients(node);
    const floor_server floor;
    if (run("keep-alive")) {
      bench_keep_alive(node, floor, 1, 6000);
      bench_keep_alive(node, floor, 32, 300);
    }
    if (run("stop")) bench_stop_and_restart(node);
    if (run("loris")) bench_slow_loris(node);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "virezedad-bench: %s\n", e.what());
  }
  if (node.pid > 0) {
    ::kill(node.pid, SIGTERM);
    ::waitpid(node.pid, nullptr, 0);
  }
  fs::remove_all(pattern);
  return 0;
}
#pragma GCC diagnostic pop
