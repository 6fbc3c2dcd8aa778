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

class QPlainTextEdit;
class QPushButton;

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);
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
class StandinNode {
 public:
  explicit StandinNode(const std::vector<std::string>& environment = {});
  ~StandinNode();
  StandinNode(const StandinNode&) = delete;
  StandinNode& operator=(const StandinNode&) = delete;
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

struct StartupFigures {
  bool ok = false;
  std::string failure;
  // Tool: from the spawn of a process that runs the start-up sequence with
  // its pauses at zero to its window's first paint.
  double total_ms = 0;
  double node_and_probe_ms = 0;  // launch to the probe's first answer
  double tool_share_ms = 0;      // the rest
  double exec_ms = 0;            // spawn to main()
  double qapp_ms = 0;            // QApplication
  double window_ms = 0;          // probe answer to the first paint
  // Floor: a process that opens a bare window of the same size.
  double bare_total_ms = 0;
  // Idle, the window open and the follower on the node's quiet debug.log.
  double idle_rss_mb = 0;
  double idle_cpu_pct = 0;
  double bare_rss_mb = 0;
  double bare_cpu_pct = 0;
  double idle_seconds = 0;
};
StartupFigures measure_startup_and_idle(double idle_seconds);
// The two child modes: the tool's start-up then idle; a bare window then idle.
int startup_child(int argc, char** argv, long long main_ns);
int bare_child(int argc, char** argv, long long main_ns);

struct RpcFigures {
  bool ok = false;
  std::string failure;
  double node_start_ms = 0;
  double call_rpc_per_s = 0;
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
  double lines_per_s = 0;
  double max_stall_ms = 0;
  double stall_p99_ms = 0;   // of the gaps between turns of the event loop
  double first_line_ms = 0;  // writer start to the first line shown
  double batch_per_s = 0;
  double batch_stall_ms = 0;
  long per_line_lines = 0;
  double per_line_per_s = 0;
};
FollowFigures measure_follower(QPlainTextEdit* pane, QPushButton* tail_button,
                               const std::vector<std::string>& lines, long per_line_lines);

struct PaneMemoryFigures {
  long lines = 0;
  double rss_growth_mb = 0;  // per 1,000,000 lines
  double text_mb = 0;        // UTF-8 bytes of the same lines, per 1,000,000
};
PaneMemoryFigures measure_pane_memory(QPlainTextEdit* pane, long lines);

// Lines as a busy node writes them to its debug.log, about 100 bytes each.
std::vector<std::string> ascii_log_lines(long count);
std::vector<std::string> emoji_log_lines(long count);

}  // namespace bench
