#include "monitor/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/durations.h"
#include "monitor/log_reader.h"
#include "node/node.h"
#include "ui/buttons.h"
#include "ui/dialogs.h"
#include "ui/pane/log_pane.h"
#include "ui/ui.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t READ_CHUNK = 64 * 1024;
// The worker stops reading while this much memory waits for the UI thread in
// its pieces, so an endless source cannot fill the memory faster than the
// pane takes it.
constexpr size_t BACKLOG_LIMIT = 8 * 1024 * 1024;
// What a posted piece holds besides its text: the queued work, its share of
// the backlog, the heap blocks of each. With short lines it is most of it.
constexpr size_t PIECE_OVERHEAD = 256;
constexpr auto BACKLOG_RECHECK = std::chrono::milliseconds(20);

// One follower run, shared by its worker and the pieces it posts.
struct TailRun {
  // The run's stop token: set once by stop_tail and never cleared, so a run
  // that has ended cannot become current again when a new run starts while
  // its worker is still finishing a read or a wait.
  std::atomic<bool> ended{false};
  // Set by the worker as its very last step; stop_tail's wait watches it.
  std::atomic<bool> finished{false};
  // Set before the worker starts and never changed. The worker only passes it
  // on with what it posts; the UI queue drops text for a pane that is gone.
  LogPane* pane = nullptr;

  // Bytes posted (text and PIECE_OVERHEAD each) and not yet shown or dropped.
  std::mutex backlog_mutex;
  std::condition_variable backlog_drained;
  size_t backlog_bytes = 0;
};

std::atomic<bool> TAILING_ACTIVE{false};
// UI thread only.
std::shared_ptr<TailRun> tail_thread;
std::string TAIL_FILE_PATH_TEXT;

bool _run_is_current(const TailRun& run) { return TAILING_ACTIVE.load() && !run.ended.load(); }

// "{timestamp} | " for the current second; formatted once per second, as a
// busy log shows thousands of pieces in each. UI thread only.
const std::string& _stamp_prefix() {
  static std::time_t cached_second = -1;
  static std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) throw std::runtime_error("localtime_r");
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    cached.assign(text, length).append(" | ");
    cached_second = now;
  }
  return cached;
}

// A posted piece's share of the backlog, given back when the piece has run or
// has been dropped (its window gone).
struct BacklogShare {
  std::shared_ptr<TailRun> run;
  size_t bytes;
  BacklogShare(std::shared_ptr<TailRun> owner, size_t size) : run(std::move(owner)), bytes(size) {
    std::lock_guard lock(run->backlog_mutex);
    run->backlog_bytes += bytes;
  }
  ~BacklogShare() {
    bool low;
    {
      std::lock_guard lock(run->backlog_mutex);
      run->backlog_bytes -= bytes;
      low = run->backlog_bytes <= BACKLOG_LIMIT / 2;
    }
    // The worker goes on once half the backlog is shown, not at every piece:
    // waking it for each one would cost a switch per line.
    if (low) run->backlog_drained.notify_all();
  }
  BacklogShare(const BacklogShare&) = delete;
  BacklogShare& operator=(const BacklogShare&) = delete;
};

// The piece posted for each piece of text read; it runs on the UI thread and
// gives "{timestamp} | {text}", stamped with the time at which it runs, for
// the UI queue to append: the queue applies a run of such pieces waiting
// together as one edit of the pane. A failure drops the piece without a report.
std::string append_line(const std::string& text) { return _stamp_prefix() + text; }

// Posted by the worker when following fails; runs on the UI thread.
void show_error(const std::string& failure_text) {
  ::show_error("Error tail logfile", "No se pudo leer el fichero de log: " + failure_text);
}

void _post_line(const std::shared_ptr<TailRun>& run, std::string text) {
  {
    std::unique_lock lock(run->backlog_mutex);
    while (run->backlog_bytes > BACKLOG_LIMIT && _run_is_current(*run)) {
      run->backlog_drained.wait_for(lock, BACKLOG_RECHECK);
    }
  }
  auto share = std::make_shared<BacklogShare>(run, text.size() + PIECE_OVERHEAD);
  post_append_log(run->pane, [share = std::move(share), text = std::move(text)] { return append_line(text); });
}

// Creates the file's directories and the file itself when missing, writing
// nothing. Failures are left to the open for reading to report.
void _prepare_file(const std::string& path) {
  std::error_code ignored;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ignored);
  // O_NONBLOCK: a FIFO without a reader must not hold the worker here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd >= 0) ::close(fd);
}

// Hands the pieces to the UI thread; false when the run ended meanwhile.
bool _post_pieces(const std::shared_ptr<TailRun>& run, std::vector<std::string> pieces) {
  for (std::string& piece : pieces) {
    // A stop takes effect between lines, not only between reads.
    if (!_run_is_current(*run)) return false;
    _post_line(run, std::move(piece));
  }
  return true;
}

void _follow(const std::shared_ptr<TailRun>& run, const std::string& path) {
  _prepare_file(path);
  // Only what is written from now on is shown.
  LogFile file(path);

  LogDecoder decoder;
  std::vector<char> buffer(READ_CHUNK);
  while (_run_is_current(*run)) {
    const size_t count = file.read(buffer.data(), buffer.size());
    // A full buffer means more is there already: a line cut by the buffer's
    // end is completed by the next read instead of being shown in two pieces.
    const bool more_ready = count == buffer.size();
    if (!_post_pieces(run, decoder.feed(std::string_view(buffer.data(), count), more_ready))) break;
    if (count > 0) continue;
    // Nothing more in the open file: the log is followed by its name, so a
    // shrunk log or a new file at the path is read from its start, at once.
    if (file.follow_name() != LogFile::Change::none) {
      _post_pieces(run, decoder.finish());
      continue;
    }
    sleep_for(Pause::tail_poll);
  }
}

void _tail_file_loop(std::shared_ptr<TailRun> run, std::string path) {
  try {
    _follow(run, path);
  } catch (const std::exception& e) {
    post_to_ui([failure_text = std::string(e.what())] { show_error(failure_text); });
  } catch (...) {
    post_to_ui([] { show_error("error desconocido"); });
  }
  run->finished = true;
}

}  // namespace

void toggle_tail(LogPane* log_widget, QPushButton* toggle_button) {
  if (TAILING_ACTIVE) stop_tail(log_widget, toggle_button);
  else start_tail(log_widget, toggle_button);
}

void start_tail(LogPane* log_widget, QPushButton* toggle_button) {
  if (TAILING_ACTIVE) return;
  TAIL_FILE_PATH_TEXT = detect_debug_log();
  auto run = std::make_shared<TailRun>();
  run->pane = log_widget;
  TAILING_ACTIVE = true;
  set_button_look(toggle_button, "STOP SCANNING LOGFILE", "#414141", "#FF0000");
  try {
    std::thread(_tail_file_loop, run, TAIL_FILE_PATH_TEXT).detach();
  } catch (...) {
    TAILING_ACTIVE = false;
    set_button_look(toggle_button, "START SCANNING LOGFILE", "#414141", "#00FFBF");
    throw;
  }
  tail_thread = std::move(run);
  // Pieces the worker posts run after this handler returns, so this line
  // comes before every line of the run.
  append_log(log_widget, "🔎 Iniciado tail -> " + TAIL_FILE_PATH_TEXT + "\n");
}

void stop_tail(LogPane* log_widget, QPushButton* toggle_button) {
  if (!TAILING_ACTIVE) return;
  TAILING_ACTIVE = false;
  if (tail_thread) {
    tail_thread->ended = true;
    // At most 10 checks: a worker held up in a slow read is left to end on
    // its own; its token keeps it from reading on for a later run.
    for (int check = 0; check < 10 && !tail_thread->finished; ++check) sleep_for(Pause::tail_stop_check);
  }
  set_button_look(toggle_button, "START SCANNING LOGFILE", "#414141", "#00FFBF");
  append_log(log_widget, "⏹️ Detenido tail logfile.\n");
  tail_thread.reset();
}

std::string detect_debug_log() {
  std::string directory;
  try {
    directory = obtener_data_dir();
  } catch (const std::exception&) {
    const char* home = std::getenv("HOME");
    directory = home != nullptr ? home : "";
  }
  const std::string candidates[] = {
      directory + "/testnet3/debug.log",
      directory + "/regtest/debug.log",
      directory + "/debug.log",
      directory + "/logs/debug.log",
  };
  for (const std::string& candidate : candidates) {
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0) return candidate;
  }
  return candidates[0];
}

bool tailing_active() { return TAILING_ACTIVE; }

std::string TAIL_FILE_PATH() { return TAIL_FILE_PATH_TEXT; }
