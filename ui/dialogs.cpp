#include "ui/dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "base/console.h"
#include "ui/shown_text.h"
#include "ui/ui.h"

namespace {

QPointer<QWidget> DIALOG_PARENT;  // UI thread only

std::mutex SEAM_MUTEX;
std::deque<std::optional<std::string>> NEXT_ANSWERS;
std::vector<DialogRecord> ANSWERED;

// Set by close_dialogs_for_good. Workers read it before they post a dialog.
std::atomic<bool> DIALOGS_CLOSED{false};

// Closes every dialog that shows while DIALOGS_CLOSED is set. The close is
// queued: a dialog closed while it shows would leave its own wait running.
class _CloseOnShow : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && DIALOGS_CLOSED.load()) {
      if (auto* dialog = qobject_cast<QDialog*>(watched)) {
        QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
      }
    }
    return false;
  }
};

// Takes a queued answer for this dialog when a test has queued one.
bool _take_queued_answer(DialogKind kind, const std::string& title, const std::string& text,
                         std::optional<std::string>& answer) {
  std::lock_guard lock(SEAM_MUTEX);
  if (NEXT_ANSWERS.empty()) return false;
  answer = std::move(NEXT_ANSWERS.front());
  NEXT_ANSWERS.pop_front();
  ANSWERED.push_back({kind, title, text});
  return true;
}

void _message_box(DialogKind kind, const std::string& full_title, const std::string& full_text) {
  const std::string title = shown_text(full_title, DIALOG_TITLE_LIMIT);
  const std::string text = shown_text(full_text, DIALOG_TEXT_LIMIT);
  run_on_ui_and_wait([&] {
    std::optional<std::string> ignored;
    if (_take_queued_answer(kind, title, text, ignored) || DIALOGS_CLOSED.load()) return;
    QMessageBox::Icon icon = kind == DialogKind::information ? QMessageBox::Information
                             : kind == DialogKind::warning   ? QMessageBox::Warning
                                                             : QMessageBox::Critical;
    // A child of the main window: above it, without a taskbar entry of its
    // own. Made on the heap, as it goes if its parent goes while it shows.
    QPointer<QMessageBox> box =
        new QMessageBox(icon, QString::fromStdString(title), QString(), QMessageBox::Ok, dialog_parent());
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(text));
    box->exec();
    delete box.data();
  });
}

}  // namespace

void set_dialog_parent(QWidget* window) { DIALOG_PARENT = window; }

QWidget* dialog_parent() { return DIALOG_PARENT ? DIALOG_PARENT.data() : QApplication::activeWindow(); }

void show_information(const std::string& title, const std::string& text) {
  _message_box(DialogKind::information, title, text);
}

void show_warning(const std::string& title, const std::string& text) {
  _message_box(DialogKind::warning, title, text);
}

void show_error(const std::string& title, const std::string& text) {
  _message_box(DialogKind::error, title, text);
}

std::optional<std::string> ask_text(const std::string& full_title, const std::string& full_prompt) {
  const std::string title = shown_text(full_title, DIALOG_TITLE_LIMIT);
  const std::string prompt = shown_text(full_prompt, DIALOG_TEXT_LIMIT);
  std::optional<std::string> answer;
  run_on_ui_and_wait([&] {
    if (_take_queued_answer(DialogKind::prompt, title, prompt, answer) || DIALOGS_CLOSED.load()) return;
    // Owned as the message boxes are.
    QPointer<QInputDialog> dialog = new QInputDialog(dialog_parent());
    dialog->setWindowTitle(QString::fromStdString(title));
    dialog->setLabelText(QString::fromStdString(prompt));
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setTextEchoMode(QLineEdit::Normal);
    if (dialog->exec() == QDialog::Accepted) answer = dialog->textValue().toStdString();
    delete dialog.data();
  });
  if (answer && answer->empty()) answer.reset();
  return answer;
}

void close_dialogs_for_good() {
  static bool watching = false;
  if (!watching) {
    watching = true;
    qApp->installEventFilter(new _CloseOnShow(qApp));
  }
  DIALOGS_CLOSED = true;
  // Every one at once, the nested ones too: each wait ends as soon as the
  // waits opened over it have ended.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(window);
    if (dialog != nullptr && dialog->isVisible()) dialog->reject();
  }
}

void queue_dialog_answer(std::optional<std::string> prompt_answer) {
  std::lock_guard lock(SEAM_MUTEX);
  NEXT_ANSWERS.push_back(std::move(prompt_answer));
}

std::vector<DialogRecord> take_answered_dialogs() {
  std::lock_guard lock(SEAM_MUTEX);
  return std::exchange(ANSWERED, {});
}

void clear_dialog_answers() {
  std::lock_guard lock(SEAM_MUTEX);
  NEXT_ANSWERS.clear();
  ANSWERED.clear();
  DIALOGS_CLOSED = false;
}
