#pragma once
// What every button of the window shares: its look, its size, and the guard
// around its handler.
#include <QPushButton>
#include <functional>
#include <string>

// A push button whose size fits its label in every state. A coloured look
// (set_button_look) has a padding and a border of its own in the enabled
// state, which the toolkit's disabled look lacks; QPushButton keeps the size
// it first computed, in whichever state that was, so a button made disabled
// would clip its label once enabled.
class StyledButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

// Label and colours of a button; an empty colour keeps the toolkit's own.
// With a background and the toolkit's text colour, that colour stays where
// it is readable on the background (a contrast of 4.5 to 1 or more); where it
// is not (a dark theme's light text on a light background), black or white
// takes its place, whichever reads better.
void set_button_look(QPushButton* button, const std::string& label, const std::string& background,
                     const std::string& text_colour);

// Runs a button handler; a failure that escapes it goes to standard error and
// the window carries on.
void run_handler(const char* name, const std::function<void()>& handler);
