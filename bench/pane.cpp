// The follower carrying a busy debug.log into the real window, in a process
// of its own (so that its resident memory is the tool's): its rate, the turns
// of the event loop meanwhile, and its memory after 1 M and 3 M lines; then
// the pane's own ceiling, the same stamped lines handed to the UI queue with
// no file in between; and what reading the same file costs without a pane.
// Then the peer: the stock QPlainTextEdit fed the ceiling's pieces through the
// same queue, in a process of its own too.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "app/main_window.h"
#include "bench/bench.h"
#include "monitor/tail.h"
#include "ui/pane/find_bar.h"
#include "ui/pane/log_pane.h"
#include "ui/ui.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

constexpr long FIRST_HEIGHT = 100000;

std::string iso_time(long second) {
  const std::time_t time = 1765792800 + second;
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string hex_of(unsigned long long value, size_t digits) {
  std::string text(digits, '0');
  for (size_t i = digits; i-- > 0; value = value * 6364136223846793005ULL + 1442695040888963407ULL)
    text[i] = "0123456789abcdef"[(value >> 33) & 15];
  return text;
}

// Line i as a busy node writes it to its debug.log: 100 bytes, ASCII.
std::string log_line(long i) {
  std::string line = iso_time(i / 1000) + " UpdateTip: new best=" + hex_of(static_cast<unsigned long long>(i), 24) +
                     " height=" + std::to_string(FIRST_HEIGHT + i) + " tx=1 peer=" + std::to_string(i % 97);
  line.resize(99, ' ');
  return line + "\n";
}

// How many of the lines are shown, told by the last full line, as each
// carries its number.
long lines_up_to(const QString& last) {
  const qsizetype at = last.indexOf(QLatin1String(" height="));
  if (at < 0) return 0;
  bool ok = false;
  const long height = last.mid(at + 8, last.indexOf(' ', at + 8) - at - 8).toLong(&ok);
  return ok ? height - FIRST_HEIGHT + 1 : 0;
}

long lines_shown(LogPane* pane) {
  if (pane->model().store().line_count() < 2) return 0;
  return lines_up_to(pane->store().line(pane->model().store().line_count() - 2));
}

// A line as the follower's piece shows it.
std::string stamped(const std::string& line) { return "2025-12-15 10:00:00 | " + line; }

// Hands lines 0 to count - 1 to the UI queue from a thread of its own, one
// piece per line as the follower hands them, and as many pieces wait at most
// as the follower's backlog holds. Premade lines are made beforehand, so that
// the poster is never the limit; others are made as they are posted, which
// keeps them out of the process's memory. `post` queues one piece, which
// calls taken() when it runs.
class Feeder {
 public:
  Feeder(long count, bool premade, std::function<void(Feeder&, std::string)> post) {
    if (premade) {
      lines_.reserve(static_cast<size_t>(count));
      for (long i = 0; i < count; ++i) lines_.push_back(log_line(i));
    }
    thread_ = std::thread([this, count, premade, post = std::move(post)] {
      for (long i = 0; i < count && !stop_; ++i) {
        while (waiting_.load() > 20'000 && !stop_) std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++waiting_;
        post(*this, premade ? std::move(lines_[static_cast<size_t>(i)]) : log_line(i));
      }
    });
  }
  ~Feeder() { stop(); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  void taken() { --waiting_; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::vector<std::string> lines_;
  std::atomic<long> waiting_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Percentiles weighted by time: the p99 is the gap that holds up an input
// arriving at a random moment, 99 times in 100 or less. (Counted per turn,
// the many idle turns between two busy ones would hide every stall.)
struct Turns {
  std::vector<double> gaps_ms;
  double percentile(double p) {
    if (gaps_ms.empty()) return 0;
    std::sort(gaps_ms.begin(), gaps_ms.end());
    double total = 0;
    for (double gap : gaps_ms) total += gap;
    double below = 0;
    for (double gap : gaps_ms) {
      below += gap;
      if (below >= p * total) return gap;
    }
    return gaps_ms.back();
  }
};

// Runs the event loop until done() holds or the limit passes. A zero timer
// fires once per turn of the loop: the gap between two firings is the time
// the UI thread spent away from its loop (queued work, layout, painting).
bool run_until(const std::function<bool()>& done, double limit_seconds, Turns* turns = nullptr) {
  QEventLoop loop;
  QTimer tick;
  tick.setInterval(0);
  const auto start = Clock::now();
  auto last = start;
  bool reached = false;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    if (turns != nullptr) turns->gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    if (done()) {
      reached = true;
      loop.quit();
    } else if (seconds_since(start) > limit_seconds) {
      loop.quit();
    }
  });
  tick.start();
  loop.exec();
  return reached;
}

// Lines shown per second from the first line shown to the last; the wait for
// the first (the follower may be in its idle poll) is left out.
struct Intake {
  std::optional<Clock::time_point> first_at;
  long first_count = 0;
  void note(long shown) {
    if (shown > 0 && !first_at) {
      first_at = Clock::now();
      first_count = shown;
    }
  }
  double rate(long total) const { return first_at ? (total - first_count) / seconds_since(*first_at) : 0; }
};

}  // namespace

// argv: --follow-child <lines> <checkpoint>
int follow_child(int argc, char** argv, long long) {
  if (argc < 4) return 2;
  const long total = std::stol(argv[2]);
  const long checkpoint = std::stol(argv[3]);
  QApplication app(argc, argv);
  install_ui_dispatcher();
  try {
    MainGui gui = main_gui();
    gui.root->show();
    run_until([] { return false; }, 0.5);
    LogPane* pane = gui.log;
    auto* tail_button = gui.root->findChild<QPushButton*>("tailButton");
    if (tail_button == nullptr) throw std::runtime_error("no tailButton");

    const std::string path = detect_debug_log();
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    tail_button->click();
    // The worker opens the file and moves to its end on its own time: a
    // marker line, repeated until it shows, tells that it is reading.
    auto last_marker = Clock::now() - std::chrono::seconds(1);
    if (!run_until(
            [&] {
              if (Clock::now() - last_marker > std::chrono::milliseconds(100)) {
                static const std::string marker = "bench: sync\n";
                [[maybe_unused]] const ssize_t written = ::write(fd, marker.data(), marker.size());
                last_marker = Clock::now();
              }
              return pane->model().store().line_count() >= 2 && pane->store().line(pane->model().store().line_count() - 2).endsWith("bench: sync");
            },
            10))
      throw std::runtime_error("the follower never showed the marker");
    run_until([] { return false; }, 0.6);  // a poll's idle wait, so that every marker has come
    const off_t start_offset = ::lseek(fd, 0, SEEK_END);
    const long rss_before = resident_bytes();

    // The node, as fast as it can: whole lines in writes of up to 64 KiB, as
    // a buffered log writes them.
    std::thread writer([&] {
      std::string block;
      for (long i = 0; i < total; ++i) {
        block += log_line(i);
        if (block.size() >= 64 * 1024 - 128) {
          [[maybe_unused]] const ssize_t written = ::write(fd, block.data(), block.size());
          block.clear();
        }
      }
      if (!block.empty()) [[maybe_unused]] const ssize_t written = ::write(fd, block.data(), block.size());
    });
    Intake intake;
    Turns turns;
    long rss_at_checkpoint = 0;
    double rate_at_checkpoint = 0;
    const bool all_in = run_until(
        [&] {
          const long shown = lines_shown(pane);
          intake.note(shown);
          if (shown >= checkpoint && rss_at_checkpoint == 0) {
            rss_at_checkpoint = resident_bytes();
            rate_at_checkpoint = intake.rate(shown);
          }
          return shown >= total;
        },
        600, &turns);
    const double rate = intake.rate(total);
    writer.join();
    ::close(fd);
    if (!all_in) throw std::runtime_error("not every line reached the pane within 600 s");
    run_until([] { return false; }, 1.0);  // the last trims
    report("follow_rss_before", std::to_string(rss_before));
    report("follow_rss_checkpoint", std::to_string(rss_at_checkpoint));
    report("follow_rss_end", std::to_string(resident_bytes()));
    report("follow_rate_checkpoint", std::to_string(rate_at_checkpoint));
    report("follow_rate", std::to_string(rate));
    report("follow_p50", std::to_string(turns.percentile(0.50)));
    report("follow_p99", std::to_string(turns.percentile(0.99)));
    report("follow_max", std::to_string(turns.percentile(1.0)));
    report("pane_lines_kept", std::to_string(pane->model().store().line_count()));
    tail_button->click();  // stop

    // The pane's ceiling: the same stamped pieces handed to the UI queue as
    // the follower hands them, with no file read in between.
    const long ceiling_lines = std::min(total, checkpoint);
    Feeder feeder(ceiling_lines, true, [pane](Feeder& self, std::string text) {
      post_append_log(pane, [&self, text = std::move(text)] {
        self.taken();
        return stamped(text);
      });
    });
    Intake ceiling;
    Turns ceiling_turns;
    const bool ceiling_in = run_until(
        [&] {
          const long shown = lines_shown(pane);
          ceiling.note(shown);
          return shown >= ceiling_lines;
        },
        600, &ceiling_turns);
    feeder.stop();
    if (!ceiling_in) throw std::runtime_error("the ceiling run did not end within 600 s");
    report("ceiling_rate", std::to_string(ceiling.rate(ceiling_lines)));
    report("ceiling_p99", std::to_string(ceiling_turns.percentile(0.99)));

    // Find over all the pane keeps: a text that is not there, so the search
    // goes round every line, a slice a turn. Its first slice runs in the
    // call that starts it, the others between turns.
    auto* find_bar = pane->findChild<FindBar*>("findBar");
    pane->open_find();
    pane->findChild<QLineEdit*>("findField")->setText("no such text in the log");
    Turns find_turns;
    const auto find_start = Clock::now();
    find_bar->go(1);
    find_turns.gaps_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - find_start).count());
    if (!run_until([&] { return !pane->model().searching(); }, 120, &find_turns))
      throw std::runtime_error("the search did not end within 120 s");
    report("find_lines", std::to_string(pane->model().store().line_count()));
    report("find_s", std::to_string(seconds_since(find_start)));
    report("find_max", std::to_string(find_turns.percentile(1.0)));

    // Reading the file the follower read, counting its lines, with no pane:
    // the page cache's and read(2)'s limit, what `tail -f > /dev/null` meets.
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::lseek(in, start_offset, SEEK_SET);
    std::vector<char> buffer(64 * 1024);
    long counted = 0;
    const auto read_start = Clock::now();
    for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;)
      counted += std::count(buffer.data(), buffer.data() + got, '\n');
    const double read_rate = counted / seconds_since(read_start);
    ::close(in);
    report("read_rate", std::to_string(read_rate));
    report("follow_lines", std::to_string(total));
    report("follow_done", "1");
  } catch (const std::exception& e) {
    report("failure", e.what());
  }
  std::fflush(nullptr);
  ::_exit(0);
}

// argv: --peer-child <lines>
// The stock text area as the pane's peer: a QPlainTextEdit that keeps its
// latest 500,000 lines (setMaximumBlockCount), as big as the tool's window,
// fed the ceiling run's stamped pieces through the same UI queue. Our ceiling
// run finds the pane full, so the peer's rate and turns are taken once it is
// full too: its first 500,000 lines fill it (their rate is reported apart),
// the lines after them are measured, for at most PEER_MEASURE_SECONDS, since
// a full peer takes lines slowly enough that the rest of the ceiling's lines
// would take many minutes. It runs in a process of its own, so that its
// resident memory is its own: what it holds is read as the growth from
// before its first line to the end of the measure, set beside the tool's
// growth over its first followed lines.
int peer_child(int argc, char** argv) {
  constexpr double PEER_MEASURE_SECONDS = 30;
  if (argc < 3) return 2;
  const long total = std::stol(argv[2]);
  QApplication app(argc, argv);
  install_ui_dispatcher();
  try {
    if (total <= PANE_KEEP_LINES) throw std::runtime_error("the stock text area needs more lines than it keeps");
    QPlainTextEdit peer;
    peer.setMaximumBlockCount(static_cast<int>(PANE_KEEP_LINES));
    peer.resize(700, 460);
    peer.show();
    run_until([] { return false; }, 0.5);
    const long rss_before = resident_bytes();

    // The queue gives our pane edits of up to 64 KiB; the peer gets edits of
    // the same size: each piece adds its text to what waits, which goes in
    // as one append once it holds 64 KiB, or, for what is left, in a piece
    // of its own behind the pieces queued by then. An append per piece would
    // cost the peer more than its widget does.
    constexpr size_t EDIT_BYTES = 64 * 1024;
    std::string waiting_text;
    bool edit_queued = false;
    auto edit = [&] {
      if (waiting_text.empty()) return;
      waiting_text.pop_back();  // the line end: appendPlainText starts a line of its own
      peer.appendPlainText(QString::fromStdString(waiting_text));
      waiting_text.clear();
    };
    // Its lines are made as they go: the peer takes them far slower than
    // they are made, and made beforehand they would count as its memory.
    Feeder feeder(total, false, [&](Feeder& self, std::string text) {
      post_to_ui([&, text = std::move(text)] {
        self.taken();
        waiting_text += stamped(text);
        if (waiting_text.size() >= EDIT_BYTES) {
          edit();
        } else if (!edit_queued) {
          edit_queued = true;
          post_to_ui([&] {
            edit_queued = false;
            edit();
          });
        }
      });
    });
    auto shown = [&peer] { return lines_up_to(peer.document()->lastBlock().text()); };
    Intake filling;
    if (!run_until(
            [&] {
              filling.note(shown());
              return shown() >= PANE_KEEP_LINES;
            },
            300))
      throw std::runtime_error("the stock text area did not fill within 300 s");
    const long full_at = shown();
    const double fill_rate = filling.rate(full_at);
    const auto measure_start = Clock::now();
    Turns turns;
    run_until([&] { return shown() >= total; }, PEER_MEASURE_SECONDS, &turns);
    const long measured = shown() - full_at;
    const double rate = measured / seconds_since(measure_start);
    const long rss_end = resident_bytes();
    feeder.stop();
    report("peer_fill_rate", std::to_string(fill_rate));
    report("peer_rate", std::to_string(rate));
    report("peer_measured_lines", std::to_string(measured));
    report("peer_p99", std::to_string(turns.percentile(0.99)));
    report("peer_rss_before", std::to_string(rss_before));
    report("peer_rss_end", std::to_string(rss_end));
    report("peer_lines_kept", std::to_string(peer.blockCount()));
    report("peer_done", "1");
  } catch (const std::exception& e) {
    report("failure", e.what());
  }
  std::fflush(nullptr);
  ::_exit(0);
}

FollowFigures measure_follower(long lines, long checkpoint) {
  FollowFigures figures;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  TempDir home("kadrim-bench-follow");
  fs::create_directories(home.path() + "/.verivore");
  std::map<std::string, std::string> got;
  int out = -1;
  pid_t pid = -1;
  try {
    pid = spawn({self, "--follow-child", std::to_string(lines), std::to_string(checkpoint)}, {"HOME=" + home.path()},
                {"XDG_CONFIG_HOME"}, &out);
    if (!read_reports(out, "follow_done", std::chrono::seconds(1500), got))
      throw std::runtime_error(got.count("failure") ? got["failure"] : "no report");
    figures.lines = lines;
    figures.checkpoint = checkpoint;
    figures.lines_per_s = std::stod(got["follow_rate"]);
    figures.checkpoint_lines_per_s = std::stod(got["follow_rate_checkpoint"]);
    figures.stall_p50_ms = std::stod(got["follow_p50"]);
    figures.stall_p99_ms = std::stod(got["follow_p99"]);
    figures.stall_max_ms = std::stod(got["follow_max"]);
    figures.rss_before_mb = std::stod(got["follow_rss_before"]) / 1048576.0;
    figures.rss_checkpoint_mb = std::stod(got["follow_rss_checkpoint"]) / 1048576.0;
    figures.rss_end_mb = std::stod(got["follow_rss_end"]) / 1048576.0;
    figures.lines_kept = std::stol(got["pane_lines_kept"]);
    figures.ceiling_lines_per_s = std::stod(got["ceiling_rate"]);
    figures.ceiling_p99_ms = std::stod(got["ceiling_p99"]);
    figures.read_lines_per_s = std::stod(got["read_rate"]);
    figures.find_lines = std::stol(got["find_lines"]);
    figures.find_s = std::stod(got["find_s"]);
    figures.find_max_ms = std::stod(got["find_max"]);
    figures.ok = true;
  } catch (const std::exception& e) {
    figures.failure = e.what();
  }
  if (pid > 0 && !wait_exit(pid, std::chrono::seconds(10))) end_process(pid);
  if (out >= 0) ::close(out);
  if (!figures.ok) return figures;

  // The peer, once the follower's process has gone, on the ceiling's lines
  // after as many as it keeps.
  const long peer_lines = PANE_KEEP_LINES + std::min(lines, checkpoint);
  got.clear();
  out = -1;
  pid = -1;
  try {
    pid = spawn({self, "--peer-child", std::to_string(peer_lines)}, {"HOME=" + home.path()},
                {"XDG_CONFIG_HOME"}, &out);
    if (!read_reports(out, "peer_done", std::chrono::seconds(400), got))
      throw std::runtime_error(got.count("failure") ? got["failure"] : "no report");
    figures.peer_fill_lines_per_s = std::stod(got["peer_fill_rate"]);
    figures.peer_lines_per_s = std::stod(got["peer_rate"]);
    figures.peer_measured_lines = std::stol(got["peer_measured_lines"]);
    figures.peer_p99_ms = std::stod(got["peer_p99"]);
    figures.peer_rss_before_mb = std::stod(got["peer_rss_before"]) / 1048576.0;
    figures.peer_rss_end_mb = std::stod(got["peer_rss_end"]) / 1048576.0;
    figures.peer_lines_kept = std::stol(got["peer_lines_kept"]);
    figures.peer_ok = true;
  } catch (const std::exception& e) {
    figures.peer_failure = e.what();
  }
  if (pid > 0 && !wait_exit(pid, std::chrono::seconds(10))) end_process(pid);
  if (out >= 0) ::close(out);
  return figures;
}

}  // namespace bench
