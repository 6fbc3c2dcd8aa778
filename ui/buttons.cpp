#include "ui/buttons.h"

#include <QString>
#include <algorithm>
#include <QStyle>
#include <QStyleOptionButton>
#include <cmath>

#include "base/console.h"

namespace {

// Relative luminance and contrast ratio as WCAG 2 defines them.
double _luminance(const QColor& colour) {
  auto linear = [](double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double _contrast(const QColor& a, const QColor& b) {
  double lighter = std::max(_luminance(a), _luminance(b));
  double darker = std::min(_luminance(a), _luminance(b));
  return (lighter + 0.05) / (darker + 0.05);
}

constexpr double READABLE_CONTRAST = 4.5;

// The text colour to write on `background` when the caller keeps the toolkit's.
QString _readable_text_colour(const QPushButton* button, const QColor& background) {
  QColor toolkit = button->palette().color(QPalette::Active, QPalette::ButtonText);
  if (_contrast(toolkit, background) >= READABLE_CONTRAST) return {};
  QColor black(Qt::black), white(Qt::white);
  return _contrast(black, background) >= _contrast(white, background) ? "#000000" : "#ffffff";
}

}  // namespace

QSize StyledButton::sizeHint() const {
  QSize hint = QPushButton::sizeHint();
  ensurePolished();
  QStyleOptionButton option;
  initStyleOption(&option);
  // What the label needs, as QPushButton measures it, in each state's look.
  QSize label = fontMetrics().size(Qt::TextShowMnemonic, text());
  for (bool enabled : {true, false}) {
    option.state.setFlag(QStyle::State_Enabled, enabled);
    hint = hint.expandedTo(style()->sizeFromContents(QStyle::CT_PushButton, &option, label, this));
  }
  return hint;
}

QSize StyledButton::minimumSizeHint() const {
 return QPushButton::minimumSizeHint().expandedTo(sizeHint()); }

void set_button_look(QPushButton* button, const std::string& label, const std::string& background,
                     const std::string& text_colour) {
  // "&" marks a keyboard mnemonic on buttons: double it so labels show as written.
  button->setText(QString::fromStdString(label).replace("&", "&&"));
  // The colours belong to the enabled state only: a disabled button keeps the
  // toolkit's disabled look, so it shows that it cannot be pressed.
  QString rules;
  QString text = QString::fromStdString(text_colour);
  if (!background.empty()) {
    QString colour = QString::fromStdString(background);
    // A border is needed for the exact background colour to show.
    rules += "background-color: " + colour + "; border: 1px solid " + colour + "; padding: 4px 10px;";
      if (text.isEmpty()) text = _readable_text_colour(button, QColor(colour));
  }
  if (!text.isEmpty()) rules += " color: " + text + ";";
  QString style = rules.isEmpty() ? QString() : "QPushButton:enabled { " + rules.trimmed() + " }";
  button->setStyleSheet(style);
  button->updateGeometry();
}

void run_handler(const char* name, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    console_error(std::string("Error en ") + name + ": " + console_escape(e.what()));
  } catch (...) {
    console_error(std::string("Error desconocido en ") + name + ".");
  }
}
