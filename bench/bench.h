#pragma once
// Shared pieces of kadrim-bench: clocks, memory and CPU readings, temporary
// directories, child processes and the stand-in node, and the figures each
// part of the run gives back to the table.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/standin_process.h"

class LogPane;
class QPushButton;

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);
double median(std::vector<double> values);
// CLOCK_MONOTONIC in nanoseconds: the same clock in every process of the
// machine, so a child's moments can be set against the parent's.
long long now_ns();
long resident_bytes();  // /proc/self/statm
double cpu_seconds();   // user + system time of this process
// Gives freed heap back to the system, so a later resident reading counts
// only what is held.
void trim_heap();

class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int free_port();
bool port_accepts(int port);

// Starts argv[0] with the environment of this process changed by `set`
// ("NAME=value") and `unset` (names); its standard output goes to *stdout_fd
// when given (a pipe), else to /dev/null; standard error is inherited.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& set,
            const std::vector<std::string>& unset, int* stdout_fd);
// Waits up to limit for the process to end and reaps it; false when it is
// still running.
bool wait_exit(pid_t pid, std::chrono::milliseconds limit);
// SIGTERM, then SIGKILL when it has not ended within limit; always reaped.
void end_process(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(3));
// Processes whose parent is this process and whose command line holds text.
std::vector<pid_t> children_with(const std::string& text);

// The child's report lines: "@bench <key> <value>". Reads until `key` has
// come, the pipe ends or the limit passes; what came is added to reports.
bool read_reports(int fd, const std::string& key, std::chrono::milliseconds limit,
                  std::map<std::string, std::string>& reports);
void report(const std::string& key, const std::string& value);

std::string standin_executable();

// The stand-in node in the foreground on a port it picks, on a temporary
// data directory, with `environment` ("NAME=value") added; ended and reaped
// when this goes. Started by the tests' own starter.
class BenchStandin {
 public:
  explicit BenchStandin(const std::vector<std::string>& environment = {});
  ~BenchStandin();
  BenchStandin(const BenchStandin&) = delete;
  BenchStandin& operator=(const BenchStandin&) = delete;
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  double start_seconds() const { return start_seconds_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::string user_ = "bench";
  std::string password_ = "bench-password";
  StandinProcess process_;
  double start_seconds_ = 0;
};

// ---- The parts of the run ----

struct LaunchFigures {
  bool ok = false;
  std::string failure;
  // Launch to the window mapped on the X server.
  double tool_ms = 0;
  double tool_less_pause_ms = 0;  // less the fixed 5 s after the node's launch
  double minimal_ms = 0;          // the smallest Qt Widgets program
  int launches = 0;               // of each program: the three are medians
  double tool_rss_mb = 0;         // idle, window open
  double idle_seconds = 0;
  double tool_cpu_pct = 0;         // idle, follower off
  double tool_follow_cpu_pct = 0;  // idle, follower on a quiet log
  double minimal_cpu_pct = 0;
};
// The real tool and the minimal program, each in a network namespace of its
// own; needs an X server (xvfb-run).
LaunchFigures measure_launch_and_idle(const std::string& tool, const std::string& minimal, double idle_seconds,
                                     int launches);

struct RpcFigures {
  bool ok = false;
  std::string failure;
  double node_start_ms = 0;
  double call_rpc_per_s = 0;
  double curl_floor_per_s = 0;  // a bare libcurl POST of the same request, fresh handle each
  double socket_per_s = 0;
  // Proof of work: one generatetoaddress call of `tries` tries that finds nothing.
  double pow_call_s = 0;
  double pow_hashes_per_s = 0;
  double openssl_hashes_per_s = 0;
  long long tries = 0;
};
RpcFigures measure_rpc_and_pow(double seconds_each, long long tries);

struct FollowFigures {
  bool ok = false;
  std::string failure;
  long lines = 0;
  long checkpoint = 0;
  double lines_per_s = 0;
  double checkpoint_lines_per_s = 0;  // over the first `checkpoint` lines
  // Of the gaps between turns of the event loop while the lines come in.
  double stall_p50_ms = 0;
  double stall_p99_ms = 0;
  double stall_max_ms = 0;
  double rss_before_mb = 0;
  double rss_checkpoint_mb = 0;
  double rss_end_mb = 0;
  long lines_kept = 0;
  // The same stamped pieces handed to the UI queue with no file in between.
  double ceiling_lines_per_s = 0;
  double ceiling_p99_ms = 0;
  // Reading the same file and counting its lines, no pane.
  double read_lines_per_s = 0;
  // The stock QPlainTextEdit with setMaximumBlockCount(500000), fed the
  // ceiling's pieces through the same UI queue in a process of its own:
  // filled with as many lines as it keeps, then measured while full.
  bool peer_ok = false;
  std::string peer_failure;
  double peer_fill_lines_per_s = 0;
  double peer_lines_per_s = 0;  // once full
  long peer_measured_lines = 0;
  double peer_p99_ms = 0;  // once full
  double peer_rss_before_mb = 0;
  double peer_rss_end_mb = 0;  // once every line has shown
  long peer_lines_kept = 0;
  // A search round all the lines the pane then keeps.
  long find_lines = 0;
  double find_s = 0;
  double find_max_ms = 0;
};
// In a child process with the real window, on the platform this process has.
FollowFigures measure_follower(long lines, long checkpoint);
int follow_child(int argc, char** argv, long long main_ns);
int peer_child(int argc, char** argv);

}  // namespace bench
