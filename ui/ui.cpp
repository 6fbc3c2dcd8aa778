#include "ui/ui.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QThread>
#include <QTranslator>

#include <deque>
#include <future>
#include <mutex>
#include <variant>

#include "base/console.h"
#include "ui/pane/log_pane.h"

namespace {

struct _Append {
  // Only compared and, once found among the live panes, used on the UI
  // thread: a worker may hold the pointer of a pane that is gone by then.
  LogPane* pane;
  std::string text;
  bool scroll;
  // When set, gives the text on the UI thread as the piece runs.
  std::function<std::string()> make_text;
  // How much of the text earlier turns have shown already. UI thread only.
  size_t shown = 0;
  // Made on the UI thread while another piece was being shown in parts: it
  // waits right behind that piece, ahead of the queue.
  bool from_ui = false;
};
using _Piece = std::variant<std::function<void()>, _Append>;

std::mutex QUEUE_MUTEX;
std::deque<_Piece> QUEUE;
bool DRAIN_SCHEDULED = false;
QPointer<QObject> DISPATCHER;

// A turn of the event loop spends at most about this long on queued work, so
// the window keeps repainting while a busy log streams in.
constexpr qint64 APPEND_BUDGET_NS = 4'000'000;
// One edit of the pane takes at most this much of a waiting run: about 650
// log lines, which the pane shows in a small part of the turn's budget (its
// edits cost what they add and drop). Within the budget a turn makes edit
// after edit, so a fast log is shown in a few edits a turn.
constexpr size_t EDIT_MAX_BYTES = 64 * 1024;
// Taking many small pieces off the queue costs more than their bytes tell:
// every so many pieces the clock is looked at, and the taking stops once the
// turn's budget is spent.
constexpr int PIECES_BETWEEN_CLOCK_CHECKS = 128;

// Only compared while a worker holds it: a pane is used once the UI thread
// finds it among the panes that exist.
bool _is_live(LogPane* pane) { return LogPane::exists(pane); }

void _schedule_drain_locked();

void _append_now(LogPane* pane, const std::string& text, bool scroll) {
  if (!_is_live(pane)) return;
  pane->append_text(QString::fromStdString(text), scroll);
}

// Takes the run of appends to one pane at the queue's head, up to the edit's
// size or the end of the turn's budget (cutting a piece if need be), and
// applies it as one edit (two when the run ends in appends that do not
// scroll). The result equals one append per piece: the text in order, each
// text made as its piece's turn comes, and the view scrolled as of the last
// scrolling piece.
void _apply_append_run(const QElapsedTimer& budget) {
  LogPane* pane = nullptr;
  std::string scrolled_part, tail_part;
  bool any_scroll = false;
  bool first = true;
  for (int taken = 1;; ++taken) {
    if (taken % PIECES_BETWEEN_CLOCK_CHECKS == 0 && budget.nsecsElapsed() >= APPEND_BUDGET_NS) break;
    _Append next;
    {
      std::lock_guard lock(QUEUE_MUTEX);
      if (QUEUE.empty() || !std::holds_alternative<_Append>(QUEUE.front())) break;
      _Append& front = std::get<_Append>(QUEUE.front());
      if (!first && front.pane != pane) break;
      next = std::move(front);
      QUEUE.pop_front();
    }
    if (first) {
      pane = next.pane;
      first = false;
    }
    if (!_is_live(pane)) continue;  // the window is gone: nothing to make or touch
    if (next.make_text) {
      try {
        next.text = next.make_text();
      } catch (...) {
        continue;  // the piece is dropped
      }
    }
    // A piece larger than the room left goes in parts: the rest, cut where a
    // character begins, heads the queue for the next edit.
    const size_t room = EDIT_MAX_BYTES - (scrolled_part.size() + tail_part.size());
    size_t cut = next.shown + room;
    if (cut < next.text.size()) {
      // At a line end where the room holds one, so that the pane's last line
      // is not shown half made.
      const size_t line_end = next.text.rfind('\n', cut - 1);
      if (line_end != std::string::npos && line_end >= next.shown) cut = line_end + 1;
    }
    while (cut < next.text.size() && (static_cast<unsigned char>(next.text[cut]) & 0xC0) == 0x80) ++cut;
    const bool in_parts = cut < next.text.size();
    if (in_parts) {
      tail_part.append(next.text, next.shown, cut - next.shown);
      std::lock_guard lock(QUEUE_MUTEX);
      QUEUE.emplace_front(_Append{pane, std::move(next.text), next.scroll, {}, cut, false});
    } else {
      tail_part.append(next.text, next.shown);
    }
    if (next.scroll) {
      scrolled_part += tail_part;
      tail_part.clear();
      any_scroll = true;
    }
    if (in_parts || scrolled_part.size() + tail_part.size() >= EDIT_MAX_BYTES) break;
  }
  if (any_scroll) _append_now(pane, scrolled_part, true);
  if (!tail_part.empty()) _append_now(pane, tail_part, false);
}

void _drain() {
  {
    std::lock_guard lock(QUEUE_MUTEX);
    DRAIN_SCHEDULED = false;
  }
  QElapsedTimer budget;
  budget.start();
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(QUEUE_MUTEX);
      if (QUEUE.empty()) return;
      if (budget.nsecsElapsed() >= APPEND_BUDGET_NS) {
        // Let the event loop repaint and handle input; the rest runs next turn.
        _schedule_drain_locked();
        return;
      }
      if (auto* fn = std::get_if<std::function<void()>>(&QUEUE.front())) {
        work = std::move(*fn);
        QUEUE.pop_front();
        // The piece may open a modal dialog; its nested event loop must go on
        // serving the pieces behind this one.
        if (!QUEUE.empty()) _schedule_drain_locked();
      }
    }
    if (work) {
      try {
        work();
      } catch (const std::exception& e) {
        console_error(console_escape(e.what()));
      } catch (...) {
        console_error("Error desconocido en una tarea de la interfaz.");
      }
    } else {
      _apply_append_run(budget);
    }
  }
}

void _schedule_drain_locked() {
  if (DRAIN_SCHEDULED || DISPATCHER.isNull()) return;
  DRAIN_SCHEDULED = true;
  QMetaObject::invokeMethod(DISPATCHER.data(), &_drain, Qt::QueuedConnection);
}

void _enqueue(_Piece piece) {
  std::lock_guard lock(QUEUE_MUTEX);
  QUEUE.push_back(std::move(piece));
  _schedule_drain_locked();
}

void _append(LogPane* log_widget, std::string text, bool scroll) {
  if (!on_ui_thread()) {
    _enqueue(_Append{log_widget, std::move(text), scroll, {}, 0, false});
    return;
  }
  {
    std::lock_guard lock(QUEUE_MUTEX);
    // A piece whose first part is shown and whose rest heads the queue: the
    // text goes behind the whole of it, and behind the texts already waiting
    // there, never inside it.
    const auto* head = QUEUE.empty() ? nullptr : std::get_if<_Append>(&QUEUE.front());
    if (head != nullptr && (head->shown > 0 || head->from_ui) && head->pane == log_widget && log_widget != nullptr) {
      auto at = QUEUE.begin() + 1;
      while (at != QUEUE.end() && std::holds_alternative<_Append>(*at) && std::get<_Append>(*at).from_ui) ++at;
      QUEUE.insert(at, _Append{log_widget, std::move(text), scroll, {}, 0, true});
      _schedule_drain_locked();
      return;
    }
  }
  _append_now(log_widget, text, scroll);
}

}  // namespace

void install_ui_dispatcher() {
  if (DISPATCHER.isNull()) {
    auto* dispatcher = new QObject(qApp);
    dispatcher->setObjectName("uiDispatcher");
    std::lock_guard lock(QUEUE_MUTEX);
    DISPATCHER = dispatcher;
    if (!QUEUE.empty()) _schedule_drain_locked();
  }
}

bool on_ui_thread() {
  return QCoreApplication::instance() != nullptr &&
         QThread::currentThread() == QCoreApplication::instance()->thread();
}

void post_to_ui(std::function<void()> work) { _enqueue(std::move(work)); }

void append_log(LogPane* log_widget, std::string text) {
  _append(log_widget, std::move(text), true);
}

void append_log_no_scroll(LogPane* log_widget, std::string text) {
  _append(log_widget, std::move(text), false);
}

void post_append_log(LogPane* log_widget, std::function<std::string()> make_text) {
  _enqueue(_Append{log_widget, {}, true, std::move(make_text), 0, false});
}

void run_on_ui_and_wait(const std::function<void()>& work) {
  if (on_ui_thread()) {
    work();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  post_to_ui([&work, done] {
    try {
      work();
    } catch (...) {
      done->set_exception(std::current_exception());
      return;
    }
    done->set_value();
  });
  finished.get();
}

QTranslator* install_qt_translations() { return install_qt_translations(QLocale()); }

QTranslator* install_qt_translations(const QLocale& locale) {
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (translator->load(locale, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
      QCoreApplication::installTranslator(translator)) {
    return translator;
  }
  delete translator;
  return nullptr;
}
