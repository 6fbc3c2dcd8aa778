#include "ui/ui.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <variant>

#include "base/console.h"

namespace {

struct _Append {
  // Only compared and, once found among the live panes, used on the UI
  // thread: a worker may hold the pointer of a pane that is gone by then.
  QPlainTextEdit* pane;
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
constexpr qint64 APPEND_BUDGET_NS = 8'000'000;
// What one byte of appended text costs the pane (insert, layout, scroll), as
// measured on the latest edits; it sizes each edit to the time left in the
// turn. UI thread only. The start value is on the safe side for plain text.
double COST_NS_PER_BYTE = 100;
// Below this an edit is too small to measure the cost by.
constexpr size_t COST_SAMPLE_MIN_BYTES = 16 * 1024;
// An edit takes at least this much of a waiting run (about 500 log lines):
// each edit costs a fixed part besides its bytes (laying out the lines in
// view after the scroll, slow for emoji), and smaller edits would spend the
// turn on that part alone. Plain text this size takes a few milliseconds.
constexpr size_t EDIT_MIN_BYTES = 64 * 1024;
// However cheap the text looks, one edit takes at most this much, and at most
// twice the previous edit: text dearer than the estimate knows (emoji after
// plain lines) then costs at most one short overrun.
constexpr size_t EDIT_MAX_BYTES = 4 * 1024 * 1024;
size_t LAST_EDIT_BYTES = 0;  // UI thread only

long PANE_BUDGET_LINES = PANE_KEEP_LINES;  // UI thread only
// Panes that passed their budget, to be cut back at the next turn. UI thread only.
std::vector<QPlainTextEdit*> TRIMMING;

// The panes that exist, as seen by the UI thread: a pane enters at its first
// append on the UI thread (the window writes its initial lines there) and
// leaves when it is destroyed. UI thread only.
std::vector<QPlainTextEdit*> LIVE_PANES;

void _track(QPlainTextEdit* pane) {
  if (std::find(LIVE_PANES.begin(), LIVE_PANES.end(), pane) != LIVE_PANES.end()) return;
  LIVE_PANES.push_back(pane);
  // The tool only appends: an undo history would let Ctrl+Z take log text
  // away, and it holds a copy of every edit.
  pane->setUndoRedoEnabled(false);
  QObject::connect(pane, &QObject::destroyed, [pane] {
    LIVE_PANES.erase(std::remove(LIVE_PANES.begin(), LIVE_PANES.end(), pane), LIVE_PANES.end());
    TRIMMING.erase(std::remove(TRIMMING.begin(), TRIMMING.end(), pane), TRIMMING.end());
  });
}

bool _is_live(QPlainTextEdit* pane) {
  return pane != nullptr && std::find(LIVE_PANES.begin(), LIVE_PANES.end(), pane) != LIVE_PANES.end();
}

void _schedule_drain_locked();

// Where the line that starts at `from` ends: at the next character that
// QTextCursor::insertText turns into a new block, or at the text's end.
qsizetype _line_end(QStringView text, qsizetype from) {
  for (qsizetype at = from; at < text.size(); ++at) {
    const char16_t c = text[at].unicode();
    if (c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == 0xFDD0 || c == 0xFDD1) return at;
  }
  return text.size();
}

// The text with a line break wherever a line would pass PANE_LINE_LIMIT,
// `column` being the length of the line that the text continues.
QString _with_line_breaks(const QString& text, qsizetype column) {
  QString broken;
  qsizetype copied = 0;
  for (qsizetype at = 0; at < text.size();) {
    const qsizetype end = _line_end(text, at);
    while (column + (end - at) > PANE_LINE_LIMIT) {
      qsizetype cut = at + std::max<qsizetype>(PANE_LINE_LIMIT - column, 0);
      if (cut > at && text[cut].isLowSurrogate()) --cut;  // keep the pair on one line
      if (broken.isEmpty()) broken.reserve(text.size() + text.size() / PANE_LINE_LIMIT + 1);
      broken.append(QStringView(text).sliced(copied, cut - copied)).append(u'\n');
      copied = at = cut;
      column = 0;
    }
    column += end - at;
    at = end;
    if (at < text.size()) {
      column = 0;
      ++at;
    }
  }
  if (broken.isEmpty()) return text;
  return broken.append(QStringView(text).sliced(copied));
}

void _insert_at_end(QPlainTextEdit* pane, const QString& text) {
  QTextDocument* document = pane->document();
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::End);
  // A block's length counts its closing separator.
  cursor.insertText(_with_line_breaks(text, document->lastBlock().length() - 1));
}

// Puts the pane's view at the given line of its scroll bar. With the
// viewport's updates on, the widget would measure how far the view moved by
// laying out the blocks between the old top and the new one; with them off it
// only takes the new top block, and the viewport is repainted once after.
void _set_view_line(QPlainTextEdit* pane, int line) {
  QWidget* viewport = pane->viewport();
  const bool updates = viewport->updatesEnabled();
  viewport->setUpdatesEnabled(false);
  pane->verticalScrollBar()->setValue(line);
  viewport->setUpdatesEnabled(updates);
  viewport->update();
}

void _scroll_to_end(QPlainTextEdit* pane) { _set_view_line(pane, pane->verticalScrollBar()->maximum()); }

// Notes a pane that has passed its budget by a tenth; the next turn cuts it
// back.
void _note_size(QPlainTextEdit* pane) {
  if (pane->document()->blockCount() <= PANE_BUDGET_LINES + PANE_BUDGET_LINES / 10) return;
  if (std::find(TRIMMING.begin(), TRIMMING.end(), pane) == TRIMMING.end()) TRIMMING.push_back(pane);
  std::lock_guard lock(QUEUE_MUTEX);
  _schedule_drain_locked();
}

// Removes the oldest lines of each pane over its budget, down to the budget,
// in one edit. With no undo history, the document compacts its text buffer
// after a removal (a copy of all the text it holds) once the buffer is nearly
// full; many small removals would each pay that copy, so the excess goes at
// once, a tenth of the budget at a time. The view stays on the text it showed:
// at the end when it was there, else on the same line, unless that line went.
void _trim_panes() {
  for (QPlainTextEdit* pane : TRIMMING) {
    QTextDocument* document = pane->document();
    const long excess = document->blockCount() - PANE_BUDGET_LINES;
    if (excess <= 0) continue;
    QScrollBar* bar = pane->verticalScrollBar();
    const bool at_end = bar->value() >= bar->maximum();
    const int top_line = bar->value();
    const QTextBlock first_kept = document->findBlockByNumber(static_cast<int>(excess));
    // Lines as the scroll bar counts them: a wrapped block counts each of its
    // lines once it has been laid out.
    const int removed_lines = first_kept.firstLineNumber();
    QTextCursor cursor(document);
    cursor.setPosition(first_kept.position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    _set_view_line(pane, at_end ? bar->maximum() : std::max(top_line - removed_lines, 0));
  }
  TRIMMING.clear();
}

void _append_now(QPlainTextEdit* pane, const std::string& text, bool scroll) {
  if (pane == nullptr) return;
  _track(pane);
  _insert_at_end(pane, QString::fromStdString(text));
  if (scroll) _scroll_to_end(pane);
  _note_size(pane);
}

// Takes the run of appends to one pane at the queue's head, as much of it as
// the time left in this turn allows (cutting a piece if need be), and applies
// it as one edit (two when the run ends in appends that do not scroll). The
// result equals one append per piece: the text in order, each text made as
// its piece's turn comes, and the view scrolled as of the last scrolling piece.
void _apply_append_run(const QElapsedTimer& budget) {
  const qint64 left_ns = std::max<qint64>(APPEND_BUDGET_NS - budget.nsecsElapsed(), 0);
  const size_t byte_allowance =
      std::clamp(static_cast<size_t>(static_cast<double>(left_ns) / COST_NS_PER_BYTE), EDIT_MIN_BYTES,
                 std::clamp(2 * LAST_EDIT_BYTES, EDIT_MIN_BYTES, EDIT_MAX_BYTES));
  QPlainTextEdit* pane = nullptr;
  std::string scrolled_part, tail_part;
  bool any_scroll = false;
  bool first = true;
  for (;;) {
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
    // character begins and not inside a CR LF (the pane makes one line end of
    // the pair only within one edit), heads the queue for the next turn.
    const size_t room = byte_allowance - (scrolled_part.size() + tail_part.size());
    size_t cut = next.shown + room;
    if (cut < next.text.size()) {
      // At a line end where the room holds one, so that the pane's last line
      // is not left half made (the widget measures such a line again, and
      // every other line with it, when it is completed narrower).
      const size_t line_end = next.text.rfind('\n', cut - 1);
      if (line_end != std::string::npos && line_end >= next.shown) cut = line_end + 1;
    }
    while (cut < next.text.size() && ((static_cast<unsigned char>(next.text[cut]) & 0xC0) == 0x80 ||
                                      (next.text[cut] == '\n' && next.text[cut - 1] == '\r'))) {
      ++cut;
    }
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
    if (in_parts || scrolled_part.size() + tail_part.size() >= byte_allowance) break;
  }
  if (!_is_live(pane)) return;
  const size_t bytes = scrolled_part.size() + tail_part.size();
  LAST_EDIT_BYTES = bytes;
  QElapsedTimer edit;
  edit.start();
  if (any_scroll) {
    _insert_at_end(pane, QString::fromStdString(scrolled_part));
    _scroll_to_end(pane);
  }
  if (!tail_part.empty()) _insert_at_end(pane, QString::fromStdString(tail_part));
  _note_size(pane);
  if (bytes >= COST_SAMPLE_MIN_BYTES) {
    // Leans on the latest edits, so a change of text (emoji, long lines) is
    // taken up within a few turns.
    const double measured = static_cast<double>(edit.nsecsElapsed()) / static_cast<double>(bytes);
    COST_NS_PER_BYTE = std::clamp(0.5 * COST_NS_PER_BYTE + 0.5 * measured, 1.0, 100'000.0);
  }
}

void _drain() {
  {
    std::lock_guard lock(QUEUE_MUTEX);
    DRAIN_SCHEDULED = false;
  }
  QElapsedTimer budget;
  budget.start();
  _trim_panes();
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
      _track(log_widget);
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

void set_pane_budget(long lines) { PANE_BUDGET_LINES = std::max(lines, 1L); }

long pane_budget() { return PANE_BUDGET_LINES; }

void append_log(QPlainTextEdit* log_widget, std::string text) {
  _append(log_widget, std::move(text), true);
}

void append_log_no_scroll(QPlainTextEdit* log_widget, std::string text) {
  _append(log_widget, std::move(text), false);
}

void post_append_log(QPlainTextEdit* log_widget, std::function<std::string()> make_text) {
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
