#pragma once
// The log pane's find field: a line edit with its label, hidden until opened.
// Enter and F3 ask for the next match, Shift+Enter and Shift+F3 for the
// previous one, Escape closes it. It knows nothing of what it searches: it
// asks (search), tells of its text (text_changed) and of its closing
// (closed), and shows the answer (show_found). The case counts only when the
// text sought has a capital letter (case_for).
#include <QFrame>
#include <QString>

class QLineEdit;

class FindBar : public QFrame {
  Q_OBJECT

 public:
  explicit FindBar(QWidget* parent = nullptr);

  // Shows the field with its text selected, and gives it the focus.
  void open();
  // Asks for the next (1) or previous (-1) match of the text; with no text,
  // opens the field instead.
  void go(int direction);
  QString text() const;
  static Qt::CaseSensitivity case_for(const QString& needle);

 public slots:
  // Whether the last search found something: "not found" shows by the
  // field's colour until a search finds something or the text changes.
  void show_found(bool found);

 signals:
  void search(const QString& text, int direction);
  void text_changed(const QString& text);
  // Hidden by Escape.
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLineEdit* field_;
};
