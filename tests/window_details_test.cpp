// Window details: disabled buttons look disabled, the chooser loads only
// through its button, a close request during a modal dialog is kept, and the
// window opens when its resource base has gone.
#include <gtest/gtest.h>

#include <QDialog>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/durations.h"
#include "support/fake_node.h"
#include "support/gui_helpers.h"
#include "support/helpers.h"
#include "support/tool_test.h"
#include "ui/dialogs.h"
#include "wallets/wallets.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Dismisses each modal message box that shows, after running before(box).
class BoxDismisser {
 public:
  explicit BoxDismisser(std::function<void(QMessageBox*)> before) : before_(std::move(before)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // Boxes shown one after another may share an address: mark each one.
      if (box == nullptr || !box->isVisible() || box->property("seen").toBool()) return;
      box->setProperty("seen", true);
      before_(box);
      box->button(QMessageBox::Ok)->click();
    });
    timer_.start(5);
  }

 private:
  std::function<void(QMessageBox*)> before_;
  QTimer timer_;
};

class WindowDetails : public ToolTest {
 protected:
  void SetUp() override {
    shorten_durations();
    set_rpc_credentials("u", "p");
  }
};

}  // namespace

TEST_F(WindowDetails, ColouredButtonsShowTheirColoursOnlyWhileEnabled) {
  OpenWindow window;
  auto* plain = window.find<QPushButton>("createWalletButton");
  plain->setEnabled(false);
  const QColor disabled_look = colour_inside(plain);
  struct Button {
    const char* name;
    const char* background;
  };
  const std::vector<Button> buttons = {
      {"startMiningButton", "#00ff88"},
      {"stopMiningButton", "#8a0000"},
      {"getInfoButton", "#222222"},
      {"tailButton", "#414141"},
  };
  for (const Button& b : buttons) {
    SCOPED_TRACE(b.name);
    auto* button = window.find<QPushButton>(b.name);
    button->setEnabled(true);
    EXPECT_EQ(colour_inside(button).name(), b.background);
    button->setEnabled(false);
    EXPECT_EQ(colour_inside(button).name(), disabled_look.name());
    button->setEnabled(true);
    EXPECT_EQ(colour_inside(button).name(), b.background);
  }
}

TEST_F(WindowDetails, EnterInTheChooserLoadsNothing) {
  FakeNode node;
  node.answer("listwalletdir", ojson::parse(R"({"wallets": [{"name": "minero"}, {"name": "otra"}]})"));
  node.answer("listwallets", ojson::array());
  OpenWindow window;
  const std::vector<std::string> targets = {"walletChooser", "walletList", "loadSelectedWalletButton"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    // Answers for the dialogs of a load that must not start, so a fault shows
    // as a failure rather than a wait.
    for (int i = 0; i < 3; ++i) queue_dialog_answer();
    bool checked = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* open = window.find<QDialog>("walletChooser");
      if (open == nullptr || !open->isVisible()) return;
      timer.stop();
      auto* button = open->findChild<QPushButton*>("loadSelectedWalletButton");
      EXPECT_FALSE(button->isDefault());
      EXPECT_FALSE(button->autoDefault());
      QWidget* receiver = target == "walletChooser" ? static_cast<QWidget*>(open)
                                                      : open->findChild<QWidget*>(QString::fromStdString(target));
      receiver->setFocus();
      QTest::keyClick(receiver, Qt::Key_Return);
      QTest::keyClick(receiver, Qt::Key_Enter);
      // What the keys led to, posted or queued, has run.
      EXPECT_TRUE(drain_ui_queue());
      EXPECT_TRUE(open->isVisible()) << "Enter closed the chooser";
      checked = true;
      open->close();
    });
    timer.start(5);
    QTest::mouseClick(window.find<QPushButton>("loadWalletButton"), Qt::LeftButton);
    EXPECT_TRUE(checked);
    EXPECT_EQ(node.methods().back(), "listwalletdir") << "a load was started";
    EXPECT_FALSE(ACTIVE_GUI_WALLET().has_value());
    EXPECT_TRUE(take_answered_dialogs().empty());
    clear_dialog_answers();
  }
  EXPECT_EQ(node.methods().size(), targets.size());
}

// The close request (the window's close, as the window manager or a signal
// asks for it) while modal dialogs are up runs once the last one is
// dismissed, without asking again.
TEST_F(WindowDetails, CloseRequestDuringModalDialogsRunsWhenTheyAreDismissed) {
  for (int dialogs_in_a_row : {1, 2}) {
    SCOPED_TRACE(dialogs_in_a_row);
    FakeNode node;
    node.answer("stop", "stopping");
    OpenWindow window;
    int shown = 0;
    BoxDismisser dismisser([&](QMessageBox*) {
      if (++shown == 1) window.root()->close();
      // What the close request posted or queued has run.
      EXPECT_TRUE(drain_ui_queue());
      EXPECT_FALSE(window.destroyed()) << "closed under an open dialog";
      EXPECT_TRUE(node.methods().empty());
    });
    testing::internal::CaptureStdout();
    QTimer::singleShot(0, [&] {
      for (int i = 0; i < dialogs_in_a_row; ++i) show_information("Uno", "tras otro");
    });
    bool closed = wait_until([&] { return window.destroyed(); }, 60s);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(closed);
    EXPECT_EQ(shown, dialogs_in_a_row);
    EXPECT_EQ(out, "\n🛑 Iniciando secuencia de apagado limpia...\n   ✅ Señal de parada enviada al nodo.\n"
                   "   ✅ Cerrando aplicación.\n");
    EXPECT_EQ(node.methods(), std::vector<std::string>{"stop"});
  }
}

// Message boxes and prompts are children of the main window: above it, with
// no taskbar entry of their own. One whose parent goes while it shows goes
// with it, and its caller goes on as if it had been cancelled.
TEST_F(WindowDetails, DialogsBelongToTheMainWindowAndGoWithIt) {
  for (bool parent_goes : {false, true}) {
    SCOPED_TRACE(parent_goes);
    OpenWindow window;
    auto* other = new QWidget;
    if (parent_goes) set_dialog_parent(other);
    std::vector<bool> owned;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || !dialog->isVisible() || dialog->property("seen").toBool()) return;
      dialog->setProperty("seen", true);
      owned.push_back(dialog->parentWidget() == (parent_goes ? other : window.root()));
      if (parent_goes) {
        delete other;
        other = new QWidget;
        set_dialog_parent(other);
      } else {
        dialog->reject();
      }
    });
    timer.start(5);
    show_warning("Aviso", "texto");
    EXPECT_EQ(ask_text("Nombre", "¿Cuál?"), std::nullopt);
    EXPECT_EQ(owned, (std::vector<bool>{true, true}));
    delete other;
  }
}

// The start-up builds the window while it waits for the node: prepared, the
// window is hidden, has its native window and has printed nothing; opened, it
// prints what its building had to say and is the open window.
TEST_F(WindowDetails, APreparedWindowIsSilentAndHiddenUntilItOpens) {
  ToolDirectory gone(home.path() + "/gone");
  fs::remove_all(gone.path());
  testing::internal::CaptureStdout();
  PreparedGui prepared = prepare_main_gui();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::unique_ptr<QWidget> root(prepared.gui.root);
  EXPECT_FALSE(root->isVisible());
  EXPECT_TRUE(root->testAttribute(Qt::WA_WState_Created));
  EXPECT_EQ(main_window_if_open(), nullptr);

  testing::internal::CaptureStdout();
  MainGui gui = open_main_gui(prepared);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "⚠️ No se pudo cargar el logo: directorio de trabajo no disponible: " +
                                                        std::string(std::strerror(ENOENT)) + "\n");
  EXPECT_EQ(gui.root, root.get());
  EXPECT_EQ(main_window_if_open(), root.get());
}

TEST_F(WindowDetails, WindowOpensWithTheIconWarningWhenTheWorkingDirectoryIsGone) {
  {
    ToolDirectory gone(home.path() + "/gone");
    fs::remove_all(gone.path());
    testing::internal::CaptureStdout();
    MainGui gui = main_gui();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "⚠️ No se pudo cargar el logo: directorio de trabajo no disponible: " +
                       std::string(std::strerror(ENOENT)) + "\n");
    EXPECT_EQ(gui.root->findChildren<QPushButton*>().size(), 6);
    EXPECT_EQ(gui.log->model().text().toStdString(), "KADRIM Miner Tool ready.\nConectado a nodo RPC.\n");
    delete gui.root;
  }
}
