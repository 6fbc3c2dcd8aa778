// The log pane: a busy debug.log carried into the pane by the real follower,
// against the same text appended in one batch and one queued insert per
// line; and the memory that a million lines hold.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "bench/bench.h"
#include "monitor/tail.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

// Runs the event loop until done() holds or the limit passes. A zero timer
// fires once per turn of the loop: the longest gap between two firings is
// the longest time the UI thread spent away from its loop.
bool run_until(const std::function<bool()>& done, double limit_seconds, double* max_gap_ms = nullptr,
               double* p99_gap_ms = nullptr) {
  QEventLoop loop;
  QTimer tick;
  tick.setInterval(0);
  const auto start = Clock::now();
  auto last = start;
  double max_gap = 0;
  std::vector<double> gaps;
  bool reached = false;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    const double gap = std::chrono::duration<double, std::milli>(now - last).count();
    max_gap = std::max(max_gap, gap);
    if (p99_gap_ms != nullptr) gaps.push_back(gap);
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
  if (max_gap_ms != nullptr) *max_gap_ms = max_gap;
  if (p99_gap_ms != nullptr && !gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    *p99_gap_ms = gaps[gaps.size() * 99 / 100];
  }
  return reached;
}

void settle(double seconds = 0.05) {
  run_until([] { return false; }, seconds);
}

void clear_pane(QPlainTextEdit* pane) {
  pane->clear();
  settle();
}

void insert_at_end(QPlainTextEdit* pane, const QString& text) {
  QTextCursor cursor(pane->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text);
}

void scroll_to_end(QPlainTextEdit* pane) {
  QScrollBar* bar = pane->verticalScrollBar();
  bar->setValue(bar->maximum());
}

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

// The pane's text from block `first` on (the block that was empty and last
// when the run began), split into its lines, each without its newline.
std::vector<QString> lines_from(QPlainTextEdit* pane, int first, long count) {
  std::vector<QString> lines;
  lines.reserve(static_cast<size_t>(count));
  for (QTextBlock block = pane->document()->findBlockByNumber(first); block.isValid() && lines.size() < size_t(count);
       block = block.next()) {
    lines.push_back(block.text());
  }
  return lines;
}

}  // namespace

std::vector<std::string> ascii_log_lines(long count) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    std::string line = iso_time(i / 1000) + " UpdateTip: new best=" + hex_of(i, 24) + " height=" +
                       std::to_string(100000 + i) + " tx=1 peer=" + std::to_string(i % 97);
    line.resize(99, ' ');
    lines.push_back(line + "\n");
  }
  return lines;
}

std::vector<std::string> emoji_log_lines(long count) {
  static const char* const EMOJI[] = {"⛏️", "✅", "🎉", "🔎", "⚠️", "❌", "💰", "🚀"};
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    lines.push_back(iso_time(i / 1000) + " " + EMOJI[i % 8] + " Bloque minado " + EMOJI[(i + 3) % 8] +
                    " altura=" + std::to_string(100000 + i) + " hash=" + hex_of(i, 32) + " " + EMOJI[(i + 5) % 8] +
                    "\n");
  }
  return lines;
}

FollowFigures measure_follower(QPlainTextEdit* pane, QPushButton* tail_button, const std::vector<std::string>& lines,
                               long per_line_lines) {
  FollowFigures figures;
  const long count = static_cast<long>(lines.size());
  figures.lines = count;
  clear_pane(pane);

  // The file start_tail will choose, made beforehand so the writer can open it.
  const std::string path = detect_debug_log();
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    figures.failure = "cannot open " + path;
    return figures;
  }
  start_tail(pane, tail_button);
  // The worker opens the file and moves to its end on its own time: a marker
  // line, repeated until it shows, tells that it is reading.
  auto last_marker = Clock::now() - std::chrono::seconds(1);
  const bool synced = run_until(
      [&] {
        if (Clock::now() - last_marker > std::chrono::milliseconds(100)) {
          static const std::string marker = "bench: sync\n";
          [[maybe_unused]] const ssize_t written = ::write(fd, marker.data(), marker.size());
          last_marker = Clock::now();
        }
        return pane->toPlainText().contains("bench: sync");
      },
      10);
  settle(0.6);  // a poll's idle wait, so that every marker has come
  if (!synced) {
    stop_tail(pane, tail_button);
    ::close(fd);
    figures.failure = "the follower never showed the marker";
    return figures;
  }
  const int first_block = pane->document()->blockCount() - 1;

  // The node, as fast as it can: whole lines in writes of up to 64 KiB, as a
  // buffered log writes them. (One write per line lets the follower catch up
  // with the writer whenever the writer loses the CPU, and then wait out its
  // idle poll: that measures the machine's load rather than the follower.)
  const auto start = Clock::now();
  std::thread writer([&] {
    std::string block;
    for (const std::string& line : lines) {
      block += line;
      if (block.size() >= 64 * 1024 - 256) {
        [[maybe_unused]] const ssize_t written = ::write(fd, block.data(), block.size());
        block.clear();
      }
    }
    if (!block.empty()) [[maybe_unused]] const ssize_t written = ::write(fd, block.data(), block.size());
  });
  // The follower may be in its idle wait when the writer starts: the rate is
  // taken from the first line shown to the last, the wait given apart.
  std::optional<Clock::time_point> first_shown;
  long first_count = 0;
  const bool all_in = run_until(
      [&] {
        const int shown = pane->document()->blockCount() - 1 - first_block;
        if (shown > 0 && !first_shown) {
          first_shown = Clock::now();
          first_count = shown;
        }
        return shown >= count;
      },
      120, &figures.max_stall_ms, &figures.stall_p99_ms);
  const double elapsed = first_shown ? seconds_since(*first_shown) : seconds_since(start);
  if (first_shown) figures.first_line_ms = std::chrono::duration<double, std::milli>(*first_shown - start).count();
  writer.join();
  ::close(fd);
  if (!all_in) {
    stop_tail(pane, tail_button);
    figures.failure = "not every line reached the pane within 120 s";
    return figures;
  }
  figures.lines_per_s = static_cast<double>(count - first_count) / elapsed;

  // Every line, in order, once, behind its time stamp.
  std::vector<QString> shown = lines_from(pane, first_block, count);
  stop_tail(pane, tail_button);
  for (long i = 0; i < count; ++i) {
    const QString expected = QString::fromStdString(lines[static_cast<size_t>(i)]).chopped(1);
    if (!shown[static_cast<size_t>(i)].endsWith(" | " + expected)) {
      figures.failure = "line " + std::to_string(i) + " differs in the pane";
      return figures;
    }
  }

  // Floor 1: the same text in one batch, the widget's own limit.
  QString text;
  for (const QString& line : shown) text += line + '\n';
  clear_pane(pane);
  {
    const auto batch_start = Clock::now();
    insert_at_end(pane, text);
    scroll_to_end(pane);
    QCoreApplication::processEvents();  // its repaint
    figures.batch_stall_ms = seconds_since(batch_start) * 1000;
    figures.batch_per_s = count / seconds_since(batch_start);
  }

  // Floor 2: one queued insert (and scroll) per line, the plain append.
  clear_pane(pane);
  figures.per_line_lines = std::min(per_line_lines, count);
  {
    long done = 0;
    const auto line_start = Clock::now();
    for (long i = 0; i < figures.per_line_lines; ++i) {
      QMetaObject::invokeMethod(
          pane,
          [pane, line = shown[static_cast<size_t>(i)] + '\n', &done] {
            insert_at_end(pane, line);
            scroll_to_end(pane);
            ++done;
          },
          Qt::QueuedConnection);
    }
    run_until([&] { return done == figures.per_line_lines; }, 120);
    figures.per_line_per_s = figures.per_line_lines / seconds_since(line_start);
  }
  clear_pane(pane);
  figures.ok = true;
  return figures;
}

PaneMemoryFigures measure_pane_memory(QPlainTextEdit* pane, long lines) {
  PaneMemoryFigures figures;
  figures.lines = lines;
  clear_pane(pane);
  trim_heap();
  const long before = resident_bytes();
  constexpr long BATCH = 10000;
  const std::vector<std::string> pattern = ascii_log_lines(BATCH);
  const std::string stamp = "2025-12-15 10:00:00 | ";
  double text_bytes = 0;
  for (long done = 0; done < lines; done += BATCH) {
    std::string batch;
    for (long i = 0; i < std::min(BATCH, lines - done); ++i) batch += stamp + pattern[static_cast<size_t>(i)];
    text_bytes += static_cast<double>(batch.size());
    insert_at_end(pane, QString::fromStdString(batch));
    scroll_to_end(pane);
    QCoreApplication::processEvents();
  }
  settle();
  trim_heap();
  const double per_million = 1e6 / static_cast<double>(lines);
  figures.rss_growth_mb = (resident_bytes() - before) / 1048576.0 * per_million;
  figures.text_mb = text_bytes / 1048576.0 * per_million;
  clear_pane(pane);
  trim_heap();
  return figures;
}

}  // namespace bench
