// The main window, the log pane's operations and the shutdown.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTest>

#include <algorithm>
#include <functional>

#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "base/durations.h"
#include "mining/mining.h"
#include "monitor/tail.h"
#include "rpc/rpc.h"
#include "support/fake_node.h"
#include "support/gui_helpers.h"
#include "support/helpers.h"
#include "support/tool_test.h"
#include "ui/dialogs.h"
#include "ui/ui.h"
#include "wallets/wallets.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The working directory is the resource base: the logo is found there or not.
class MainWindow : public ToolTest {};
class PaneAppends : public ToolTest {};
class PostToUi : public ToolTest {};
class Dialogs : public ToolTest {};

}  // namespace

TEST_F(MainWindow, OpensAsBuilt) {
  testing::internal::CaptureStdout();
  OpenWindow window;
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(console.starts_with("⚠️ No se pudo cargar el logo: ")) << console;

  EXPECT_EQ(window.root()->windowTitle(), "KADRIM MINER TOOL");
  EXPECT_EQ(window.root()->size(), QSize(700, 460));
  EXPECT_EQ(window.text(), "KADRIM Miner Tool ready.\nConectado a nodo RPC.\n");

  struct Button {
    const char* name;
    const char* label;
    bool enabled;
    const char* background;  // nullptr: the toolkit's own
    const char* text_colour;
  };
  const std::vector<Button> buttons = {
      {"createWalletButton", "Create Wallet", true, nullptr, nullptr},
      {"loadWalletButton", "Load Wallet", true, nullptr, nullptr},
      {"startMiningButton", "Start Mining", true, "#00ff88", nullptr},
      {"stopMiningButton", "Stop Mining", false, "#8a0000", "#FFFFFF"},
      {"getInfoButton", "🔍 GET INFO — Wallet & Node Status", true, "#222222", "#e2de00"},
      {"tailButton", "START SCANNING LOGFILE", true, "#414141", "#00FFBF"},
  };
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.name);
    auto* button = window.find<QPushButton>(b.name);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QString::fromUtf8(b.label).replace("&", "&&"));  // shown as written
    EXPECT_EQ(button->isEnabled(), b.enabled);
    if (b.background && b.enabled) {
      EXPECT_EQ(colour_inside(button).name(), b.background);
    } else if (b.background) {
      EXPECT_NE(colour_inside(button).name(), b.background) << "a disabled button keeps the disabled look";
    }
    if (b.text_colour) {
      EXPECT_TRUE(button->styleSheet().contains(QString(" color: ") + b.text_colour));
    } else {
      EXPECT_FALSE(button->styleSheet().contains(" color:"));
    }
  }
  QImage pane = window.log()->grab().toImage();
  EXPECT_EQ(pane.pixelColor(pane.width() / 2, pane.height() - 8).name(), "#101010");
}

TEST_F(MainWindow, LaysOutBarsAndPaneWithTheirMargins) {
  OpenWindow window;
  auto geometry_in_root = [&](QWidget* widget) {
    return QRect(widget->mapTo(window.root(), QPoint(0, 0)), widget->size());
  };
  for (QSize size : {QSize(700, 460), QSize(1000, 700)}) {
    SCOPED_TRACE(size.width());
    window.root()->resize(size);
    // The layout places the bars and the pane as the window takes the size.
    ASSERT_TRUE(wait_until([&] { return window.root()->size() == size; }));
    QRect top = geometry_in_root(window.find<QWidget>("frame_top"));
    QRect pane = geometry_in_root(window.log());
    QRect bottom = geometry_in_root(window.find<QWidget>("frame_bottom"));
    EXPECT_EQ(top.left(), 8);
    EXPECT_EQ(top.top(), 10);
    EXPECT_EQ(top.width(), size.width() - 16);
    EXPECT_EQ(pane.left(), 10);
    EXPECT_EQ(pane.width(), size.width() - 20);
    EXPECT_EQ(pane.top(), top.bottom() + 1 + 15);
    EXPECT_EQ(bottom.top(), pane.bottom() + 1 + 10);
    EXPECT_EQ(bottom.bottom() + 1 + 5, size.height());
    EXPECT_EQ(bottom.left(), 8);

    QRect create = geometry_in_root(window.find<QPushButton>("createWalletButton"));
    QRect load = geometry_in_root(window.find<QPushButton>("loadWalletButton"));
    QRect start = geometry_in_root(window.find<QPushButton>("startMiningButton"));
    QRect stop = geometry_in_root(window.find<QPushButton>("stopMiningButton"));
    QRect tail = geometry_in_root(window.find<QPushButton>("tailButton"));
    QRect info = geometry_in_root(window.find<QPushButton>("getInfoButton"));
    EXPECT_EQ(create.left(), 12);
    EXPECT_EQ(load.left(), create.right() + 1 + 8);
    EXPECT_EQ(start.right() + 1 + 8, stop.left());
    EXPECT_EQ(stop.right() + 1, size.width() - 12);
    EXPECT_EQ(info.left(), 12);
    EXPECT_EQ(tail.right() + 1, size.width() - 12);
  }
}

TEST_F(MainWindow, LoadsTheLogoAsTheDefaultIcon) {
  fs::create_directories(work_dir() + "/adds");
  fs::copy_file(std::string(KADRIM_SOURCE_DIR) + "/resources/adds/logo.png", work_dir() + "/adds/logo.png");
  testing::internal::CaptureStdout();
  OpenWindow window;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(QApplication::windowIcon().isNull());

  std::ofstream(work_dir() + "/adds/logo.png", std::ios::trunc) << "not a png";
  testing::internal::CaptureStdout();
  OpenWindow second;
  EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("⚠️ No se pudo cargar el logo: "));
  EXPECT_EQ(second.text(), "KADRIM Miner Tool ready.\nConectado a nodo RPC.\n");
}

TEST_F(PaneAppends, AppendsAtTheEndWhateverTheUserTyped) {
  OpenWindow window;
  QTest::mouseClick(window.log()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
  window.log()->set_cursor(window.log()->store().start());
  QTest::keyClicks(window.log(), "typed ");
  append_log(window.log(), "<b>not bold</b> \x1b[31m\n");
  EXPECT_EQ(window.text(), "typed KADRIM Miner Tool ready.\nConectado a nodo RPC.\n<b>not bold</b> \x1b[31m\n");
}

TEST_F(PaneAppends, ScrollsOnlyWhenAsked) {
  OpenWindow window;
  QScrollBar* bar = window.log()->verticalScrollBar();
  for (int i = 0; i < 100; ++i) append_log_no_scroll(window.log(), "line " + std::to_string(i) + "\n");
  ASSERT_TRUE(drain_ui_queue());
  EXPECT_EQ(bar->value(), 0);
  append_log(window.log(), "last\n");
  ASSERT_TRUE(drain_ui_queue());
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_GT(bar->maximum(), 0);
}

// A line longer than the pane's limit is cut into pieces of the limit, on the
// UI thread's path and the queued one alike, never inside a character as the
// screen shows it; shorter lines are untouched. The cuts are soft: the text
// reads as it was appended.
TEST_F(PaneAppends, CutsOnlyLinesThatWouldPassTheLimit) {
  const auto a = [](long n) { return std::string(static_cast<size_t>(n), 'a'); };
  const std::string surrogate_pair = "\xF0\x9F\x98\x80";     // one character, two UTF-16 units
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // two pairs, one flag
  const std::string accented = "e\xCC\x81";                  // a letter and its combining accent
  struct Case {
    const char* what;
    std::vector<std::string> appends;
    // The sizes of the pane's pieces from the first appended to, in UTF-16 units.
    std::vector<qsizetype> pieces;
  };
  const long L = PANE_LINE_LIMIT;
  const std::vector<Case> cases = {
      {"at the limit", {a(L) + "\n"}, {L, 0}},
      {"one past it", {a(L + 1)}, {L, 1}},
      {"three lines' worth", {a(3 * L)}, {L, L, L}},
      {"continuing the pane's line", {a(L - 1), "bc\n"}, {L, 1, 0}},
      {"a full line, then more", {a(L), "b"}, {L, 1}},
      {"a surrogate pair at the cut", {a(L - 1) + surrogate_pair}, {L - 1, 2}},
      {"a flag at the cut", {a(L - 2) + flag}, {L - 2, 4}},
      {"an accent at the cut", {a(L - 1) + accented}, {L - 1, 2}},
      {"line ends reset the count", {a(L) + "\r" + a(L) + "\n" + a(L)}, {L, L, L}},
  };
  for (bool queued : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (queued ? " (queued)" : ""));
      OpenWindow window;
      const std::string before = window.text();
      const qsizetype first = window.log()->model().store().line_count() - 1;
      std::string appended;
      for (const std::string& text : c.appends) {
        appended += text;
        if (queued) std::thread([&] { append_log(window.log(), text); }).join();
        else append_log(window.log(), text);
      }
      const std::string shown = QString::fromStdString(appended).replace("\r", "\n").toStdString();
      ASSERT_TRUE(wait_until([&] { return window.text().size() >= before.size() + shown.size(); }));
      EXPECT_EQ(window.text().substr(before.size()), shown);
      std::vector<qsizetype> pieces;
      for (qsizetype i = first; i < window.log()->model().store().line_count(); ++i) pieces.push_back(window.log()->store().line(i).size());
      EXPECT_EQ(pieces, c.pieces);
    }
  }
}

TEST_F(PostToUi, RunsPiecesOnceInOrderPerThreadAndNeverInsideThePostingCall) {
  OpenWindow window;
  bool ran = false;
  post_to_ui([&] { ran = true; });
  EXPECT_FALSE(ran);
  constexpr int THREADS = 4, LINES = 500;
  std::vector<std::thread> threads;
  std::atomic<int> generic_runs{0};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < LINES; ++i) {
        if (i % 2) append_log(window.log(), "t" + std::to_string(t) + "-" + std::to_string(i) + "\n");
        else append_log_no_scroll(window.log(), "t" + std::to_string(t) + "-" + std::to_string(i) + "\n");
        if (i % 100 == 0) post_to_ui([&] { ++generic_runs; });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(wait_until([&] { return generic_runs == THREADS * LINES / 100; }));
  // The appends after each thread's last counted piece.
  ASSERT_TRUE(drain_ui_queue());
  EXPECT_TRUE(ran);
  std::string text = window.text();
  for (int t = 0; t < THREADS; ++t) {
    size_t position = 0;
    for (int i = 0; i < LINES; ++i) {
      std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + "\n";
      size_t found = text.find(line, position);
      ASSERT_NE(found, std::string::npos) << line;
      position = found + line.size();
    }
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + THREADS * LINES);
}

TEST_F(PostToUi, ServesPiecesWhileAModalDialogWaits) {
  OpenWindow window;
  std::string seen_while_open;
  QTimer::singleShot(0, [&] {
    std::thread([&] { append_log(window.log(), "from a worker\n"); }).join();
  });
  QTimer::singleShot(200, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    seen_while_open = window.text();
    if (box) box->button(QMessageBox::Ok)->click();
  });
  show_information("Título", "<b>texto</b>");
  EXPECT_NE(seen_while_open.find("from a worker\n"), std::string::npos);
}

TEST_F(PostToUi, WorkerDialogsAreShownByTheUiThreadAndTheWorkerWaits) {
  OpenWindow window;
  queue_dialog_answer();
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    show_error("Error RPC", "Error HTTP 500: Internal Server Error");
    returned = true;
  });
  ASSERT_TRUE(wait_until([&] { return returned.load(); }));
  worker.join();
  auto dialogs = take_answered_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Error RPC");
}

// A dialog shows at most DIALOG_TEXT_LIMIT characters of its text (and
// DIALOG_TITLE_LIMIT of its title), cut where a character and its grapheme
// cluster end, then "…"; shorter texts are shown as they are.
TEST_F(Dialogs, ShowLongTextsCutAtACharacterWithAnEllipsis) {
  const std::string a3999(3999, 'a');
  struct Case {
    const char* what;
    std::string title, text;
    std::string shown_title, shown_text;
  };
  auto repeated = [](const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
  };
  const std::vector<Case> cases = {
      {"short text, unchanged", "Error RPC", "Error HTTP 500: ñandú 🎉", "Error RPC", "Error HTTP 500: ñandú 🎉"},
      {"text of exactly the limit, unchanged", "Error", std::string(4000, 'a'), "Error", std::string(4000, 'a')},
      {"20 MB of ASCII", "Error", std::string(20u << 20, 'x'), "Error", std::string(4000, 'x') + "…"},
      {"multi-byte letters", "Error", repeated("ñ", 5000), "Error", repeated("ñ", 4000) + "…"},
      {"an emoji with its skin tone across the cut", "Error", a3999 + "👍🏽" + "bbb", "Error", a3999 + "…"},
      {"an emoji family joined across the cut", "Error", a3999.substr(1) + "👨‍👩‍👧" + "bbb", "Error",
       a3999.substr(1) + "…"},
      {"a letter with its accent across the cut", "Error", a3999 + "e\u0301" + "bbb", "Error", a3999 + "…"},
      {"long title", std::string(300, 'T'), "texto", std::string(200, 'T') + "…", "texto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queue_dialog_answer();
    show_error(c.title, c.text);
    auto dialogs = take_answered_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, c.shown_title);
    EXPECT_TRUE(dialogs[0].text == c.shown_text) << dialogs[0].text.size() << " bytes";
  }
}

// A message box opened on a node's 20 MB message shows the bounded text.
TEST_F(Dialogs, AMessageBoxShowsTheBoundedText) {
  QString shown;
  QTimer dismiss;
  when_message_box_shows(dismiss, [&](QMessageBox* box) {
    shown = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  dismiss.start();
  show_error("Error RPC", "Error RPC: " + std::string(20u << 20, 'x') + " (Código: -1)");
  EXPECT_EQ(shown, "Error RPC: " + QString(4000 - 11, u'x') + u'…');
}

TEST_F(PostToUi, AFailingPieceGoesToStandardErrorAndTheRestRun) {
  OpenWindow window;
  testing::internal::CaptureStderr();
  post_to_ui([] { throw std::runtime_error("pieza rota"); });
  append_log(window.log(), "after\n");  // on the UI thread: at once
  post_to_ui([&] { append_log(window.log(), "queued after\n"); });
  ASSERT_TRUE(wait_until([&] { return window.text().ends_with("queued after\n"); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("pieza rota"), std::string::npos);
}

// The stamped append makes its text on the UI thread when its turn comes, in
// order with the other appends; a failure to make it drops that piece only.
TEST_F(PostToUi, AStampedAppendMakesItsTextWhenItsTurnComes) {
  OpenWindow window;
  const std::string before = window.text();
  int made = 0;  // UI thread only
  std::thread worker([&] {
    append_log(window.log(), "first\n");
    post_append_log(window.log(), [&] {
      EXPECT_TRUE(on_ui_thread());
      ++made;
      return std::string("second\n");
    });
    post_append_log(window.log(), []() -> std::string { throw std::runtime_error("sin hora"); });
    append_log_no_scroll(window.log(), "third\n");
  });
  worker.join();
  post_append_log(window.log(), [] { return std::string("fourth\n"); });
  EXPECT_EQ(made, 0);  // queued, also from the UI thread
  EXPECT_EQ(window.text(), before);
  ASSERT_TRUE(wait_until([&] { return window.text().ends_with("fourth\n"); }));
  EXPECT_EQ(window.text(), before + "first\nsecond\nthird\nfourth\n");
  EXPECT_EQ(made, 1);
}

class Shutdown : public ToolTest {
 protected:
  void SetUp() override {
    shorten_durations();
    set_rpc_credentials("u", "p");
  }

  std::string close_window(OpenWindow& window) {
    testing::internal::CaptureStdout();
    window.root()->close();
    EXPECT_TRUE(wait_until([&] { return window.destroyed(); }));
    return testing::internal::GetCapturedStdout();
  }
};

// Only a success status with the reply's result means the node took the
// request; the window closes whatever the answer.
TEST_F(Shutdown, TheLineSaysWhetherTheNodeTookTheStopRequest) {
  const std::string refused = "   ⚠️ El nodo rechazó la señal de parada: ";
  const std::string sent = "   ✅ Señal de parada enviada al nodo.\n";
  struct Case {
    int status;
    std::string body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {200, R"({"result": "stopping", "error": null, "id": "shutdown"})", sent},
      {200, R"({"jsonrpc": "2.0", "result": null, "id": "shutdown"})", sent},
      // A node still loading refuses inside a 200; its own words are escaped.
      {200, R"({"jsonrpc": "2.0", "error": {"code": -28, "message": "Loading block index..."}, "id": "shutdown"})",
       refused + "Error RPC: Loading block index... (Código: -28)\n"},
      {200, R"({"result": null, "error": {"code": -1, "message": "no\u001b[2Jpara"}})",
       refused + "Error RPC: no\\x1b[2Jpara (Código: -1)\n"},
      {200, "<html>stopping</html>", refused + "Respuesta del nodo no es JSON válido: "},
      {200, "", refused + "Respuesta del nodo no es JSON válido: "},
      {204, "", refused + "Respuesta del nodo no es JSON válido: "},
      {200, "{}", refused + "Respuesta del nodo sin \"result\".\n"},
      {200, R"({"result": 1, "error": "busy"})", refused + "Respuesta del nodo con un \"error\" que no es un objeto: \"busy\"\n"},
      {401, "{}", refused + "HTTP 401 Unauthorized\n"},
      {500, R"({"result": "stopping"})", refused + "HTTP 500 Internal Server Error\n"},
      {418, "{}", refused + "HTTP 418\n"},
      {302, R"({"result": "stopping"})", refused + "HTTP 302 Found\n"},
  };
  for (const auto& [status, body, line] : cases) {
    SCOPED_TRACE(std::to_string(status) + " " + body);
    FakeNode node;
    node.status("stop", status, body);
    OpenWindow window;
    const std::string out = close_window(window);
    const std::string start = "\n🛑 Iniciando secuencia de apagado limpia...\n" + line;
    const std::string end = "   ✅ Cerrando aplicación.\n";
    // A reader's own message follows what was wrong with the reply.
    EXPECT_TRUE(out.starts_with(start) && out.ends_with(end)) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
    EXPECT_EQ(node.methods(), std::vector<std::string>{"stop"});
  }
}

// A terminal that stops reading (Ctrl+S, a pager that waits) holds nothing
// back: the close goes on, the node gets its stop, and the lines come once the
// terminal reads again.
TEST_F(Shutdown, ATerminalThatStopsReadingHoldsNeitherTheCloseNorTheStop) {
  FakeNode node;
  node.answer("stop", "stopping");
  OpenWindow window;
  bool closed = false;
  std::vector<std::string> methods;
  std::string out;
  {
    StoppedTerminal terminal;
    window.root()->close();
    closed = wait_until([&] { return window.destroyed(); });
    methods = node.methods();
    out = terminal.read_until("   ✅ Cerrando aplicación.\n");
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(methods, std::vector<std::string>{"stop"});
  EXPECT_EQ(out, "\n🛑 Iniciando secuencia de apagado limpia...\n   ✅ Señal de parada enviada al nodo.\n"
                 "   ✅ Cerrando aplicación.\n");
}

TEST_F(Shutdown, NodeGoneOrSilentStillCloses) {
  std::string url;
  {
    FakeNode gone;
    url = gone.url();
  }
  set_rpc_url(url);
  OpenWindow window;
  std::string out = close_window(window);
  EXPECT_NE(out.find("   ⚠️ No se pudo contactar al nodo para detenerlo: "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("   ✅ Cerrando aplicación.\n"));

  FakeNode silent;
  silent.on("stop", [](const FakeRequest&) { return FakeReply{200, "{}", 1500ms}; });
  set_duration(Pause::stop_request, 300ms);
  OpenWindow second;
  clear_requested_waits();
  out = close_window(second);
  // The request ends at its own limit, not the call limit nor the node's answer.
  EXPECT_EQ(requested_waits(), (std::vector<RequestedWait>{{Pause::stop_request, WaitKind::limit, 300ms}}));
  EXPECT_NE(out.find("   ⚠️ No se pudo contactar al nodo para detenerlo: "), std::string::npos) << out;
  EXPECT_NE(out.find("timed out"), std::string::npos) << out;
}

// The close ends a mining run through its flag alone: no stop line, and the
// worker, in its wait, never asks the node again once the wait is over.
TEST_F(Shutdown, ClearsTheMiningFlagWithoutWritingToThePane) {
  FakeNode node;
  node.answer("stop", "stopping");
  node.answer("getnewaddress", "tb1qcierre");
  node.answer("generatetoaddress", ojson::array());
  set_active_gui_wallet("minero");
  hold_pause(Pause::mining_round);
  OpenWindow window;
  QTest::mouseClick(window.find<QPushButton>("startMiningButton"), Qt::LeftButton);
  ASSERT_TRUE(mining_active());
  ASSERT_TRUE(wait_for_held(Pause::mining_round));
  ASSERT_TRUE(drain_ui_queue());
  const std::string before = window.text();
  ASSERT_TRUE(before.ends_with("🔄 Sin bloque encontrado/turno PoF. Esperando...\n")) << before;
  int changes = 0;
  QObject::connect(window.log(), &LogPane::text_changed, [&changes] { ++changes; });

  close_window(window);
  EXPECT_FALSE(mining_active());
  EXPECT_EQ(changes, 0) << "the close wrote to the pane";
  release_pause(Pause::mining_round);
  ASSERT_TRUE(wait_until([] { return held_waits(Pause::mining_round) == 0; }));
  // Nothing marks the worker's end (its pane is gone): a worker that wrongly
  // asked the node again gets the time to do it.
  pump_events(50ms);
  EXPECT_EQ(node.methods(), (std::vector<std::string>{"getnewaddress", "generatetoaddress", "stop"}));
  EXPECT_EQ(requested_pauses(), std::vector<Pause>{Pause::mining_round});
}

// An ending signal with dialogs open (nested, or shown for the mining
// worker): each closes as if cancelled, nothing it would have led to
// happens, and the window closes as its close request does.
TEST_F(MainWindow, AnEndingSignalClosesTheOpenDialogsThenTheWindow) {
  const ojson one_wallet = {{"wallets", ojson::array({{{"name", "w1"}}})}};
  struct Case {
    const char* what;
    const char* button;
    std::function<void(FakeNode&)> prepare;
    std::vector<std::string> open;  // the dialogs up at the signal, by class, sorted
    std::vector<std::string> methods;
  };
  const std::vector<Case> cases = {
      {"prompt", "createWalletButton", [](FakeNode&) {}, {"QInputDialog"}, {"stop"}},
      {"message box", "loadWalletButton",
       [](FakeNode& node) { node.answer("listwalletdir", {{"wallets", ojson::array()}}); }, {"QMessageBox"},
       {"listwalletdir", "stop"}},
      {"chooser", "loadWalletButton", [&](FakeNode& node) { node.answer("listwalletdir", one_wallet); },
       {"QDialog"}, {"listwalletdir", "stop"}},
      // The chooser's button with nothing selected puts a warning over it.
      {"message box over the chooser", "loadWalletButton",
       [&](FakeNode& node) { node.answer("listwalletdir", one_wallet); }, {"QDialog", "QMessageBox"},
       {"listwalletdir", "stop"}},
      {"the mining worker's message box", "startMiningButton",
       [](FakeNode& node) {
         set_active_gui_wallet("w1");
         node.status("getnewaddress", 500);
       },
       {"QMessageBox"}, {"getnewaddress", "stop"}},
  };
  auto open_dialogs = [] {
    std::vector<std::string> open;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (qobject_cast<QDialog*>(window) != nullptr && window->isVisible())
        open.push_back(window->metaObject()->className());
    }
    std::sort(open.begin(), open.end());
    return open;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNode node;
    node.answer("stop", "stopping");
    c.prepare(node);
    OpenWindow window;
    bool signalled = false;
    bool selection_clicked = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      std::vector<std::string> open = open_dialogs();
      if (c.open.size() == 2 && open == std::vector<std::string>{"QDialog"} && !selection_clicked) {
        selection_clicked = true;
        QWidget* chooser = QApplication::activeModalWidget();
        chooser->findChild<QListWidget*>()->clearSelection();
        auto* load = chooser->findChild<QPushButton*>("loadSelectedWalletButton");
        QTimer::singleShot(0, load, [load] { load->click(); });
        return;
      }
      if (open != c.open) return;
      watch.stop();
      signalled = true;
      close_on_end_signal();
    });
    watch.start(10);
    QTest::mouseClick(window.find<QPushButton>(c.button), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return window.destroyed(); })) << "open: " << open_dialogs().size();
    EXPECT_TRUE(signalled);
    EXPECT_TRUE(open_dialogs().empty());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(node.methods(), c.methods);
    clear_mining_active();
    clear_dialog_answers();
    set_active_gui_wallet(std::nullopt);
  }
}

// Closing the window while workers are busy, and driving the controls hard

const std::string WALLET = "minero";
const std::string STOP_LINE = "⛔ Minado detenido.\n";

class ShutdownFaults : public ToolTest {
 protected:
  void SetUp() override {
    shorten_durations();
    set_active_gui_wallet(WALLET);
    fs::create_directories(home.path() + "/.verivore/testnet3");
    node.answer("getnewaddress", "tb1qaddr");
    node.answer("stop", "stopping");
    // The server's own threads all exist once it has served a request, so
    // the thread count taken after this counts only the workers.
    httplib::Client("127.0.0.1", node.port()).Get("/");
  }
  std::string log_path() const { return home.path() + "/.verivore/testnet3/debug.log"; }
  // Closes through the window's close request; it must end in the window's destruction.
  void close_window(OpenWindow& window) {
    testing::internal::CaptureStdout();
    window.root()->close();
    EXPECT_TRUE(wait_until([&] { return window.destroyed(); }));
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(console.ends_with("   ✅ Cerrando aplicación.\n")) << console;
  }
  // Every worker started since `baseline` was taken has ended.
  // Qt and the sanitizer runtimes may start a few helper threads of their own
  // meanwhile; a hundred workers left behind would be far more than these.
  void expect_workers_ended(int baseline) {
    constexpr int RUNTIME_THREADS = 4;
    // A loaded sanitizer build may need a while to finish a hundred workers.
    EXPECT_TRUE(wait_until([&] { return thread_count() <= baseline + RUNTIME_THREADS; }))
        << thread_count() << " > " << baseline << ": " << thread_names();
  }

  FakeNode node;
};

// After the window is gone the worker still appends to its pane: the UI queue
// must drop those pieces instead of touching a pane that no longer exists.
TEST_F(ShutdownFaults, ClosingDuringAMiningCallEndsTheWindowAndThenTheWorker) {
  std::atomic<int> arrived{0};
  node.on("generatetoaddress", [&](const FakeRequest&) {
    ++arrived;
    return FakeReply{200, R"({"result": [], "error": null})", 300ms};
  });
  OpenWindow window;
  const int baseline = thread_count();
  QTest::mouseClick(window.find<QPushButton>("startMiningButton"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return arrived >= 1; }));
  close_window(window);
  EXPECT_FALSE(mining_active());
  expect_workers_ended(baseline);
  EXPECT_EQ(arrived, 1);
}

// The mining worker waits on an error dialog when the close request comes:
// the window goes, the dialog is still answered, and the worker then ends.
// After the window is gone the worker still appends to its pane: the UI queue
// must drop those pieces instead of touching a pane that no longer exists.
TEST_F(ShutdownFaults, ClosingWhileTheWorkerWaitsOnItsDialog) {
  node.status("generatetoaddress", 500);
  auto window = std::make_unique<OpenWindow>();
  const int baseline = thread_count();
  QTimer timer;
  timer.setInterval(5);
  QElapsedTimer since_close;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    if (!since_close.isValid()) {
      since_close.start();
      window->root()->close();
      return;
    }
    if (!window->destroyed() && since_close.elapsed() < 300) return;
    timer.stop();
    box->button(QMessageBox::Ok)->click();
  });
  timer.start();
  testing::internal::CaptureStdout();
  QTest::mouseClick(window->find<QPushButton>("startMiningButton"), Qt::LeftButton);
  EXPECT_TRUE(wait_until([&] { return window->destroyed() && !timer.isActive(); }));
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(console.ends_with("   ✅ Cerrando aplicación.\n")) << console;
  EXPECT_FALSE(mining_active());
  expect_workers_ended(baseline);
  const auto methods = node.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "generatetoaddress"), 1);
}

// The follower goes on after the window is closed (the close does not stop
// it); what it reads for the closed window is dropped, and a later stop ends it.
TEST_F(ShutdownFaults, ClosingWhileTheFollowerReadsABusyLog) {
  append_bytes(log_path(), "earlier\n");
  auto window = std::make_unique<OpenWindow>();
  std::atomic<bool> writing{true};
  QTest::mouseClick(window->find<QPushButton>("tailButton"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return descriptors_on(log_path()) == 1; }));
  std::thread writer([&, path = log_path()] {
    for (int i = 0; writing; ++i) {
      append_bytes(path, "línea " + std::to_string(i) + "\n");
      std::this_thread::sleep_for(200us);
    }
  });
  ASSERT_TRUE(wait_until([&] { return window->text().find("línea ") != std::string::npos; }));
  close_window(*window);
  // Two more polls that found nothing: the follower has read on and posted for
  // the closed window in between, and what it posted has been served.
  const int polls = times_requested(Pause::tail_poll);
  ASSERT_TRUE(wait_until([&] { return times_requested(Pause::tail_poll) >= polls + 2; }));
  ASSERT_TRUE(drain_ui_queue());
  writing = false;
  writer.join();
  EXPECT_TRUE(tailing_active());

  window = std::make_unique<OpenWindow>();
  QTest::mouseClick(window->find<QPushButton>("tailButton"), Qt::LeftButton);
  EXPECT_FALSE(tailing_active());
  EXPECT_TRUE(wait_until([&] { return descriptors_on(log_path()) == 0; }));
}

// A hundred quick Start/Stop rounds of both workers: no crash, no hang, the
// controls end stopped, every worker ends and no log descriptor stays open.
TEST_F(ShutdownFaults, StartingAndStoppingAHundredTimesQuickly) {
  set_duration(Pause::tail_stop_check, 1ms);
  node.answer("generatetoaddress", ojson::array());
  append_bytes(log_path(), "earlier\n");
  {
    OpenWindow window;
    const int baseline = thread_count();
    auto* start = window.find<QPushButton>("startMiningButton");
    auto* stop = window.find<QPushButton>("stopMiningButton");
    auto* tail = window.find<QPushButton>("tailButton");
    for (int round = 0; round < 100; ++round) {
      QTest::mouseClick(start, Qt::LeftButton);
      QTest::mouseClick(tail, Qt::LeftButton);
      if (round % 10 == 0) append_bytes(log_path(), "round " + std::to_string(round) + "\n");
      QTest::mouseClick(stop, Qt::LeftButton);
      QTest::mouseClick(tail, Qt::LeftButton);
    }
    EXPECT_FALSE(mining_active());
    EXPECT_FALSE(tailing_active());
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_EQ(tail->text().toStdString(), "START SCANNING LOGFILE");
    expect_workers_ended(baseline);
    EXPECT_TRUE(wait_until([&] { return descriptors_on(log_path()) == 0; }));
    ASSERT_TRUE(drain_ui_queue());
    const std::string text = window.text();
    EXPECT_EQ(count_of(text, "🚀 Minado PoF iniciado para wallet: minero...\n"), 100);
    EXPECT_EQ(count_of(text, STOP_LINE), 100);
    EXPECT_EQ(count_of(text, TAIL_START), 100);
    EXPECT_EQ(count_of(text, TAIL_STOP), 100);
    close_window(window);
  }
}
