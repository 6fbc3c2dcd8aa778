// kadrim-bench: measures the tool's speed and cost and prints one table: each
// figure, what it is compared with (a limit of the machine or of a library,
// or a ceiling of our own, named as such), the ratio, and the goal.
//
//   kadrim-bench [--idle-seconds S] [--lines N] [--checkpoint N] [--rpc-seconds S]
//
// Needs an X server (scripts/bench.sh runs it under xvfb-run with the real X
// platform); starts the stand-in node from the build's resources/bin, the
// real tool in a network namespace of its own, never on the machine's ports.
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"

using namespace bench;

#ifndef KADRIM_BUILD_TYPE
#define KADRIM_BUILD_TYPE "unknown"
#endif

namespace {

struct Options {
  double idle_seconds = 10;
  long lines = 3'000'000;
  long checkpoint = 1'000'000;
  double rpc_seconds = 1.5;
  long long pow_tries = 1'000'000;
};

void usage() {
  std::cerr << "usage: kadrim-bench [--idle-seconds S (10)] [--lines N (3000000)] [--checkpoint N (1000000)]\n"
               "                    [--rpc-seconds S (1.5)]\n";
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") return false;
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    try {
      if (name == "--idle-seconds") options.idle_seconds = std::stod(value);
      else if (name == "--lines") options.lines = std::stol(value);
      else if (name == "--checkpoint") options.checkpoint = std::stol(value);
      else if (name == "--rpc-seconds") options.rpc_seconds = std::stod(value);
      else return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return options.idle_seconds > 0 && options.lines > 0 && options.checkpoint > 0 &&
         options.checkpoint <= options.lines && options.rpc_seconds > 0;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// 1234567 -> "1,234,567"
std::string grouped(double value) {
  const std::string digits = std::to_string(static_cast<long long>(value + 0.5));
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

struct Row {
  std::string figure, measured, compared, ratio, what, goal, met;
};

std::string verdict(bool ok) { return ok ? "yes" : "NO"; }

void print_table(const std::vector<Row>& rows) {
  const std::vector<std::string> heads = {"Figure", "Measured", "Compared with", "Ratio", "What it is compared with",
                                          "Goal", "Met"};
  auto cells = [](const Row& row) {
    return std::vector<std::string>{row.figure, row.measured, row.compared, row.ratio, row.what, row.goal, row.met};
  };
  std::vector<size_t> width(heads.size());
  for (size_t c = 0; c < heads.size(); ++c) width[c] = heads[c].size();
  for (const Row& row : rows) {
    const auto values = cells(row);
    for (size_t c = 0; c < values.size(); ++c) width[c] = std::max(width[c], values[c].size());
  }
  auto line = [&](const std::vector<std::string>& values) {
    std::string text = "|";
    for (size_t c = 0; c < values.size(); ++c) text += " " + values[c] + std::string(width[c] - values[c].size(), ' ') + " |";
    std::cout << text << "\n";
  };
  line(heads);
  std::string rule = "|";
  for (size_t w : width) rule += std::string(w + 2, '-') + "|";
  std::cout << rule << "\n";
  for (const Row& row : rows) line(cells(row));
}

}  // namespace

int main(int argc, char** argv) {
  const long long main_ns = now_ns();
  if (argc > 1 && std::strcmp(argv[1], "--follow-child") == 0) {
    std::filesystem::current_path(KADRIM_RESOURCE_DIR);
    return follow_child(argc, argv, main_ns);
  }

  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::cerr << "kadrim-bench needs an X server: run it through scripts/bench.sh (xvfb-run)\n";
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "xcb", 0);
  // Nodes that the tool leaves behind come here, to be ended by id.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The tool finds bin/virezedad and adds/logo.png from its working directory.
  if (::chdir(KADRIM_RESOURCE_DIR) != 0) {
    std::cerr << "cannot enter " << KADRIM_RESOURCE_DIR << "\n";
    return 1;
  }
  if (::access(standin_executable().c_str(), X_OK) != 0) {
    std::cerr << "no stand-in node at " << standin_executable() << ": build the virezedad target\n";
    return 1;
  }

  QApplication app(argc, argv);
  TempDir home("kadrim-bench-home");
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");

  const auto run_start = Clock::now();
  std::cerr << "start-up and idle (" << options.idle_seconds << " s windows)...\n";
  const LaunchFigures launch = measure_launch_and_idle(KADRIM_TOOL_PATH, KADRIM_MINIMAL_PATH, options.idle_seconds);
  std::cerr << "JSON-RPC and proof of work...\n";
  const RpcFigures rpc = measure_rpc_and_pow(options.rpc_seconds, options.pow_tries);
  std::cerr << "follower, " << options.lines << " lines...\n";
  const FollowFigures follow = measure_follower(options.lines, options.checkpoint);

  std::vector<Row> rows;
  if (follow.ok) {
    const double of_ceiling = follow.lines_per_s / follow.ceiling_lines_per_s;
    rows.push_back({"1 Follower, ASCII lines/s into the pane (" + grouped(follow.lines) + " lines)",
                    grouped(follow.lines_per_s), grouped(follow.ceiling_lines_per_s), fixed(of_ceiling, 2) + "x",
                    "ceiling (ours): the same stamped pieces handed to the UI queue, no file", ">= 250,000 and >= 0.50x",
                    verdict(follow.lines_per_s >= 250'000 && of_ceiling >= 0.5)});
    rows.push_back({"1   the same, over the first " + grouped(follow.checkpoint) + " lines",
                    grouped(follow.checkpoint_lines_per_s), "-", "-", "-", "-", "-"});
    rows.push_back({"1   the follower against reading the file", grouped(follow.lines_per_s),
                    grouped(follow.read_lines_per_s), fixed(follow.lines_per_s / follow.read_lines_per_s, 3) + "x",
                    "limit (machine): read(2) of the same file, newlines counted", "-", "-"});
    rows.push_back({"1   UI stall while following (time-weighted gaps between turns), p50 ms", fixed(follow.stall_p50_ms, 2), "16.7",
                    fixed(follow.stall_p50_ms / 16.7, 2) + "x", "one frame at 60 Hz", "-", "-"});
    rows.push_back({"1   p99 ms", fixed(follow.stall_p99_ms, 2), "16.7", fixed(follow.stall_p99_ms / 16.7, 2) + "x",
                    "one frame at 60 Hz", "< 16 ms", verdict(follow.stall_p99_ms < 16)});
    rows.push_back({"1   max ms", fixed(follow.stall_max_ms, 1), "16.7", fixed(follow.stall_max_ms / 16.7, 2) + "x",
                    "one frame at 60 Hz", "< 50 ms", verdict(follow.stall_max_ms < 50)});
    rows.push_back({"1   ceiling run's turn gaps, p99 ms", fixed(follow.ceiling_p99_ms, 2), "-", "-", "-", "-", "-"});
    rows.push_back({"2 Resident memory after " + grouped(follow.checkpoint) + " followed lines, MB",
                    fixed(follow.rss_checkpoint_mb, 0), fixed(follow.rss_before_mb, 0),
                    fixed(follow.rss_checkpoint_mb / follow.rss_before_mb, 2) + "x",
                    "the same process, window open, before the lines", "< 300 MB",
                    verdict(follow.rss_checkpoint_mb < 300)});
    rows.push_back({"2 Resident memory after " + grouped(follow.lines) + " followed lines, MB (pane holds " +
                        grouped(follow.lines_kept) + " lines)",
                    fixed(follow.rss_end_mb, 0), fixed(follow.rss_before_mb, 0),
                    fixed(follow.rss_end_mb / follow.rss_before_mb, 2) + "x",
                    "the same process, window open, before the lines", "< 300 MB", verdict(follow.rss_end_mb < 300)});
  } else {
    rows.push_back({"1/2 Follower", "FAILED: " + follow.failure, "", "", "", "", "NO"});
  }

  if (launch.ok) {
    const double ratio = launch.tool_less_pause_ms / launch.minimal_ms;
    rows.push_back({"3 Start-up: launch to window mapped, less the fixed 5 s pause, ms",
                    fixed(launch.tool_less_pause_ms, 0), fixed(launch.minimal_ms, 0), fixed(ratio, 2) + "x",
                    "limit (library): a minimal Qt Widgets program built in this run, launched the same way", "<= 1.5x",
                    verdict(ratio <= 1.5)});
    rows.push_back({"4 Idle CPU, follower off, % over " + fixed(launch.idle_seconds, 0) + " s",
                    fixed(launch.tool_cpu_pct, 3), fixed(launch.minimal_cpu_pct, 3), "-",
                    "the minimal Qt program, idle", "-", "-"});
    rows.push_back({"4 Idle CPU, follower on a quiet log, % over " + fixed(launch.idle_seconds, 0) + " s",
                    fixed(launch.tool_follow_cpu_pct, 3), fixed(launch.minimal_cpu_pct, 3), "-",
                    "the minimal Qt program, idle", "< 0.5 %", verdict(launch.tool_follow_cpu_pct < 0.5)});
    rows.push_back({"4 Idle resident memory, window open, MB", fixed(launch.tool_rss_mb, 1), "-", "-", "-", "-", "-"});
  } else {
    rows.push_back({"3/4 Start-up and idle", "FAILED: " + launch.failure, "", "", "", "", "NO"});
  }

  if (rpc.ok) {
    const double cost = rpc.socket_per_s / rpc.call_rpc_per_s;
    rows.push_back({"5 call_rpc(getblockcount) round trips/s", grouped(rpc.call_rpc_per_s), grouped(rpc.socket_per_s),
                    fixed(cost, 2) + "x the time", "limit (machine): the same exchange over a plain socket",
                    "<= 1.5x", verdict(cost <= 1.5)});
    rows.push_back({"6 Stand-in proof of work, hashes/s (double SHA-256)", grouped(rpc.pow_hashes_per_s),
                    grouped(rpc.openssl_hashes_per_s), fixed(rpc.pow_hashes_per_s / rpc.openssl_hashes_per_s, 2) + "x",
                    "OpenSSL one-shot SHA256(), one core: a reference, not a limit", "-", "-"});
    rows.push_back({"6 One generatetoaddress call of " + grouped(static_cast<double>(rpc.tries)) + " tries, s",
                    fixed(rpc.pow_call_s, 3),
                    fixed(static_cast<double>(rpc.tries) / rpc.openssl_hashes_per_s, 3),
                    fixed(rpc.pow_call_s * rpc.openssl_hashes_per_s / static_cast<double>(rpc.tries), 2) + "x",
                    "the same tries with OpenSSL one-shot SHA256(): a reference, not a limit", "< 10 s (call limit)",
                    verdict(rpc.pow_call_s < 10)});
  } else {
    rows.push_back({"5/6 call_rpc and proof of work", "FAILED: " + rpc.failure, "", "", "", "", "NO"});
  }

  std::cout << "\nKADRIM Miner Tool benchmark (build type " << KADRIM_BUILD_TYPE << "; Qt platform "
            << QGuiApplication::platformName().toStdString() << "; " << std::thread::hardware_concurrency()
            << " cores; run took " << fixed(seconds_since(run_start), 0) << " s)\n\n";
  print_table(rows);
  std::cout.flush();
  return 0;
}
