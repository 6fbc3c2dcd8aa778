#include "app/ui.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>

#include <deque>
#include <future>
#include <mutex>
#include <variant>

#include "app/console.h"

namespace {

struct _Append {
  QPointer<QPlainTextEdit> pane;
  std::string text;
  bool scroll;
};
using _Piece = std::variant<std::function<void()>, _Append>;

std::mutex QUEUE_MUTEX;
std::deque<_Piece> QUEUE;
bool DRAIN_SCHEDULED = false;
QPointer<QObject> DISPATCHER;

// A turn of the event loop spends at most this long on appends, so the window
// keeps repainting while a busy log streams in.
constexpr qint64 APPEND_BUDGET_MS = 4;

void _schedule_drain_locked();

void _insert_at_end(QPlainTextEdit* pane, const QString& text) {
  QTextCursor cursor(pane->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text);
}

void _scroll_to_end(QPlainTextEdit* pane) {
  QScrollBar* bar = pane->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void _append_now(QPlainTextEdit* pane, const std::string& text, bool scroll) {
  if (pane == nullptr) return;
  _insert_at_end(pane, QString::fromStdString(text));
  if (scroll) _scroll_to_end(pane);
}

// Takes the run of appends to one pane at the queue's head and applies it as
// one edit. The result equals one append per piece: the text in order, and the
// view scrolled as of the last scrolling piece.
void _apply_append_run(const QElapsedTimer& budget) {
  QPointer<QPlainTextEdit> pane;
  QString scrolled_part, tail_part;
  bool any_scroll = false;
  bool first = true;
  {
    std::lock_guard lock(QUEUE_MUTEX);
    while (!QUEUE.empty() && std::holds_alternative<_Append>(QUEUE.front())) {
      auto& next = std::get<_Append>(QUEUE.front());
      if (first) {
        pane = next.pane;
        first = false;
      } else if (next.pane != pane) {
        break;
      }
      tail_part += QString::fromStdString(next.text);
      if (next.scroll) {
        scrolled_part += tail_part;
        tail_part.clear();
        any_scroll = true;
      }
      QUEUE.pop_front();
      if (budget.elapsed() >= APPEND_BUDGET_MS) break;
    }
  }
  if (pane == nullptr) return;  // the window is gone: nothing to touch
  if (any_scroll) {
    _insert_at_end(pane, scrolled_part);
    _scroll_to_end(pane);
  }
  if (!tail_part.isEmpty()) _insert_at_end(pane, tail_part);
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
      if (budget.elapsed() >= APPEND_BUDGET_MS) {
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
        console_error(e.what());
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

void _append(QPlainTextEdit* log_widget, std::string text, bool scroll) {
  if (on_ui_thread()) {
    _append_now(log_widget, text, scroll);
  } else {
    _enqueue(_Append{QPointer<QPlainTextEdit>(log_widget), std::move(text), scroll});
  }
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

void append_log(QPlainTextEdit* log_widget, std::string text) {
  _append(log_widget, std::move(text), true);
}

void append_log_no_scroll(QPlainTextEdit* log_widget, std::string text) {
  _append(log_widget, std::move(text), false);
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
