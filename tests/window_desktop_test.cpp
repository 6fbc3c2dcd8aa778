// The window on a user's desktop: labels readable in light and dark themes
// and never clipped in any style or font size, keys that move through the
// window as it reads (Tab typed in the pane), names for a screen reader, and
// Qt's own texts in the user's language.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLayout>
#include <QLocale>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QToolButton>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTranslator>
#include <cmath>
#include <memory>

#include "support/gui_helpers.h"
#include "support/tool_test.h"
#include "ui/pane/log_pane.h"
#include "ui/pane/pane_text.h"
#include "ui/ui.h"

namespace {

double luminance(const QColor& colour) {
  auto linear = [](double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The drawn pixel that stands out most from the button's background: the
// core of the label's strokes.
QColor label_colour(QPushButton* button, const QColor& background) {
  QImage image = button->grab().toImage();
  QColor best = background;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      QColor pixel = image.pixelColor(x, y);
      if (contrast(pixel, background) > contrast(best, background)) best = pixel;
    }
  }
  return best;
}

// The application's look for one test: palette, style and font come back after it.
class LookScope {
 public:
  LookScope() : palette_(QApplication::palette()), font_(QApplication::font()), style_(QApplication::style()->name()) {}
  ~LookScope() {
    QApplication::setPalette(palette_);
    QApplication::setFont(font_);
    QApplication::setStyle(QStyleFactory::create(style_));
  }
  LookScope(const LookScope&) = delete;
  LookScope& operator=(const LookScope&) = delete;

 private:
  QPalette palette_;
  QFont font_;
  QString style_;
};

class WindowOnTheDesktop : public ToolTest {};

const char* const COLOURED[] = {"startMiningButton", "stopMiningButton", "getInfoButton", "tailButton"};
const char* const BUTTONS[] = {"createWalletButton", "loadWalletButton", "startMiningButton",
                               "stopMiningButton",   "getInfoButton",    "tailButton"};

}  // namespace

// A dark theme gives light button text: on "Start Mining"'s bright green it
// would be unreadable, so the label turns black there; a theme whose text
// reads well keeps its own colour. Every coloured button reads at 4.5 to 1.
TEST_F(WindowOnTheDesktop, ButtonLabelsReadOnTheirBackgroundsInEveryTheme) {
  struct Theme {
    const char* what;
    QColor button_text;
  };
  for (const Theme& theme : {Theme{"light", QColor("#000080")}, Theme{"dark", QColor("#eeeeec")}}) {
    SCOPED_TRACE(theme.what);
    LookScope look;
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::ButtonText, theme.button_text);
    QApplication::setPalette(palette);
    OpenWindow window;
    for (const char* name : COLOURED) {
      SCOPED_TRACE(name);
      auto* button = window.find<QPushButton>(name);
      button->setEnabled(true);
      QColor background = colour_inside(button);
      EXPECT_GE(contrast(label_colour(button, background), background), 4.5);
    }
    auto* start = window.find<QPushButton>("startMiningButton");
    QColor text = label_colour(start, colour_inside(start));
    if (std::string(theme.what) == "light") {
      EXPECT_EQ(text.name().toStdString(), theme.button_text.name().toStdString())
          << "the toolkit's colour is kept where it reads";
    } else {
      EXPECT_EQ(text.name().toStdString(), "#000000");
    }
  }
}

// Each label fits inside its button, enabled and disabled, in the styles Qt
// ships and at the font sizes of scales 1, 1.5 and 2.
TEST_F(WindowOnTheDesktop, NoButtonLabelIsClipped) {
  for (const char* style : {"Fusion", "Windows"}) {
    for (double scale : {1.0, 1.5, 2.0}) {
      SCOPED_TRACE(std::string(style) + " at " + std::to_string(scale));
      LookScope look;
      QApplication::setStyle(QStyleFactory::create(style));
      QFont font = QApplication::font();
      font.setPointSizeF(font.pointSizeF() * scale);
      QApplication::setFont(font);
      OpenWindow window;
      window.root()->show();
      for (const char* name : BUTTONS) {
        auto* button = window.find<QPushButton>(name);
        for (bool enabled : {false, true, false}) {
          SCOPED_TRACE(std::string(name) + (enabled ? " enabled" : " disabled"));
          button->setEnabled(enabled);
          window.root()->layout()->activate();
          QStyleOptionButton option;
          option.initFrom(button);
          option.text = button->text();
          QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
          QSize label = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
          EXPECT_GE(contents.width(), label.width()) << "button " << button->width() << " wide";
          EXPECT_GE(contents.height(), label.height());
        }
      }
    }
  }
}

// Tab goes through the window as it reads: the top bar, the pane, the bottom bar.
TEST_F(WindowOnTheDesktop, TheTabOrderFollowsTheLayout) {
  OpenWindow window;
  std::vector<QWidget*> expected = {window.find<QWidget>("createWalletButton"),
                                    window.find<QWidget>("loadWalletButton"),
                                    window.find<QWidget>("startMiningButton"),
                                    window.find<QWidget>("stopMiningButton"),
                                    window.log(),
                                    window.find<QWidget>("getInfoButton"),
                                    window.find<QWidget>("tailButton")};
  std::vector<QWidget*> order;
  QWidget* widget = expected.front();
  do {
    if (std::find(expected.begin(), expected.end(), widget) != expected.end()) order.push_back(widget);
    widget = widget->nextInFocusChain();
  } while (widget != expected.front() && order.size() < expected.size());
  EXPECT_EQ(order, expected);
}

// In the pane Tab types a tab, as in any text area; Ctrl+Tab goes on to the
// bottom bar and Shift+Tab back to the top bar's last enabled button.
TEST_F(WindowOnTheDesktop, TabTypesInThePaneAndCtrlTabOrShiftTabLeaveIt) {
  OpenWindow window;
  window.root()->show();
  QApplication::setActiveWindow(window.root());
  LogPane* pane = window.log();
  pane->setFocus();
  QTest::keyClick(pane, Qt::Key_End, Qt::ControlModifier);
  QTest::keyClick(pane, Qt::Key_Tab);
  EXPECT_TRUE(pane->model().text().endsWith("\n\t")) << pane->model().text().toStdString();
  EXPECT_EQ(QApplication::focusWidget(), pane);
  QTest::keyClick(pane, Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(QApplication::focusWidget(), window.find<QWidget>("getInfoButton"));
  pane->setFocus();
  QTest::keyClick(pane, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), window.find<QWidget>("startMiningButton"));  // Stop Mining is disabled
  EXPECT_TRUE(pane->model().text().endsWith("\n\t")) << "Shift+Tab typed something";
}

TEST_F(WindowOnTheDesktop, AScreenReaderFindsAWindowAndNamedParts) {
  OpenWindow window;
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window.root());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->role(), QAccessible::Window);
  EXPECT_EQ(window.log()->accessibleName(), "Registro de actividad");
  auto* field = window.root()->findChild<QLineEdit*>("findField");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->accessibleName(), "Buscar en el registro");
  const QList<QToolButton*> clear = field->findChildren<QToolButton*>();
  ASSERT_FALSE(clear.isEmpty());
  for (QToolButton* button : clear) EXPECT_EQ(button->accessibleName(), "Borrar la búsqueda");
}

// Under a Spanish locale the dialogs' own buttons are Spanish; under other
// locales Qt's texts stay as the toolkit gives them.
TEST_F(WindowOnTheDesktop, QtsOwnTextsFollowTheUsersLanguage) {
  struct Case {
    const char* locale;
    const char* ok;
    const char* cancel;
    std::vector<std::string> menu;
  };
  const std::vector<Case> cases = {
      {"es_ES", "&Aceptar", "&Cancelar",
       {"Deshacer", "Rehacer", "Cortar", "Copiar", "Pegar", "Borrar", "Seleccionar todo"}},
      {"en_US", "&OK", "&Cancel", {"Undo", "Redo", "Cut", "Copy", "Paste", "Delete", "Select All"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    QTranslator* translator = install_qt_translations(QLocale(c.locale));
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text().remove('&').toStdString(), QString(c.ok).remove('&').toStdString());
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text().remove('&').toStdString(),
              QString(c.cancel).remove('&').toStdString());
    // The pane's menu, with the stock text area's labels.
    OpenWindow window;
    LogPane* pane = window.log();
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), pane->viewport()->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(pane->viewport(), &event);
    auto* menu = pane->findChild<QMenu*>("logPaneMenu");
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> labels;
    for (QAction* action : menu->actions()) {
      if (!action->isSeparator()) labels.push_back(action->text().section('\t', 0, 0).remove('&').toStdString());
    }
    EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 7), c.menu);
    menu->close();
    if (translator != nullptr) {
      QCoreApplication::removeTranslator(translator);
      delete translator;
    }
  }
}
