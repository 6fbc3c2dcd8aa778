#include "ui/buttons.h"

#include <QPushButton>
#include <QString>

#include "base/console.h"

void set_button_look(QPushButton* button, const std::string& label, const std::string& background,
                     const std::string& text_colour) {
  // "&" marks a keyboard mnemonic on buttons: double it so labels show as written.
  button->setText(QString::fromStdString(label).replace("&", "&&"));
  // The colours belong to the enabled state only: a disabled button keeps the
  // toolkit's disabled look, so it shows that it cannot be pressed.
  QString rules;
  if (!background.empty()) {
    QString colour = QString::fromStdString(background);
    // A border is needed for the exact background colour to show.
    rules += "background-color: " + colour + "; border: 1px solid " + colour + "; padding: 4px 10px;";
  }
  if (!text_colour.empty()) rules += " color: " + QString::fromStdString(text_colour) + ";";
  QString style = rules.isEmpty() ? QString() : "QPushButton:enabled { " + rules.trimmed() + " }";
  button->setStyleSheet(style);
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
