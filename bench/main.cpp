// kadrim-bench: measures the tool's speed and cost and prints one table: each
// figure, what it is compared with (a limit of the machine or of a library,
// or a ceiling of our own, named as such), the ratio, and the goal.
//
//   kadrim-bench [--idle-seconds S] [--lines N] [--checkpoint N] [--rpc-seconds S]
//                [--launches N] [--runs N] [--parts pane,launch,rpc]
//
// Needs an X server (scripts/bench.sh runs it under xvfb-run with the real X
// platform); starts the stand-in node from the build's resources/bin, the
// real tool in a network namespace of its own, never on the machine's ports.
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"

using namespace bench;

#ifndef KADRIM_BUILD_TYPE
#define KADRIM_BUILD_TYPE "unknown"
#endif

namespace {

// parse() writes the command line's values over these defaults, and measure_once() reads them
// unchanged for each run.
struct Options {
  double idle_seconds = 10;
  long lines = 3'000'000;
  long checkpoint = 1'000'000;
  double rpc_seconds = 1.5;
  // No option sets this, so the proof of work is always measured over 1,000,000 tries, in the node
  // and with OpenSSL alike.
  long long pow_tries = 1'000'000;
  int launches = 5;
  int runs = 1;
  // The parts of the run to measure: the pane (rows 1, 2, 7, 8), start-up
  // and idle (3, 4), call_rpc and proof of work (5, 6).
  bool pane = true, launch = true, rpc = true;
};

// The defaults in brackets are written by hand, so a change in Options has to be repeated here.
void usage() {
  std::cerr << "usage: kadrim-bench [--idle-seconds S (10)] [--lines N (3000000)] [--checkpoint N (1000000)]\n"
               "                    [--rpc-seconds S (1.5)] [--launches N (5)] [--runs N (1)]\n"
               "                    [--parts pane,launch,rpc (all)]\n";
}

// Reads pairs of name and value and returns false for a line it cannot accept; main() then prints
// the usage and exits with 2. A request for help takes the same path. After false, options may be
// partly changed.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") return false;
    // Past the help flags each option needs a value, so a name standing last on the line is
    // refused here.
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    try {
      if (name == "--idle-seconds")
        options.idle_seconds = std::stod(value);
      else if (name == "--lines")
        options.lines = std::stol(value);
      else if (name == "--checkpoint")
        options.checkpoint = std::stol(value);
      else if (name == "--rpc-seconds")
        options.rpc_seconds = std::stod(value);
      else if (name == "--launches")
        options.launches = std::stoi(value);
      else if (name == "--runs")
        options.runs = std::stoi(value);
      else if (name == "--parts") {
        // Naming parts replaces the default of all three: "pane,rpc" leaves launch false. With the
        // option given twice, the last one counts.
        options.pane = options.launch = options.rpc = false;
        std::stringstream parts(value);
        // An empty name, as between the commas of "pane,,rpc", matches none of the three and
        // refuses the command line.
        for (std::string part; std::getline(parts, part, ',');) {
          if (part == "pane")
            options.pane = true;
          else if (part == "launch")
            options.launch = true;
          else if (part == "rpc")
            options.rpc = true;
          else
            return false;
        }
      } else
        return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return options.idle_seconds > 0 && options.lines > 0 && options.checkpoint > 0 &&
         options.checkpoint <= options.lines && options.rpc_seconds > 0 && options.launches > 0 && options.runs > 0 &&
         (options.pane || options.launch || options.rpc);
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// 1234567 -> "1,234,567"
std::string grouped(double value) {
  // The cast cuts off the fraction, so adding 0.5 first rounds a figure of zero or more to the
  // nearest whole: 1234567.6 becomes 1234568.
  const std::string digits = std::to_string(static_cast<long long>(value + 0.5));
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three. With the 7 digits of
    // 1234567 that is at i = 1 (6 left) and i = 4 (3 left). The test i > 0 keeps "123" from
    // starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// One row of the table. A figure is compared with what it names; the ratio
// is measured / compared (compared / measured for a rate where the time is
// what counts). decimals < 0: a whole number with thousands grouped.
struct Row {
  // Also the key by which print_runs() finds the figure in the other runs, so its text must come
  // out the same in each run.
  std::string figure;
  double measured = 0;
  int decimals = 0;
  std::optional<double> compared;
  bool time_ratio = false;
  std::string what = "-";
  std::string goal = "-";
  std::function<bool(double measured, double ratio)> met;  // empty: no goal
  std::string failure;                                     // the part failed

  // Zero stands for "no ratio": nothing to compare with, or a zero on either side, which also
  // avoids a division by zero. With time_ratio, 2,000 calls/s against 2,100 gives 2100 / 2000 =
  // 1.05: the measured call takes 1.05 times as long.
  double ratio() const {
    if (!compared || *compared == 0 || measured == 0) return 0;
    return time_ratio ? *compared / measured : measured / *compared;
  }
};

// Builds the row of a measured figure. failure stays empty, which is how the printers tell it from
// the row of a failed part.
Row make_row(std::string figure, double measured, int decimals, std::optional<double> compared = std::nullopt,
             bool time_ratio = false, std::string what = "-", std::string goal = "-",
             std::function<bool(double, double)> met = {}) {
  Row row;
  row.figure = std::move(figure);
  row.measured = measured;
  row.decimals = decimals;
  row.compared = compared;
  row.time_ratio = time_ratio;
  row.what = std::move(what);
  row.goal = std::move(goal);
  row.met = std::move(met);
  return row;
}

std::string number(double value, int decimals) { return decimals < 0 ? grouped(value) : fixed(value, decimals); }

// Takes the ratio as an argument so that print_runs() can show a minimum, median and maximum with
// one row. Below 0.1 it keeps three decimals: 0.034 shows as "0.034x", not "0.03x".
std::string ratio_text(const Row& row, double ratio) {
  if (!row.compared || ratio == 0) return "-";
  return fixed(ratio, ratio < 0.1 ? 3 : 2) + (row.time_ratio ? "x the time" : "x");
}

// Prints a Markdown table whose first line is the header. The header must be there, and no later
// line may have more values than it, since there is one width per header column. Widths count
// bytes, so the columns line up for ASCII text.
void print_table(const std::vector<std::vector<std::string>>& lines) {
  std::vector<size_t> width(lines.front().size());
  for (const auto& values : lines)
    for (size_t c = 0; c < values.size(); ++c) width[c] = std::max(width[c], values[c].size());
  auto line = [&](const std::vector<std::string>& values) {
    std::string text = "|";
    for (size_t c = 0; c < values.size(); ++c)
      text += " " + values[c] + std::string(width[c] - values[c].size(), ' ') + " |";
    std::cout << text << "\n";
  };
  line(lines.front());
  std::string rule = "|";
  for (size_t w : width) rule += std::string(w + 2, '-') + "|";
  std::cout << rule << "\n";
  for (size_t i = 1; i < lines.size(); ++i) line(lines[i]);
}

// One run's table.
void print_run(const std::vector<Row>& rows) {
  std::vector<std::vector<std::string>> lines = {
      {"Figure", "Measured", "Compared with", "Ratio", "What it is compared with", "Goal", "Met"}};
  for (const Row& row : rows) {
    // A failed part has only its name and cause; its other members hold defaults, which would
    // print as a measured 0. The empty strings fill the line to the header's seven columns.
    if (!row.failure.empty()) {
      lines.push_back({row.figure, "FAILED: " + row.failure, "", "", "", "", "NO"});
      continue;
    }
    lines.push_back({row.figure, number(row.measured, row.decimals),
                     row.compared ? number(*row.compared, row.decimals) : "-", ratio_text(row, row.ratio()), row.what,
                     row.goal, row.met ? (row.met(row.measured, row.ratio()) ? "yes" : "NO") : "-"});
  }
  print_table(lines);
}

// Several runs: each figure's min / median / max over the runs that measured
// it, and in how many runs its goal was met. A run whose part failed counts
// as a failed run for each figure of that part.
void print_runs(const std::vector<std::vector<Row>>& runs) {
  std::vector<std::vector<std::string>> lines = {{"Figure", "Measured min / median / max", "Compared with, median",
                                                  "Ratio min / median / max", "What it is compared with", "Goal",
                                                  "Met in"}};
  std::vector<std::string> figures;  // in the order they first come, failed parts left out
  for (const auto& run : runs)
    for (const Row& row : run)
      if (row.failure.empty() && std::find(figures.begin(), figures.end(), row.figure) == figures.end())
        figures.push_back(row.figure);
  // Needs at least one value, as the smallest and largest of an empty list must not be read. That
  // holds below: a figure is listed only if some run measured it.
  auto spread = [](const std::vector<double>& values, const std::function<std::string(double)>& show) {
    return show(*std::min_element(values.begin(), values.end())) + " / " + show(median(values)) + " / " +
           show(*std::max_element(values.begin(), values.end()));
  };
  for (const std::string& figure : figures) {
    const Row* first = nullptr;
    std::vector<double> measured, compared, ratios;
    int met = 0;
    for (const auto& run : runs) {
      const auto row = std::find_if(run.begin(), run.end(), [&](const Row& r) { return r.figure == figure; });
      if (row == run.end()) continue;
      // The first run that has the figure supplies the decimals, the comparison's text and the
      // goal for the merged line. The pointer leads into runs, which stays unchanged here.
      if (first == nullptr) first = &*row;
      measured.push_back(row->measured);
      if (row->compared) compared.push_back(*row->compared);
      ratios.push_back(row->ratio());
      if (row->met && row->met(row->measured, row->ratio())) ++met;
    }
    // Runs that lack the figure count as failed but stay in the total: 3 runs, one failed and the
    // goal met in the other two, give "2 of 3 (1 failed)".
    const size_t failed = runs.size() - measured.size();
    const int decimals = first->decimals;
    lines.push_back({figure, spread(measured, [&](double v) { return number(v, decimals); }),
                     compared.empty() ? "-" : number(median(compared), decimals),
                     first->compared ? spread(ratios, [&](double v) { return ratio_text(*first, v); }) : "-",
                     first->what, first->goal,
                     first->met ? std::to_string(met) + " of " + std::to_string(runs.size()) +
                                      (failed ? " (" + std::to_string(failed) + " failed)" : "")
                                : "-"});
  }
  // A part that failed: one line each, with the first run's cause.
  std::vector<std::string> failed_parts;
  for (const auto& run : runs)
    for (const Row& row : run)
      if (!row.failure.empty() &&
          std::find(failed_parts.begin(), failed_parts.end(), row.figure) == failed_parts.end()) {
        failed_parts.push_back(row.figure);
        lines.push_back({row.figure, "FAILED: " + row.failure, "", "", "", "", "NO"});
      }
  print_table(lines);
}

// Measures first and builds the rows after, so the table's order is free of the order of
// measuring: start-up is measured first, yet the pane's rows head the table. Progress goes to
// stderr, which leaves stdout to the tables.
std::vector<Row> measure_once(const Options& options) {
  // A part not asked for keeps its figures as constructed. The code below counts on their ok being
  // false; with the option off too, it adds neither figures nor a failure.
  LaunchFigures launch;
  if (options.launch) {
    std::cerr << "start-up (" << options.launches << " launches of each) and idle (" << options.idle_seconds
              << " s windows)...\n";
    launch = measure_launch_and_idle(KADRIM_TOOL_PATH, KADRIM_MINIMAL_PATH, options.idle_seconds, options.launches);
  }
  RpcFigures rpc;
  if (options.rpc) {
    std::cerr << "JSON-RPC and proof of work...\n";
    rpc = measure_rpc_and_pow(options.rpc_seconds, options.pow_tries);
  }
  FollowFigures follow;
  if (options.pane) {
    std::cerr << "follower, " << options.lines << " lines, then the stock text area...\n";
    follow = measure_follower(options.lines, options.checkpoint);
  }

  // 1000 ms / 60 = 16.67, rounded. A ratio above 1 means that the UI thread was away from its loop
  // for longer than a frame.
  const double frame_ms = 16.7;
  const std::string frame = "one frame at 60 Hz";
  const std::string before = "the same process, window open, before the lines";
  std::vector<Row> rows;
  auto part_failed = [&rows](const std::string& figure, const std::string& failure) {
    Row row;
    row.figure = figure;
    row.failure = failure;
    rows.push_back(row);
  };
  if (follow.ok) {
    // Both bounds have to hold: 300,000 lines/s against a ceiling of 700,000 is a ratio of 0.43
    // and misses the goal in spite of its rate.
    rows.push_back(make_row(
        "1 Follower, ASCII lines/s into the pane (" + grouped(follow.lines) + " lines)", follow.lines_per_s, -1,
        follow.ceiling_lines_per_s, false, "ceiling (ours): the same stamped pieces handed to the UI queue, no file",
        ">= 250,000 and >= 0.50x", [](double m, double ratio) { return m >= 250'000 && ratio >= 0.5; }));
    rows.push_back(make_row("1   the same, over the first " + grouped(follow.checkpoint) + " lines",
                            follow.checkpoint_lines_per_s, -1));
    rows.push_back(make_row("1   the follower against reading the file", follow.lines_per_s, -1,
                            follow.read_lines_per_s, false,
                            "limit (machine): read(2) of the same file, newlines counted"));
    rows.push_back(make_row("1   UI stall while following (time-weighted gaps between turns), p50 ms",
                            follow.stall_p50_ms, 2, frame_ms, false, frame));
    rows.push_back(make_row("1   p99 ms", follow.stall_p99_ms, 2, frame_ms, false, frame, "< 16 ms",
                            [](double m, double) { return m < 16; }));
    rows.push_back(make_row("1   max ms", follow.stall_max_ms, 1, frame_ms, false, frame, "< 50 ms",
                            [](double m, double) { return m < 50; }));
    rows.push_back(make_row("1   ceiling run's turn gaps, p99 ms", follow.ceiling_p99_ms, 2));
    // The limit is the same here and after the last line, so memory that kept growing with the log
    // would show as a difference between the two rows.
    rows.push_back(make_row("2 Resident memory after " + grouped(follow.checkpoint) + " followed lines, MB",
                            follow.rss_checkpoint_mb, 0, follow.rss_before_mb, false, before, "< 300 MB",
                            [](double m, double) { return m < 300; }));
    rows.push_back(make_row("2 Resident memory after " + grouped(follow.lines) + " followed lines, MB",
                            follow.rss_end_mb, 0, follow.rss_before_mb, false, before, "< 300 MB",
                            [](double m, double) { return m < 300; }));
    rows.push_back(make_row("2   lines the pane holds then", static_cast<double>(follow.lines_kept), -1));
    rows.push_back(make_row("7 Find round the " + grouped(follow.find_lines) + " kept lines, longest turn, ms",
                            follow.find_max_ms, 1, frame_ms, false, frame, "< 16 ms",
                            [](double m, double) { return m < 16; }));
    rows.push_back(make_row("7   the whole search, s", follow.find_s, 2));
  } else if (options.pane) {
    part_failed("1/2/7 Follower", follow.failure);
  }
  if (follow.peer_ok) {
    // The peer against our own pane: a comparison, with no goal. Ours are the
    // ceiling run (the same pieces through the same queue) and the
    // follower's memory growth over as many lines; each process's own growth.
    const std::string ours = "ours: the log pane, the same pieces through the same UI queue (ceiling run)";
    // The ratio is the stock widget's rate over ours, so below 1 our pane is the faster. For the
    // turn gaps it is the other way round: above 1 the stock widget holds up its loop for longer.
    rows.push_back(make_row("8 Stock QPlainTextEdit, maximumBlockCount 500,000, full, lines/s (the ceiling's pieces)",
                            follow.peer_lines_per_s, -1, follow.ceiling_lines_per_s, false, ours));
    rows.push_back(make_row("8   lines it took while measured (at most 30 s)",
                            static_cast<double>(follow.peer_measured_lines), -1));
    rows.push_back(make_row("8   its turn gaps while full, p99 ms", follow.peer_p99_ms, 2, follow.ceiling_p99_ms, false,
                            ours));
    rows.push_back(make_row("8   filling it from empty, lines/s", follow.peer_fill_lines_per_s, -1));
    // Taking the start from the end, on both sides, leaves out what each process held before its
    // first line: 90 MB before and 210 MB at the end count as 120.
    rows.push_back(make_row("8   its resident memory growth, full, MB (its own process)",
                            follow.peer_rss_end_mb - follow.peer_rss_before_mb, 0,
                            follow.rss_checkpoint_mb - follow.rss_before_mb, false,
                            "ours: the tool's growth over its first " + grouped(follow.checkpoint) +
                                " followed lines (its own process)"));
    rows.push_back(make_row("8   lines it holds then", static_cast<double>(follow.peer_lines_kept), -1));
  } else if (follow.ok) {
    // Added only when the follower worked: measure_follower() returns before it starts the peer if
    // the follower failed, and the follower's own failure row then tells the cause.
    part_failed("8 Stock text area", follow.peer_failure);
  }

  if (launch.ok) {
    // The goal looks at the ratio alone, since the time in ms depends on the machine: 300 ms
    // against a minimal 250 is 1.2x and meets it.
    rows.push_back(make_row("3 Start-up: launch to window mapped, less the fixed 5 s pause, ms (median of " +
                                std::to_string(launch.launches) + ")",
                            launch.tool_less_pause_ms, 0, launch.minimal_ms, false,
                            "limit (library): a minimal Qt Widgets program built in this run, launched the same way, "
                            "in turn with the tool",
                            "<= 1.5x", [](double, double ratio) { return ratio <= 1.5; }));
    rows.push_back(make_row("4 Idle CPU, follower off, % over " + fixed(launch.idle_seconds, 0) + " s",
                            launch.tool_cpu_pct, 3, launch.minimal_cpu_pct, false, "the minimal Qt program, idle"));
    rows.push_back(make_row("4 Idle CPU, follower on a quiet log, % over " + fixed(launch.idle_seconds, 0) + " s",
                            launch.tool_follow_cpu_pct, 3, launch.minimal_cpu_pct, false,
                            "the minimal Qt program, idle", "< 0.5 %", [](double m, double) { return m < 0.5; }));
    rows.push_back(make_row("4 Idle resident memory, window open, MB", launch.tool_rss_mb, 1));
  } else if (options.launch) {
    part_failed("3/4 Start-up and idle", launch.failure);
  }

  if (rpc.ok) {
    rows.push_back(make_row("5 call_rpc(getblockcount) round trips/s", rpc.call_rpc_per_s, -1, rpc.curl_floor_per_s,
                            true,
                            "floor (library): a bare libcurl POST of the same request on a fresh handle, this run",
                            "<= 1.1x", [](double, double ratio) { return ratio <= 1.1; }));
    rows.push_back(make_row("5   the same calls against the machine's limit", rpc.call_rpc_per_s, -1, rpc.socket_per_s,
                            true, "limit (machine): the same exchange over a plain socket"));
    rows.push_back(make_row("6 Stand-in proof of work, hashes/s (double SHA-256)", rpc.pow_hashes_per_s, -1,
                            rpc.openssl_hashes_per_s, false,
                            "OpenSSL one-shot SHA256(), one core: a reference, not a limit"));
    // The OpenSSL side is worked out from its rate, not timed as a call: 1,000,000 tries at
    // 4,000,000 hashes/s make 0.25 s.
    rows.push_back(make_row("6 One generatetoaddress call of " + grouped(static_cast<double>(rpc.tries)) + " tries, s",
                            rpc.pow_call_s, 3, static_cast<double>(rpc.tries) / rpc.openssl_hashes_per_s, false,
                            "the same tries with OpenSSL one-shot SHA256(): a reference, not a limit",
                            "< 10 s (call limit)", [](double m, double) { return m < 10; }));
  } else if (options.rpc) {
    part_failed("5/6 call_rpc and proof of work", rpc.failure);
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const long long main_ns = now_ns();
  // The child modes come before parse(), which would refuse their names, and before main()'s
  // QApplication, as each child makes its own and a process may hold only one. measure_follower()
  // starts them; they end the process themselves and return here only when arguments are missing.
  if (argc > 1 && std::strcmp(argv[1], "--follow-child") == 0) {
    // This child builds the tool's window, which takes its files from the working directory. The
    // peer shows only a stock widget and needs none.
    std::filesystem::current_path(KADRIM_RESOURCE_DIR);
    return follow_child(argc, argv, main_ns);
  }
  if (argc > 1 && std::strcmp(argv[1], "--peer-child") == 0) return peer_child(argc, argv);

  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  // Checked before QApplication is made, because Qt aborts the process when the xcb platform finds
  // no display.
  if (std::getenv("DISPLAY") == nullptr) {
    std::cerr << "kadrim-bench needs an X server: run it through scripts/bench.sh (xvfb-run)\n";
    return 2;
  }
  // The final 0 keeps a platform the caller has already chosen; the heading prints the one in use.
  // It has to be set before QApplication reads it.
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
  // Child processes inherit this HOME, which keeps the user's own settings out of the figures.
  // XDG_CONFIG_HOME would take precedence over HOME for configuration files, so it has to go too.
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");

  const auto run_start = Clock::now();
  std::vector<std::vector<Row>> runs;
  for (int run = 1; run <= options.runs; ++run) {
    if (options.runs > 1) std::cerr << "run " << run << " of " << options.runs << "\n";
    runs.push_back(measure_once(options));
    if (options.runs > 1) {
      std::cout << "\nRun " << run << " of " << options.runs << ":\n\n";
      print_run(runs.back());
      // Standard output is buffered when it goes to a file or pipe; without the flush a finished
      // table could be lost if a later run ended the process.
      std::cout.flush();
    }
  }

  std::cout << "\nKADRIM Miner Tool benchmark (build type " << KADRIM_BUILD_TYPE << "; Qt platform "
            << QGuiApplication::platformName().toStdString() << "; " << std::thread::hardware_concurrency()
            << " cores; " << options.runs << (options.runs == 1 ? " run" : " runs") << " took "
            << fixed(seconds_since(run_start), 0) << " s)\n\n";
  // runs is not empty here, as parse() refuses a count below 1.
  if (options.runs == 1)
    print_run(runs.front());
  else
    print_runs(runs);
  std::cout.flush();
  // Missed goals and failed parts show as NO in the table, not in the exit status, which says just
  // that the runs were carried through.
  return 0;
}
