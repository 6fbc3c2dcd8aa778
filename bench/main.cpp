// kadrim-bench: measures the tool's speed and cost and prints one table, each
// figure beside a floor measured in the same run and their ratio.
//
//   kadrim-bench [--idle-seconds S] [--lines N] [--emoji-lines N]
//                [--per-line-lines N] [--pane-lines N] [--rpc-seconds S]
//
// Runs headless (offscreen) unless QT_QPA_PLATFORM says otherwise; starts the
// stand-in node from the build's resources/bin on free ports, never the
// tool's fixed one.
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "bench/bench.h"
#include "ui/ui.h"

using namespace bench;

namespace {

struct Options {
  double idle_seconds = 10;
  long lines = 300'000;
  long emoji_lines = 100'000;
  long per_line_lines = 30'000;
  long pane_lines = 1'000'000;
  double rpc_seconds = 1.5;
  long long pow_tries = 1'000'000;
};

void usage() {
  std::cerr << "usage: kadrim-bench [--idle-seconds S (10)] [--lines N (300000)] [--emoji-lines N (100000)]\n"
               "                    [--per-line-lines N (30000)] [--pane-lines N (1000000)] [--rpc-seconds S (1.5)]\n";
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
      else if (name == "--emoji-lines") options.emoji_lines = std::stol(value);
      else if (name == "--per-line-lines") options.per_line_lines = std::stol(value);
      else if (name == "--pane-lines") options.pane_lines = std::stol(value);
      else if (name == "--rpc-seconds") options.rpc_seconds = std::stod(value);
      else return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return options.idle_seconds > 0 && options.lines > 0 && options.emoji_lines > 0 && options.per_line_lines > 0 &&
         options.pane_lines > 0 && options.rpc_seconds > 0;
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
  std::string figure, measured, floor, ratio, goal, met;
};

std::string verdict(bool ok) { return ok ? "yes" : "NO"; }

void print_table(const std::vector<Row>& rows) {
  const std::vector<std::string> heads = {"Figure", "Measured", "Floor (same run)", "Ratio", "Goal", "Met"};
  std::vector<size_t> width(heads.size());
  auto cells = [](const Row& row) {
    return std::vector<std::string>{row.figure, row.measured, row.floor, row.ratio, row.goal, row.met};
  };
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
  if (argc > 1 && std::strcmp(argv[1], "--startup-child") == 0) return startup_child(argc, argv, main_ns);
  if (argc > 1 && std::strcmp(argv[1], "--bare-child") == 0) return bare_child(argc, argv, main_ns);

  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Nodes that a failed child leaves behind come here, to be ended by id.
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
  std::filesystem::create_directories(home.path() + "/.verivore");
  install_ui_dispatcher();

  const auto run_start = Clock::now();
  std::cerr << "start-up and idle (" << options.idle_seconds << " s window)...\n";
  const StartupFigures startup = measure_startup_and_idle(options.idle_seconds);
  std::cerr << "JSON-RPC and proof of work...\n";
  const RpcFigures rpc = measure_rpc_and_pow(options.rpc_seconds, options.pow_tries);

  MainGui gui = main_gui();
  gui.root->show();
  auto* tail_button = gui.root->findChild<QPushButton*>("tailButton");
  std::cerr << "log pane, ASCII lines...\n";
  const FollowFigures ascii = measure_follower(gui.log, tail_button, ascii_log_lines(options.lines),
                                               options.per_line_lines);
  std::cerr << "log pane, lines with emoji...\n";
  const FollowFigures emoji = measure_follower(gui.log, tail_button, emoji_log_lines(options.emoji_lines),
                                               options.per_line_lines / 10);
  std::cerr << "pane memory...\n";
  const PaneMemoryFigures memory = measure_pane_memory(gui.log, options.pane_lines);

  std::vector<Row> rows;
  auto follow_rows = [&](const char* kind, const FollowFigures& f, bool with_goal) {
    if (!f.ok) {
      rows.push_back({std::string("1 Follower, ") + kind, "FAILED: " + f.failure, "", "", "", "NO"});
      return;
    }
    const double of_batch = f.lines_per_s / f.batch_per_s;
    rows.push_back({std::string("1 Follower ") + kind + " lines/s into the pane (" + grouped(f.lines) + " lines)",
                    grouped(f.lines_per_s), grouped(f.batch_per_s) + " (one batch)", fixed(of_batch, 2) + "x",
                    with_goal ? ">= 100,000 and >= 0.70x" : "-",
                    with_goal ? verdict(f.lines_per_s >= 100'000 && of_batch >= 0.70) : "-"});
    rows.push_back({std::string("1   ") + kind + " vs one queued insert per line (" + grouped(f.per_line_lines) +
                        " lines)",
                    grouped(f.lines_per_s), grouped(f.per_line_per_s) + " (per line)",
                    fixed(f.lines_per_s / f.per_line_per_s, 2) + "x", "-", "-"});
    rows.push_back({std::string("1   ") + kind + " longest UI stall, ms", fixed(f.max_stall_ms, 1),
                    fixed(f.batch_stall_ms, 1) + " (the one batch)", fixed(f.max_stall_ms / f.batch_stall_ms, 3) + "x",
                    "<= 50 ms", verdict(f.max_stall_ms <= 50)});
  };
  follow_rows("ASCII", ascii, true);
  follow_rows("emoji", emoji, false);

  if (rpc.ok) {
    const double cost = rpc.socket_per_s / rpc.call_rpc_per_s;
    rows.push_back({"2 call_rpc(getblockcount) round trips/s", grouped(rpc.call_rpc_per_s),
                    grouped(rpc.socket_per_s) + " (plain socket)", fixed(cost, 2) + "x the time", "<= 1.5x",
                    verdict(cost <= 1.5)});
  } else {
    rows.push_back({"2 call_rpc round trips/s", "FAILED: " + rpc.failure, "", "", "", "NO"});
  }

  if (startup.ok) {
    rows.push_back({"3 Start-up, process start to window shown, ms", fixed(startup.total_ms, 1),
                    fixed(startup.bare_total_ms, 1) + " (bare Qt window)",
                    fixed(startup.total_ms / startup.bare_total_ms, 2) + "x", "-", "-"});
    rows.push_back({"3   of which node start + probe wait, ms", fixed(startup.node_and_probe_ms, 1), "-", "-", "-",
                    "-"});
    rows.push_back({"3   tool's own share, ms (exec " + fixed(startup.exec_ms, 0) + ", QApplication " +
                        fixed(startup.qapp_ms, 0) + ", window " + fixed(startup.window_ms, 0) + ")",
                    fixed(startup.tool_share_ms, 1), fixed(startup.bare_total_ms, 1) + " (bare Qt window)",
                    fixed(startup.tool_share_ms / startup.bare_total_ms, 2) + "x", "< 150 ms",
                    verdict(startup.tool_share_ms < 150)});
    rows.push_back({"4 Idle resident memory, window open, MB", fixed(startup.idle_rss_mb, 1),
                    fixed(startup.bare_rss_mb, 1) + " (bare Qt window)",
                    fixed(startup.idle_rss_mb / startup.bare_rss_mb, 2) + "x", "< 50 MB",
                    verdict(startup.idle_rss_mb < 50)});
    rows.push_back({"4 Idle CPU, follower on a quiet log, % over " + fixed(startup.idle_seconds, 0) + " s",
                    fixed(startup.idle_cpu_pct, 3), fixed(startup.bare_cpu_pct, 3) + " (bare Qt window)",
                    startup.bare_cpu_pct > 0 ? fixed(startup.idle_cpu_pct / startup.bare_cpu_pct, 2) + "x" : "-",
                    "< 0.5 %", verdict(startup.idle_cpu_pct < 0.5)});
  } else {
    rows.push_back({"3/4 Start-up and idle", "FAILED: " + startup.failure, "", "", "", "NO"});
  }

  rows.push_back({"5 Pane memory per 1,000,000 lines held, MB (" + grouped(memory.lines) + " lines)",
                  fixed(memory.rss_growth_mb, 0), fixed(memory.text_mb, 0) + " (UTF-8 text)",
                  fixed(memory.rss_growth_mb / memory.text_mb, 2) + "x", "-", "-"});

  if (rpc.ok) {
    rows.push_back({"6 Stand-in proof of work, hashes/s (double SHA-256)", grouped(rpc.pow_hashes_per_s),
                    grouped(rpc.openssl_hashes_per_s) + " (OpenSSL SHA256 80 B + 32 B)",
                    fixed(rpc.pow_hashes_per_s / rpc.openssl_hashes_per_s, 2) + "x", "-", "-"});
    rows.push_back({"6 One generatetoaddress call of " + grouped(static_cast<double>(rpc.tries)) + " tries, s",
                    fixed(rpc.pow_call_s, 3),
                    fixed(static_cast<double>(rpc.tries) / rpc.openssl_hashes_per_s, 3) + " (same tries, OpenSSL)",
                    fixed(rpc.pow_call_s * rpc.openssl_hashes_per_s / static_cast<double>(rpc.tries), 2) + "x",
                    "< 10 s (call limit)", verdict(rpc.pow_call_s < 10)});
  }

  std::cout << "\nKADRIM Miner Tool benchmark (Release; idle window " << fixed(options.idle_seconds, 0)
            << " s, --idle-seconds to change; " << std::thread::hardware_concurrency() << " cores; run took "
            << fixed(seconds_since(run_start), 0) << " s)\n\n";
  print_table(rows);
  std::cout.flush();
  delete gui.root;
  return 0;
}
