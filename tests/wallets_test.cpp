// The wallet commands: Create Wallet, Load Wallet with its chooser, and the
// active wallet, driven through the real window against an in-process node.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/durations.h"
#include "rpc/rpc.h"
#include "support/fake_node.h"
#include "support/gui_helpers.h"
#include "support/helpers.h"
#include "support/raw_server.h"
#include "support/tool_test.h"
#include "ui/dialogs.h"
#include "ui/ui.h"
#include "wallets/wallets.h"

using namespace std::chrono_literals;

namespace {

// The answer of "listwalletdir" for these names.
ojson disk(const std::vector<std::string>& names) {
  ojson wallets = ojson::array();
  // The doubled braces build an object with one member, so disk({"a"}) gives
  // {"wallets":[{"name":"a"}]}. Starting from ojson::array() keeps disk({}) an empty array rather
  // than null.
  for (const auto& name : names) wallets.push_back({{"name", name}});
  return {{"wallets", wallets}};
}

// One request cut down to what the tables compare. The defaulted operator== lets EXPECT_EQ compare
// whole vectors of them, so a missing call, an extra call or a changed order fails the test.
struct Sent {
  std::string method;
  std::string path;
  ojson params;
  bool operator==(const Sent&) const = default;
};

// GoogleTest finds this operator through the namespace of Sent and uses it when a comparison
// fails; without it the message would show raw bytes instead of the calls.
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  return out << sent.method << " " << sent.path << " " << sent.params.dump();
}

// The 1 s pause comes after a create or load call that did not fail, that
// is, before the address is asked for.
std::vector<Pause> pauses_for(const std::vector<Sent>& sent) {
  // Works from the expected calls, not from what the node received. A list ending in createwallet
  // gives no pause; one that goes on to getnewaddress gives exactly one, even if the address call
  // itself fails.
  const bool address_asked =
      std::any_of(sent.begin(), sent.end(), [](const Sent& one) { return one.method == "getnewaddress"; });
  return address_asked ? std::vector<Pause>{Pause::after_wallet_call} : std::vector<Pause>{};
}

// Reduces the node's record to the three compared parts, keeping its order. The raw body is left
// out; tests that care about its exact bytes read node.requests() themselves.
std::vector<Sent> sent_by(const FakeNode& node) {
  std::vector<Sent> sent;
  for (const auto& request : node.requests()) sent.push_back({request.method, request.path, request.params});
  return sent;
}

// The params expected for a call without arguments: an empty array, which does not compare equal
// to null.
const ojson NONE = ojson::array();

// A node that is already serving: stopping one whose server thread has not
// started yet would leave that thread running. FakeNode does not record the
// unrouted GET.
struct ServingNode : FakeNode {
  // The base is constructed first, so port() is known here. Get() blocks until a reply arrives,
  // and its content does not matter: a reply of whatever status shows that the server thread is
  // running.
  ServingNode() { httplib::Client("127.0.0.1", port()).Get("/"); }
};

// GoogleTest builds a new fixture for each TEST_F, so the window and the timer start fresh per
// test. Rounds of a loop inside one test share them, and the active wallet too, which is why those
// loops set the active wallet again and register the chooser action anew.
class WalletCommands : public ToolTest {
 protected:
  // Shortening the waits does not hide them from the tests: requested_pauses() still reports which
  // pause a command asked for.
  void SetUp() override { shorten_durations(); }
  // If the chooser never showed, the timer would still be running with an action that refers to
  // local variables of the finished test body.
  void TearDown() override { chooser_timer.stop(); }

  // The events go straight to the button widget, and the command runs inside the click. When this
  // returns, the command has finished, including its dialogs, so the dialog answers must be queued
  // beforehand.
  void click(const char* button) { QTest::mouseClick(window.find<QPushButton>(button), Qt::LeftButton); }

  // A click as the window system delivers it, so modality applies.
  void click_through_window(const char* button) {
    // The target of the click is the native window, not the button, so the button's centre is
    // translated into the coordinates of the root widget. Qt then decides which widget, if any,
    // receives it.
    auto* target = window.find<QPushButton>(button);
    QTest::mouseClick(window.root()->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      target->mapTo(window.root(), target->rect().center()));
  }

  // Looked up afresh on each call. The tests compare the result with nullptr after a command to
  // check that the dialog is gone and not merely hidden.
  QDialog* chooser() const { return window.find<QDialog>("walletChooser"); }

  // The click on Load Wallet returns only once the chooser has closed, so what
  // the user does in the chooser is scheduled before that click.
  void when_chooser_shows(std::function<void(QDialog*)> act) {
    // Drops the action of an earlier call. Without this, a test that calls the method in a loop
    // would run the old action as well, with references to variables of a finished round.
    chooser_timer.disconnect();
    // The timer polls every 5 ms. It fires while the chooser runs its own event loop, at a moment
    // when the click that opened it has not returned yet.
    chooser_timer.setInterval(5);
    QObject::connect(&chooser_timer, &QTimer::timeout, [this, act] {
      QDialog* open = chooser();
      // The chooser may not exist yet, or may exist without being shown; in both cases the timer
      // keeps running and looks again at the next tick.
      if (open == nullptr || !open->isVisible()) return;
      // Stopped before the action, because the action may itself process events. A further tick
      // during that time would find the chooser still open and run the action a second time.
      chooser_timer.stop();
      act(open);
    });
    chooser_timer.start();
  }

  // Picks a name in the open chooser and presses its button.
  static void pick(QDialog* open, const std::string& name) {
    // Finds the row by its displayed text, so this helper suits names that the list shows
    // unchanged. Tests with cut or escaped names choose the row by its index instead.
    auto* list = open->findChild<QListWidget*>("walletList");
    EXPECT_EQ(list->accessibleName().toStdString(), "Wallets disponibles en disco") << "named for a screen reader";
    auto found = list->findItems(QString::fromStdString(name), Qt::MatchExactly);
    // ASSERT_FALSE returns from pick, not from the calling test. It also guards front(), which
    // must not be called on an empty list. The exact match respects letter case.
    ASSERT_FALSE(found.isEmpty()) << name;
    list->setCurrentItem(found.front());
    QTest::mouseClick(open->findChild<QPushButton*>("loadSelectedWalletButton"), Qt::LeftButton);
  }

  // Members are destroyed in reverse order, so the timer, whose action looks into the window, goes
  // before the window does.
  OpenWindow window;
  QTimer chooser_timer;
};

// ---------------------------------------------------------------- Create Wallet

struct CreateCase {
  const char* name;
  std::optional<std::string> typed;  // nullopt: the prompt is cancelled
  // Sets the node's answers for the row. It runs on a new node before the click, so it may replace
  // an answer that a shared setup has just given.
  std::function<void(FakeNode&)> node;
  // The complete list of calls in order. It also decides the expected pause, through pauses_for().
  std::vector<Sent> sent;
  std::vector<Shown> shown;  // after the prompt
};

// Each row gives the typed name and the node's behaviour, then the calls and dialogs that must
// follow. A row whose call list stops early checks that the command stopped there, since the
// comparison covers the whole list.
TEST_F(WalletCommands, CreateWalletFollowsEveryOutcome) {
  using K = DialogKind;
  const std::string address = "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx";
  auto created = [&](const std::string& name) {
    return Shown{K::information, "Wallet Creada",
                 "La nueva wallet '" + name + "' ha sido creada y cargada.\nTu dirección es:\n" + address};
  };
  // Shared by the rows with a null and an empty address. The wallet exists by then, so the
  // expected dialog is a warning and not the creation error.
  auto no_address = [](const std::string& name) {
    return Shown{K::warning, "Creada sin Dirección",
                 "La wallet '" + name + "' se creó, pero falló la generación de dirección."};
  };
  // The three calls of a creation that reaches the address step. The first two go to the node
  // endpoint, the last to the wallet's own. The path is written out by each row rather than
  // computed here, so the encoding is checked against a literal.
  auto creates = [](const std::string& name, const std::string& path) {
    return std::vector<Sent>{{"listwalletdir", "/", NONE},
                             {"createwallet", "/", ojson::array({name})},
                             {"getnewaddress", path, NONE}};
  };
  // A node on which everything succeeds. It answers createwallet with the name "x" whatever was
  // asked, so the rows also show that the dialog and the address path use the typed name, not the
  // answered one.
  auto usual = [address](FakeNode& node) {
    node.answer("listwalletdir", disk({"minero", "otra"}));
    node.answer("createwallet", {{"name", "x"}, {"warning", ""}});
    node.answer("getnewaddress", address);
  };
  // The two names on disk make the comparison visible: "minero" is refused after one call, while
  // "Minero", "mine" and " minero " are created. The match is therefore on the whole name, with
  // letter case and blanks counting.
  const std::vector<CreateCase> cases = {
      {"cancelled prompt", std::nullopt, usual, {}, {}},
      {"empty prompt", "", usual, {}, {}},
      {"name on disk", "minero", usual, {{"listwalletdir", "/", NONE}},
       {{K::warning, "Wallet Existente", "La wallet 'minero' ya existe en disco. Por favor, usa 'Cargar Wallet'."}}},
      {"letter case differs", "Minero", usual, creates("Minero", "/wallet/Minero"), {created("Minero")}},
      {"only contains a name on disk", "mine", usual, creates("mine", "/wallet/mine"), {created("mine")}},
      {"blanks only, untrimmed", "   ", usual, creates("   ", "/wallet/%20%20%20"), {created("   ")}},
      {"blanks around", " minero ", usual, creates(" minero ", "/wallet/%20minero%20"), {created(" minero ")}},
      {"empty listing", "nueva",
       [&](FakeNode& node) {
         // The shared setup has to come first: the line after it replaces one of its answers, and
         // in the other order the usual answer would win. The rows below follow the same pattern.
         usual(node);
         // An object without a "wallets" member counts as an empty listing, so no name is taken
         // and the creation goes on.
         node.answer("listwalletdir", ojson::object());
       },
       creates("nueva", "/wallet/nueva"), {created("nueva")}},
      // The creation failed, or may have: no address is asked for.
      {"HTTP error on createwallet", "nueva",
       [&](FakeNode& node) {
         usual(node);
         // A bad HTTP status brings two dialogs, one about the call and one about the creation.
         // The call list ends at createwallet, so no pause is expected either.
         node.status("createwallet", 500);
       },
       {{"listwalletdir", "/", NONE}, {"createwallet", "/", ojson::array({"nueva"})}},
       {{K::error, "Error RPC", "Error HTTP 500: Internal Server Error"},
        {K::error, "Error de Creación", "No se pudo crear la wallet: el nodo respondió con el estado HTTP 500"}}},
      {"HTTP 401 on createwallet", "nueva",
       [&](FakeNode& node) {
         usual(node);
         // Only the first dialog has a text of its own for 401; the second keeps the general
         // sentence with the status number put in.
         node.status("createwallet", 401);
       },
       {{"listwalletdir", "/", NONE}, {"createwallet", "/", ojson::array({"nueva"})}},
       {{K::error, "Error RPC", "Error 401: Autenticación Fallida. Revisa credenciales."},
        {K::error, "Error de Creación", "No se pudo crear la wallet: el nodo respondió con el estado HTTP 401"}}},
      // A redirection carries no answer, even with a result in its body.
      {"HTTP 302 with a result on createwallet", "nueva",
       [&](FakeNode& node) {
         usual(node);
         // The body would be a valid success if it were read. The expected error shows that the
         // status decides before the body does.
         node.status("createwallet", 302, R"({"result": {"name": "nueva"}, "error": null})");
       },
       {{"listwalletdir", "/", NONE}, {"createwallet", "/", ojson::array({"nueva"})}},
       {{K::error, "Error RPC", "Error HTTP 302: Found"},
        {K::error, "Error de Creación", "No se pudo crear la wallet: el nodo respondió con el estado HTTP 302"}}},
      // A null result is the node's own answer: the creation went through.
      {"null result of createwallet", "nueva",
       [&](FakeNode& node) {
         usual(node);
         node.answer("createwallet", nullptr);
       },
       creates("nueva", "/wallet/nueva"), {created("nueva")}},
      {"createwallet raises", "nueva",
       [&](FakeNode& node) {
         usual(node);
         // An error object from the node brings a single dialog, unlike a bad HTTP status with its
         // two. The node's message and code both appear in it, here with -4.
         node.fail("createwallet", -4, "Wallet nueva already exists.");
       },
       {{"listwalletdir", "/", NONE}, {"createwallet", "/", ojson::array({"nueva"})}},
       {{K::error, "Error de Creación",
         "No se pudo crear la wallet: Error RPC: Wallet nueva already exists. (Código: -4)"}}},
      {"address absent", "nueva",
       [&](FakeNode& node) {
         usual(node);
         // Null as an address means that none was generated, whereas null from createwallet above
         // still counts as success.
         node.answer("getnewaddress", nullptr);
       },
       creates("nueva", "/wallet/nueva"), {no_address("nueva")}},
      {"address empty", "nueva",
       [&](FakeNode& node) {
         usual(node);
         node.answer("getnewaddress", "");
       },
       creates("nueva", "/wallet/nueva"), {no_address("nueva")}},
      {"address raises", "nueva",
       [&](FakeNode& node) {
         usual(node);
         // An error object here leads to the error dialog, not to the warning used for a null or
         // empty address. The address was asked for, so the pause before it is still expected.
         node.fail("getnewaddress", -18, "Requested wallet does not exist or is not loaded");
       },
       creates("nueva", "/wallet/nueva"),
       {{K::error, "Error de Creación",
         "No se pudo crear la wallet: Error RPC: Requested wallet does not exist or is not loaded (Código: -18)"}}},
      {"path characters", "a/../../x?y#z ñ", usual, creates("a/../../x?y#z ñ", "/wallet/a%2F..%2F..%2Fx%3Fy%23z%20%C3%B1"),
       {created("a/../../x?y#z ñ")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node per row starts with an empty record, so the calls of one row cannot show up in
    // the comparison of the next.
    ServingNode node;
    c.node(node);
    // A marker value that no row types. If a creation touched the active wallet, the comparison at
    // the end of the round would show it.
    set_active_gui_wallet("previa");
    // Answers are used up in the order queued, so the prompt's comes first. A nullopt cancels it,
    // while "" confirms an empty text; the first two rows expect both to end without a call.
    queue_dialog_answer(c.typed);
    // One plain answer for each dialog expected after the prompt, queued now because those dialogs
    // open inside the click.
    for (size_t i = 0; i < c.shown.size(); ++i) queue_dialog_answer();
    // Forgets the waits asked for before the click, so the comparison below sees this round's
    // pause alone.
    clear_requested_waits();
    click("createWalletButton");
    EXPECT_EQ(requested_pauses(), pauses_for(c.sent));

    // The prompt opens in every row, so the table leaves it out and it is put in front here. The
    // row "name on disk", for example, expects two dialogs: the prompt and one warning.
    std::vector<Shown> expected = {{DialogKind::prompt, "Crear Wallet Nueva",
                                    "Introduce el nombre que deseas para la nueva wallet:"}};
    expected.insert(expected.end(), c.shown.begin(), c.shown.end());
    EXPECT_EQ(shown_dialogs(), expected);
    EXPECT_EQ(sent_by(node), c.sent);
    // Creating never changes the active wallet.
    EXPECT_EQ(ACTIVE_GUI_WALLET(), "previa");
    clear_dialog_answers();
  }
}

// Compares the raw request, since a parsed body would look the same whether or not the name had
// been escaped.
TEST_F(WalletCommands, CreateWalletSendsNonAsciiNamesEscapedInTheBody) {
  ServingNode node;
  node.answer("listwalletdir", disk({}));
  node.answer("createwallet", {{"name", "ñandú 😀"}, {"warning", ""}});
  node.answer("getnewaddress", "tb1qabc");
  // The first answer is the typed name, the second closes the dialog that reports the new wallet.
  queue_dialog_answer("ñandú 😀");
  queue_dialog_answer();
  click("createWalletButton");
  auto requests = node.requests();
  // Stops the test before the indexing below if a call is missing; requests[1] is createwallet and
  // requests[2] getnewaddress.
  ASSERT_EQ(requests.size(), 3u);
  // The literal fixes the order of the members, the spacing and the escapes. U+1F600 lies beyond
  // the 16-bit range, so JSON writes it as the surrogate pair d83d de00.
  EXPECT_EQ(requests[1].body,
            R"({"method": "createwallet", "params": ["\u00f1and\u00fa \ud83d\ude00"], "jsonrpc": "2.0", "id": "orva-miner-tool-rpc-call"})");
  // The path encodes UTF-8 bytes, not code points: ñ becomes the two bytes C3 B1 and the emoji the
  // four bytes F0 9F 98 80.
  EXPECT_EQ(requests[2].path, "/wallet/%C3%B1and%C3%BA%20%F0%9F%98%80");
}

// A listing of another shape, or a failing listing call, escapes the command:
// standard error gets it and no dialog comes after the prompt.
TEST_F(WalletCommands, ListingFailuresEscapeBothCommands) {
  struct Case {
    const char* name;
    std::function<void(FakeNode&)> node;
    // A part of the text that must appear on standard error; the rest of the output is left open.
    std::string error_text;
  };
  const std::vector<Case> cases = {
      {"listwalletdir raises", [](FakeNode& node) { node.fail("listwalletdir", -1, "fallo de disco"); },
       "Error RPC: fallo de disco (Código: -1)"},
      {"element without name",
       [](FakeNode& node) {
         // Valid JSON whose second element lacks "name". The first element is fine, yet the
         // listing as a whole has to fail instead of being shortened to "a".
         node.answer("listwalletdir", ojson::parse(R"({"wallets": [{"name": "a"}, {"nombre": "b"}]})"));
       },
       "listwalletdir"},
      {"not JSON", [](FakeNode& node) { node.on("listwalletdir", [](const FakeRequest&) { return FakeReply{200, "<html>", {}}; }); },
       "Error en"},
  };
  for (const auto& c : cases) {
    for (const char* button : {"createWalletButton", "loadWalletButton"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + button);
      ServingNode node;
      c.node(node);
      // Create Wallet prompts before it asks for the listing, so it needs one answer and shows one
      // dialog. Load Wallet asks at once and must show none.
      bool creating = std::string(button) == "createWalletButton";
      if (creating) queue_dialog_answer("nueva");
      // The capture surrounds just the click, so output of the setup cannot satisfy the search
      // below.
      testing::internal::CaptureStderr();
      click(button);
      std::string errors = testing::internal::GetCapturedStderr();
      EXPECT_NE(errors.find(c.error_text), std::string::npos) << errors;
      EXPECT_EQ(shown_dialogs().size(), creating ? 1u : 0u);
      // Nothing may follow the failed listing: no wallet is created, and the loaded wallets are
      // not even asked for.
      EXPECT_EQ(node.methods(), std::vector<std::string>{"listwalletdir"});
      EXPECT_EQ(chooser(), nullptr);
      clear_dialog_answers();
    }
  }
}

TEST_F(WalletCommands, UnreachableNodeCreatesNothingAndFindsNoWallets) {
  // Port 1 on the local machine stands for a node that refuses connections. No fake node is
  // started in this test.
  set_rpc_url("http://127.0.0.1:1/");
  queue_dialog_answer("nueva");
  queue_dialog_answer();
  click("createWalletButton");
  // Checked before the second command runs, so it speaks for the creation alone: a call without an
  // answer must not lead to the pause that precedes the address request.
  EXPECT_TRUE(requested_pauses().empty());
  queue_dialog_answer();
  click("loadWalletButton");
  // Covers both commands in order. A missing answer brings no separate "Error RPC" dialog, unlike
  // a bad HTTP status. For Load Wallet it ends in the same information dialog as an empty listing.
  EXPECT_EQ(shown_dialogs(),
            (std::vector<Shown>{
                {DialogKind::prompt, "Crear Wallet Nueva", "Introduce el nombre que deseas para la nueva wallet:"},
                {DialogKind::error, "Error de Creación", "No se pudo crear la wallet: el nodo no respondió"},
                {DialogKind::information, "Wallets", "No se encontraron wallets en disco para cargar."}}));
  EXPECT_EQ(chooser(), nullptr);
  EXPECT_EQ(ACTIVE_GUI_WALLET(), std::nullopt);
}

// ------------------------------------------------------------------ Load Wallet

TEST_F(WalletCommands, EmptyListingOpensNoChooser) {
  // Values that carry no wallets, from null and zero to an object with some other member. They end
  // quietly in an information dialog, in contrast to a listing whose elements lack a name, which
  // is an error.
  const std::vector<std::pair<const char*, ojson>> listings = {
      {"null", nullptr},       {"false", false},          {"zero", 0},
      {"empty text", ""},      {"empty object", ojson::object()}, {"empty list", ojson::array()},
      {"no wallets member", {{"otros", ojson::array({1})}}},      {"no wallets", disk({})},
  };
  for (const auto& [name, listing] : listings) {
    SCOPED_TRACE(name);
    ServingNode node;
    node.answer("listwalletdir", listing);
    queue_dialog_answer();
    click("loadWalletButton");
    // Nothing clears the dialogs between rounds, so this relies on shown_dialogs() handing over
    // each one once. If it kept them, the second round would find two.
    EXPECT_EQ(shown_dialogs(), (std::vector<Shown>{{DialogKind::information, "Wallets",
                                                     "No se encontraron wallets en disco para cargar."}}));
    EXPECT_EQ(node.methods(), std::vector<std::string>{"listwalletdir"});
    EXPECT_EQ(chooser(), nullptr);
  }
}

struct LoadCase {
  const char* name;
  std::vector<std::string> on_disk;
  // Must be one of on_disk, and a name the list shows unchanged, because pick() searches the rows
  // by text.
  std::string picked;
  std::function<void(FakeNode&)> node;
  std::vector<Sent> sent;
  std::vector<Shown> shown;
  // What ACTIVE_GUI_WALLET() returns afterwards. Each round starts with "previa", so that value
  // here means the command left the active wallet alone.
  std::optional<std::string> active_after;
  // The whole of standard output during the click. It stays empty unless an address was obtained.
  std::string console;
};

// The row's names fill the chooser, one of them is picked, and the outcome is compared in calls,
// dialogs, console text and active wallet. Together these tell a wallet that was merely selected
// from one that was loaded, and both from a failed load.
TEST_F(WalletCommands, LoadWalletFollowsEveryOutcome) {
  using K = DialogKind;
  const std::string address = "tb1qxyz";
  auto loaded = [](const std::string& name) {
    return Shown{K::information, "Wallet Cargada", "La wallet '" + name + "' ha sido cargada con éxito."};
  };
  // Expected when the picked wallet is already loaded. The blank at the end belongs to the text,
  // and the comparison would fail without it.
  auto selected = [](const std::string& name) {
    return Shown{K::information, "Wallet Seleccionada",
                 "Wallet '" + name + "' seleccionada como la activa para la minería "};
  };
  // The full sequence of a load. As with a creation, only the address request goes to the wallet's
  // own endpoint, and each row spells out that path.
  auto loads = [](const std::string& name, const std::string& path) {
    return std::vector<Sent>{{"listwalletdir", "/", NONE},
                             {"listwallets", "/", NONE},
                             {"loadwallet", "/", ojson::array({name})},
                             {"getnewaddress", path, NONE}};
  };
  // The complete console output of a successful load, with its line break. Rows where the address
  // is null, empty or fails expect "" instead.
  auto line = [address](const std::string& name) { return "Dirección de '" + name + "': " + address + "\n"; };
  // Leaves out listwalletdir, which the loop answers from on_disk. The returned lambda copies its
  // values, since loaded_list is gone once with_loaded has returned.
  auto with_loaded = [address](ojson loaded_list) {
    return [address, loaded_list](FakeNode& node) {
      node.answer("listwallets", loaded_list);
      node.answer("loadwallet", {{"name", "x"}, {"warning", ""}});
      node.answer("getnewaddress", address);
    };
  };
  // Joins two setups into one. The second runs last, so its answer replaces the one that
  // with_loaded gave for the same call.
  auto then = [](std::function<void(FakeNode&)> first, std::function<void(FakeNode&)> second) {
    return [first, second](FakeNode& node) {
      first(node);
      second(node);
    };
  };
  const std::vector<std::string> names = {"minero", "otra", "tercera"};
  // A braced list of plain strings, as in with_loaded({"minero", "otra"}), becomes a JSON array.
  // The row with "minero2", "xminero" and "MINERO" checks that the loaded names are compared whole
  // and with their letter case.
  const std::vector<LoadCase> cases = {
      {"already loaded", names, "otra", with_loaded({"minero", "otra"}),
       {{"listwalletdir", "/", NONE}, {"listwallets", "/", NONE}}, {selected("otra")}, "otra", ""},
      {"loaded name only contains the pick", names, "minero", with_loaded({"minero2", "xminero", "MINERO"}),
       loads("minero", "/wallet/minero"), {loaded("minero")}, "minero", line("minero")},
      {"nothing loaded", names, "tercera", with_loaded(nullptr), loads("tercera", "/wallet/tercera"),
       {loaded("tercera")}, "tercera", line("tercera")},
      {"loaded list an empty text", names, "tercera", with_loaded(""), loads("tercera", "/wallet/tercera"),
       {loaded("tercera")}, "tercera", line("tercera")},
      // The load failed, or may have: the wallet does not become active.
      {"HTTP error on loadwallet", names, "otra",
       then(with_loaded(ojson::array()), [](FakeNode& node) { node.status("loadwallet", 500); }),
       {{"listwalletdir", "/", NONE}, {"listwallets", "/", NONE}, {"loadwallet", "/", ojson::array({"otra"})}},
       {{K::error, "Error RPC", "Error HTTP 500: Internal Server Error"},
        {K::error, "Error de Carga", "No se pudo cargar la wallet: el nodo respondió con el estado HTTP 500"}},
       "previa", ""},
      {"HTTP 401 on loadwallet", names, "otra",
       then(with_loaded(ojson::array()), [](FakeNode& node) { node.status("loadwallet", 401); }),
       {{"listwalletdir", "/", NONE}, {"listwallets", "/", NONE}, {"loadwallet", "/", ojson::array({"otra"})}},
       {{K::error, "Error RPC", "Error 401: Autenticación Fallida. Revisa credenciales."},
        {K::error, "Error de Carga", "No se pudo cargar la wallet: el nodo respondió con el estado HTTP 401"}},
       "previa", ""},
      {"HTTP 307 with a result on loadwallet", names, "otra",
       then(with_loaded(ojson::array()),
            [](FakeNode& node) { node.status("loadwallet", 307, R"({"result": {"name": "otra"}, "error": null})"); }),
       {{"listwalletdir", "/", NONE}, {"listwallets", "/", NONE}, {"loadwallet", "/", ojson::array({"otra"})}},
       {{K::error, "Error RPC", "Error HTTP 307: Temporary Redirect"},
        {K::error, "Error de Carga", "No se pudo cargar la wallet: el nodo respondió con el estado HTTP 307"}},
       "previa", ""},
      // A null result is the node's own answer: the load went through.
      {"null result of loadwallet", names, "otra",
       then(with_loaded(ojson::array()), [](FakeNode& node) { node.answer("loadwallet", nullptr); }),
       loads("otra", "/wallet/otra"), {loaded("otra")}, "otra", line("otra")},
      {"loadwallet raises", names, "otra",
       then(with_loaded(ojson::array()), [](FakeNode& node) { node.fail("loadwallet", -18, "Wallet file not found"); }),
       {{"listwalletdir", "/", NONE}, {"listwallets", "/", NONE}, {"loadwallet", "/", ojson::array({"otra"})}},
       {{K::error, "Error de Carga", "No se pudo cargar la wallet: Error RPC: Wallet file not found (Código: -18)"}},
       "previa", ""},
      {"address raises after the load", names, "otra",
       then(with_loaded(ojson::array()), [](FakeNode& node) { node.fail("getnewaddress", -12, "Keypool ran out"); }),
       loads("otra", "/wallet/otra"),
       {loaded("otra"),
        {K::error, "Error de Carga", "No se pudo cargar la wallet: Error RPC: Keypool ran out (Código: -12)"}},
       "otra", ""},
      {"address absent", names, "otra",
       then(with_loaded(ojson::array()), [](FakeNode& node) { node.answer("getnewaddress", nullptr); }),
       loads("otra", "/wallet/otra"), {loaded("otra")}, "otra", ""},
      {"address empty", names, "otra",
       then(with_loaded(ojson::array()), [](FakeNode& node) { node.answer("getnewaddress", ""); }),
       loads("otra", "/wallet/otra"), {loaded("otra")}, "otra", ""},
      {"blanks and non-ASCII", {"mi wallet ñandú"}, "mi wallet ñandú", with_loaded(ojson::array()),
       loads("mi wallet ñandú", "/wallet/mi%20wallet%20%C3%B1and%C3%BA"), {loaded("mi wallet ñandú")},
       "mi wallet ñandú", line("mi wallet ñandú")},
      {"slash", {"a/b"}, "a/b", with_loaded(ojson::array()), loads("a/b", "/wallet/a%2Fb"), {loaded("a/b")}, "a/b", line("a/b")},
      {"query and fragment", {"x?y#z"}, "x?y#z", with_loaded(ojson::array()), loads("x?y#z", "/wallet/x%3Fy%23z"),
       {loaded("x?y#z")}, "x?y#z", line("x?y#z")},
      {"dot segments", {"../.."}, "../..", with_loaded(ojson::array()), loads("../..", "/wallet/..%2F.."), {loaded("../..")},
       "../..", line("../..")},
      // The empty name becomes the active wallet, which counts as none; its
      // address request goes to the node endpoint.
      {"empty name", {"minero", ""}, "", with_loaded(ojson::array()), loads("", "/"), {loaded("")}, "", line("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServingNode node;
    // The listing comes from the table, while the row's own setup on the next line supplies the
    // answers for the later calls.
    node.answer("listwalletdir", disk(c.on_disk));
    c.node(node);
    set_active_gui_wallet("previa");
    for (size_t i = 0; i < c.shown.size(); ++i) queue_dialog_answer();
    // Registered before the click, which blocks until the chooser has closed. Capturing by
    // reference is fine because the action runs within this round.
    when_chooser_shows([&](QDialog* open) { pick(open, c.picked); });
    clear_requested_waits();
    testing::internal::CaptureStdout();
    click("loadWalletButton");
    std::string console = testing::internal::GetCapturedStdout();

    EXPECT_EQ(requested_pauses(), pauses_for(c.sent));
    EXPECT_EQ(sent_by(node), c.sent);
    EXPECT_EQ(shown_dialogs(), c.shown);
    // The row "address raises after the load" expects the new name here despite its error dialog:
    // the wallet becomes active once the load succeeds, before the address is known.
    EXPECT_EQ(ACTIVE_GUI_WALLET(), c.active_after);
    EXPECT_EQ(console, c.console);
    EXPECT_EQ(chooser(), nullptr);
    clear_dialog_answers();
  }
  // ACTIVE_GUI_WALLET() tells "" from nullopt, as the last row of the table shows;
  // active_wallet_name() maps both to nullopt.
  set_active_gui_wallet("");
  EXPECT_EQ(active_wallet_name(), std::nullopt);
}

TEST_F(WalletCommands, NodeGoneWhileTheChooserIsOpenLoadsNothing) {
  // Held by pointer so that the action can destroy the node while the click is still in progress.
  auto node = std::make_unique<ServingNode>();
  node->answer("listwalletdir", disk({"minero"}));
  set_active_gui_wallet("previa");
  queue_dialog_answer();
  when_chooser_shows([&](QDialog* open) {
    // The listing has been answered by now, so the chooser shows a valid name. The node has to go
    // before the pick, so that the calls after it find no server.
    node.reset();
    pick(open, "minero");
  });
  clear_requested_waits();
  testing::internal::CaptureStdout();
  click("loadWalletButton");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(shown_dialogs(), (std::vector<Shown>{{DialogKind::error, "Error de Carga",
                                                  "No se pudo cargar la wallet: el nodo no respondió"}}));
  EXPECT_EQ(ACTIVE_GUI_WALLET(), "previa");
  // No pause, since the load did not succeed. The empty console output above likewise shows that
  // no address was printed.
  EXPECT_TRUE(requested_pauses().empty());
  EXPECT_EQ(chooser(), nullptr);
}

TEST_F(WalletCommands, ListwalletsFailureEscapesAfterTheChooserHasClosed) {
  ServingNode node;
  node.answer("listwalletdir", disk({"minero"}));
  node.fail("listwallets", -1, "nodo ocupado");
  set_active_gui_wallet("previa");
  // Starts as true, so the check below fails if the action never ran.
  bool visible_after_pick = true;
  when_chooser_shows([&](QDialog* open) {
    // The dialog may be deleted while pick() runs. QPointer turns null in that case, where the
    // plain pointer would dangle on the next use.
    QPointer<QDialog> guard(open);
    pick(open, "minero");
    visible_after_pick = guard && guard->isVisible();
  });
  testing::internal::CaptureStderr();
  click("loadWalletButton");
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Error RPC: nodo ocupado (Código: -1)"), std::string::npos) << errors;
  EXPECT_FALSE(visible_after_pick);
  EXPECT_EQ(chooser(), nullptr);
  // The failure goes to standard error alone. A failing loadwallet, by contrast, is reported in a
  // dialog.
  EXPECT_TRUE(shown_dialogs().empty());
  EXPECT_EQ(node.methods(), (std::vector<std::string>{"listwalletdir", "listwallets"}));
  EXPECT_EQ(ACTIVE_GUI_WALLET(), "previa");
}

TEST_F(WalletCommands, PickingTheActiveWalletAgainOnlyListsLoadedWallets) {
  ServingNode node;
  node.answer("listwalletdir", disk({"minero"}));
  node.answer("listwallets", ojson::array({"minero"}));
  // The first round makes "minero" active, the second picks it again. Both must make the same two
  // calls, with no loadwallet or getnewaddress.
  for (int round = 0; round < 2; ++round) {
    queue_dialog_answer();
    // Needed in each round, because the timer stops itself after running its action once.
    when_chooser_shows([&](QDialog* open) { pick(open, "minero"); });
    click("loadWalletButton");
  }
  EXPECT_EQ(node.methods(), (std::vector<std::string>{"listwalletdir", "listwallets", "listwalletdir", "listwallets"}));
  EXPECT_EQ(shown_dialogs().size(), 2u);
  EXPECT_EQ(ACTIVE_GUI_WALLET(), "minero");
}

// ---------------------------------------------------------------- The chooser

TEST_F(WalletCommands, ChooserLayoutAndListHeight) {
  // The counts lie around the limit of ten visible rows: well below it, exactly on it and above
  // it.
  for (int count : {1, 3, 10, 25}) {
    SCOPED_TRACE(count);
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back("wallet_" + std::to_string(i));
    // An empty name is listed too, as an empty row of full height.
    if (count > 1) names[1] = "";
    ServingNode node;
    node.answer("listwalletdir", disk(names));

    // Holds copies of what the action reads, because the chooser is gone when the click returns
    // and the checks run. Several defaults, such as first_selected = -1 and bars_visible = true,
    // are failing values, so an action that never ran cannot pass.
    struct Seen {
      QString title, label;
      Qt::TextFormat label_format = Qt::AutoText;
      bool is_window = false, transient = false, modal = false;
      QWidget* parent = nullptr;
      int rows = 0, first_selected = -1, list_height = 0, row_height = 0, frame = 0, viewport_height = 0;
      bool bars_visible = true, single = false, rows_alike = true;
      std::vector<std::string> texts;
      QRect window, label_box, list_box, button_box;
      QString button;
    } seen;
    when_chooser_shows([&](QDialog* open) {
      auto* list = open->findChild<QListWidget*>("walletList");
      auto* label = open->findChild<QLabel*>();
      auto* button = open->findChild<QPushButton*>("loadSelectedWalletButton");
      seen.title = open->windowTitle();
      seen.label = label->text();
      seen.label_format = label->textFormat();
      seen.is_window = open->isWindow();
      seen.parent = open->parentWidget();
      // windowHandle() is null until the dialog has a native window, so it is tested before use.
      // The transient parent is what ties the chooser to the main window for the window system.
      seen.transient = open->windowHandle() && open->windowHandle()->transientParent() == window.root()->windowHandle();
      // Checks both the declared modality and its effect: the chooser must also be the widget that
      // Qt currently treats as the active modal one.
      seen.modal = open->windowModality() == Qt::ApplicationModal && QApplication::activeModalWidget() == open;
      seen.rows = list->count();
      for (int i = 0; i < list->count(); ++i) seen.texts.push_back(list->item(i)->text().toStdString());
      seen.single = list->selectionMode() == QAbstractItemView::SingleSelection;
      // Gives the row only if exactly one item is selected; no selection or several leave -1 and
      // fail the check for 0.
      seen.first_selected = list->selectedItems().size() == 1 ? list->row(list->selectedItems().front()) : -1;
      seen.list_height = list->height();
      seen.row_height = list->visualItemRect(list->item(0)).height();
      for (int i = 0; i < list->count(); ++i) {
        seen.rows_alike = seen.rows_alike && list->visualItemRect(list->item(i)).height() == seen.row_height;
      }
      seen.frame = list->frameWidth();
      seen.viewport_height = list->viewport()->height();
      seen.bars_visible = list->verticalScrollBar()->isVisible() || list->horizontalScrollBar()->isVisible();
      // rect() starts at (0, 0), the same origin as the geometry of the child widgets, so the
      // distances below can be compared directly.
      seen.window = open->rect();
      seen.label_box = label->geometry();
      seen.list_box = list->geometry();
      seen.button_box = button->geometry();
      seen.button = button->text();
      // Ends the chooser without pressing its button, which lets the blocked click return with
      // nothing chosen.
      open->close();
    });
    click("loadWalletButton");

    EXPECT_EQ(seen.title, "Seleccionar Wallet");
    EXPECT_EQ(seen.label, "Wallets disponibles en disco:");
    EXPECT_EQ(seen.label_format, Qt::PlainText);
    EXPECT_EQ(seen.button, "Cargar Wallet");
    EXPECT_TRUE(seen.is_window);
    EXPECT_EQ(seen.parent, window.root());
    EXPECT_TRUE(seen.transient);
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(seen.texts, names);
    EXPECT_TRUE(seen.single);
    EXPECT_EQ(seen.first_selected, 0);
    // The list grows with its content up to ten rows: 3 names give 3 rows, 25 give 10.
    int rows = std::min(count, 10);
    EXPECT_GT(seen.row_height, 0);
    EXPECT_TRUE(seen.rows_alike);
    // The frame counts twice, at the top and at the bottom. With rows of 20 px and a frame of 1
    // px, three names would need 62 px, of which the viewport takes 60.
    EXPECT_EQ(seen.list_height, rows * seen.row_height + 2 * seen.frame);
    EXPECT_EQ(seen.viewport_height, rows * seen.row_height);
    EXPECT_FALSE(seen.bars_visible);
    // 20 px beside the label and the list, 10 around the label, 5 around the
    // list, 10 around the centred button.
    EXPECT_EQ(seen.label_box.left(), 20);
    EXPECT_EQ(seen.label_box.width(), seen.window.width() - 40);
    EXPECT_EQ(seen.label_box.top(), 10);
    EXPECT_EQ(seen.list_box.left(), 20);
    EXPECT_EQ(seen.list_box.width(), seen.window.width() - 40);
    // QRect::bottom() is top + height - 1, hence the added 1. A label at 10 with a height of 20
    // has its bottom at 29, so the list would start at 29 + 1 + 10 + 5 = 45.
    EXPECT_EQ(seen.list_box.top(), seen.label_box.bottom() + 1 + 10 + 5);
    EXPECT_EQ(seen.button_box.top(), seen.list_box.bottom() + 1 + 5 + 10);
    EXPECT_EQ(seen.window.height(), seen.button_box.bottom() + 1 + 10);
    // One pixel of tolerance, since centring a button of odd width in a window of even width has
    // to round.
    EXPECT_LE(std::abs(seen.button_box.center().x() - seen.window.center().x()), 1);
    // Closed with the window's control: nothing loaded.
    EXPECT_EQ(node.methods(), std::vector<std::string>{"listwalletdir"});
    EXPECT_EQ(chooser(), nullptr);
    EXPECT_EQ(ACTIVE_GUI_WALLET(), std::nullopt);
  }
}

TEST_F(WalletCommands, ChooserOfManyWalletsScrollsWithoutScrollBar) {
  std::vector<std::string> names;
  for (int i = 1; i <= 25; ++i) names.push_back("wallet_" + std::to_string(i));
  ServingNode node;
  node.answer("listwalletdir", disk(names));
  node.answer("listwallets", ojson::array({"wallet_25"}));
  bool tenth_shown = false, eleventh_hidden = false, scrolled_by_wheel = false, last_shown = false;
  queue_dialog_answer();
  when_chooser_shows([&](QDialog* open) {
    auto* list = open->findChild<QListWidget*>("walletList");
    QRect view = list->viewport()->rect();
    // Index 9 is the tenth name, which must lie wholly inside the view. For the eleventh, on the
    // next line, not even a part may show.
    tenth_shown = view.contains(list->visualItemRect(list->item(9)));
    eleventh_hidden = !view.intersects(list->visualItemRect(list->item(10)));

    QPoint centre = view.center();
    // An angle delta of 120 is one notch of a common mouse wheel, and the negative sign scrolls
    // down. The event goes to the viewport, where a scroll area receives its wheel input.
    QWheelEvent wheel(centre, list->viewport()->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(list->viewport(), &wheel);
    // The scroll bar is not shown but still holds the position, so its value tells whether the
    // list moved.
    scrolled_by_wheel = list->verticalScrollBar()->value() > 0;

    list->setFocus();
    // End makes the last row the current one and selects it, so the button then takes "wallet_25".
    // That name is already loaded, which leaves one dialog to answer.
    QTest::keyClick(list, Qt::Key_End);
    // The view is in viewport coordinates and does not change with scrolling, while
    // visualItemRect() gives the row's position after it.
    last_shown = view.contains(list->visualItemRect(list->item(24)));
    QTest::mouseClick(open->findChild<QPushButton*>("loadSelectedWalletButton"), Qt::LeftButton);
  });
  click("loadWalletButton");
  EXPECT_TRUE(tenth_shown);
  EXPECT_TRUE(eleventh_hidden);
  EXPECT_TRUE(scrolled_by_wheel);
  EXPECT_TRUE(last_shown);
  EXPECT_EQ(ACTIVE_GUI_WALLET(), "wallet_25");
}

// Every row of the chooser is as high as the first, so the list lays out
// only the rows in view and opens at once however many names the node lists:
// with 200,000 the first is selected, the last is reached and loaded. The
// wait is the test's own limit, which only catches a hang.
TEST_F(WalletCommands, ChooserOfTwoHundredThousandNamesOpensWithRowsOfOneHeight) {
  constexpr int COUNT = 200'000;
  std::vector<std::string> names;
  names.reserve(COUNT);
  for (int i = 0; i < COUNT; ++i) names.push_back("wallet_" + std::to_string(i));
  // A listing of some megabytes: the call's limit only catches a hang.
  set_duration(Pause::rpc_call, 120s);
  ServingNode node;
  node.answer("listwalletdir", disk(names));
  // The last name is reported as loaded, so the pick ends in a selection without loadwallet or an
  // address, and one queued answer is enough.
  node.answer("listwallets", ojson::array({names.back()}));
  bool uniform = false, last_shown = false;
  int rows = 0, first_selected = -1;
  queue_dialog_answer();  // "Wallet Seleccionada"
  when_chooser_shows([&](QDialog* open) {
    auto* list = open->findChild<QListWidget*>("walletList");
    // This property lets the view measure one row and use the size for the others. Without it,
    // laying out the list would mean measuring all 200,000 names.
    uniform = list->uniformItemSizes();
    rows = list->count();
    first_selected = list->selectedItems().size() == 1 ? list->row(list->selectedItems().front()) : -1;
    list->setFocus();
    QTest::keyClick(list, Qt::Key_End);
    // Names count from 0, so the last row has index COUNT - 1 and reads "wallet_199999".
    last_shown = list->viewport()->rect().contains(list->visualItemRect(list->item(COUNT - 1)));
    QTest::mouseClick(open->findChild<QPushButton*>("loadSelectedWalletButton"), Qt::LeftButton);
  });
  click("loadWalletButton");
  EXPECT_TRUE(uniform);
  EXPECT_EQ(rows, COUNT);
  EXPECT_EQ(first_selected, 0);
  EXPECT_TRUE(last_shown);
  EXPECT_EQ(ACTIVE_GUI_WALLET(), names.back());
}

// A row shows at most 200 characters of a name, cut with "…", so a name of
// megabytes costs the list no more than a short one; a name past 200 bytes
// has a tooltip that shows it whole as plain text, cut itself past the
// dialogs' limit. The load takes the name as the node listed it.
TEST_F(WalletCommands, ChooserCutsLongNamesAndLoadsThemWhole) {
  struct Row {
    const char* label;
    std::string name;
    std::string text;                    // the row's text
    std::optional<std::string> tooltip;  // as the tooltip shows it
  };
  // ñ takes two bytes, so 150 of them make 300 bytes. That is over the 200 bytes that bring a
  // tooltip but under the 200 characters at which the row is cut.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "ñ";
  // The markup and its two blanks are 10 characters, which with 290 more make 300. The tags and
  // the double blank must come through the tooltip as typed.
  const std::string marked = "<i>x</i>  " + std::string(290, 'w');
  // 20 << 20 is 20,971,520 bytes, one byte per character.
  const std::string huge(20 << 20, 'h');
  const std::vector<Row> rows = {
      {"short, with markup", "<b>corta</b>", "<b>corta</b>", std::nullopt},
      {"150 characters in 300 bytes", accents, accents, accents},
      {"300 characters with markup", marked, marked.substr(0, 200) + "…", marked},
      {"20 MB", huge, std::string(200, 'h') + "…", std::string(DIALOG_TEXT_LIMIT, 'h') + "…"},
  };
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.name);
  set_duration(Pause::rpc_call, 120s);  // a listing of 20 MB: the limit only catches a hang
  ServingNode node;
  node.answer("listwalletdir", disk(names));
  node.answer("listwallets", ojson::array({huge}));
  std::vector<std::string> texts;
  std::vector<std::optional<std::string>> tooltips;
  queue_dialog_answer();  // "Wallet Seleccionada"
  when_chooser_shows([&](QDialog* open) {
    auto* list = open->findChild<QListWidget*>("walletList");
    for (int i = 0; i < list->count(); ++i) {
      texts.push_back(list->item(i)->text().toStdString());
      const QString tip = list->item(i)->toolTip();
      // No tooltip is recorded as nullopt, so that tooltips stays in step with texts and both can
      // be indexed by row.
      if (tip.isEmpty()) {
        tooltips.emplace_back();
        continue;
      }
      // Reads the tooltip as rich text, the way it would be displayed. A tag that was not escaped
      // would vanish from the plain text and make the comparison fail.
      QTextDocument shown;
      shown.setHtml(tip);
      tooltips.push_back(shown.toPlainText().toStdString());
    }
    // Row 3 is the 20 MB name. It is chosen by index because its displayed text is cut and would
    // not match the name.
    list->setCurrentRow(3);
    QTest::mouseClick(open->findChild<QPushButton*>("loadSelectedWalletButton"), Qt::LeftButton);
  });
  click("loadWalletButton");
  // A failure shows the start of a text and its size, never megabytes.
  auto head = [](const std::optional<std::string>& text) {
    return text ? text->substr(0, 300) + " (" + std::to_string(text->size()) + " bytes)" : "(none)";
  };
  ASSERT_EQ(texts.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    // EXPECT_TRUE on a comparison, not EXPECT_EQ, which would print both strings in full on a
    // failure. The check of the active wallet below is written this way for the same reason.
    EXPECT_TRUE(texts[i] == rows[i].text) << head(texts[i]);
    EXPECT_TRUE(tooltips[i] == rows[i].tooltip) << head(tooltips[i]);
  }
  EXPECT_EQ(node.methods(), (std::vector<std::string>{"listwalletdir", "listwallets"}));
  EXPECT_TRUE(ACTIVE_GUI_WALLET() == huge) << "the active wallet is not the whole name";
  const auto shown = take_answered_dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Wallet Seleccionada");
  // Shows that the huge name was cut in the dialog too. Twice the limit leaves room for the
  // sentence around the name.
  EXPECT_LT(shown[0].text.size(), 2u * DIALOG_TEXT_LIMIT);
}

TEST_F(WalletCommands, NoSelectionWarnsAndKeepsTheChooserOpen) {
  ServingNode node;
  node.answer("listwalletdir", disk({"minero", "otra"}));
  node.answer("listwallets", ojson::array({"otra"}));
  bool open_after_warning = false;
  queue_dialog_answer();  // the warning
  queue_dialog_answer();  // the selection
  when_chooser_shows([&](QDialog* open) {
    auto* list = open->findChild<QListWidget*>("walletList");
    // The chooser opens with its first row selected, so the selection has to be removed to reach
    // the warning.
    list->clearSelection();
    auto* button = open->findChild<QPushButton*>("loadSelectedWalletButton");
    QTest::mouseClick(button, Qt::LeftButton);
    // Read right after the warning was answered: the same dialog must still be open, so that the
    // pick on the next line can use it.
    open_after_warning = open->isVisible() && chooser() == open;
    pick(open, "otra");
  });
  click("loadWalletButton");
  EXPECT_TRUE(open_after_warning);
  EXPECT_EQ(shown_dialogs(),
            (std::vector<Shown>{{DialogKind::warning, "Advertencia", "Por favor, selecciona una wallet de la lista."},
                                {DialogKind::information, "Wallet Seleccionada",
                                 "Wallet 'otra' seleccionada como la activa para la minería "}}));
  EXPECT_EQ(node.methods(), (std::vector<std::string>{"listwalletdir", "listwallets"}));
  EXPECT_EQ(ACTIVE_GUI_WALLET(), "otra");
}

// While the chooser waits, the main window takes no input and workers' lines
// still reach the pane; the load's own dialogs come after it has gone.
TEST_F(WalletCommands, ChooserBlocksTheWindowButServesWorkersAndClosesBeforeTheLoad) {
  ServingNode node;
  node.answer("listwalletdir", disk({"minero"}));
  node.answer("listwallets", ojson::array());
  node.answer("loadwallet", {{"name", "minero"}, {"warning", ""}});
  node.answer("getnewaddress", "tb1qabc");
  bool line_arrived = false, main_window_blocked = false;
  // Starts as true so that the check fails if the message box never appeared.
  bool chooser_visible_during_dialog = true;
  QString dialog_text;

  // "Wallet Cargada" is a real message box here, dismissed with its button.
  QTimer dismiss;
  when_message_box_shows(dismiss, [&](QMessageBox* box) {
    // Looks for the chooser at the moment the load's message box is up; hidden and already deleted
    // both count as closed.
    QDialog* open = chooser();
    chooser_visible_during_dialog = open != nullptr && open->isVisible();
    dialog_text = box->text();
    box->button(QMessageBox::Ok)->click();
  });

  // The same click reaches the window while no chooser is open.
  queue_dialog_answer(std::nullopt);
  // A control for the blocked click further down: this one opens the prompt, which proves that
  // such clicks do reach the button when nothing is modal.
  click_through_window("createWalletButton");
  ASSERT_EQ(shown_dialogs().size(), 1u);

  when_chooser_shows([&](QDialog* open) {
    // The worker is joined at once, which blocks the interface thread. append_log must therefore
    // return without waiting for that thread, or the join would never end.
    std::thread worker([&] { append_log(window.log(), "⛏️ línea del minero\n"); });
    worker.join();
    // The line reaches the pane through event processing while the chooser is still open, so its
    // arrival is waited for rather than expected immediately.
    line_arrived = wait_until([&] { return window.text().find("línea del minero") != std::string::npos; });

    queue_dialog_answer("no debe usarse");  // would answer a prompt that must not open
    click_through_window("createWalletButton");
    // The prompt of the control click was already handed over by the earlier shown_dialogs(), so a
    // dialog found here could only come from the blocked click.
    main_window_blocked = shown_dialogs().empty();
    // Removes the unused answer. Left in the queue, it would be taken by "Wallet Cargada", which
    // has to open as a real box here.
    clear_dialog_answers();

    // Started before the pick, since the box waits for its button once it is open and nothing else
    // would press it.
    dismiss.start();
    pick(open, "minero");
  });
  testing::internal::CaptureStdout();
  click("loadWalletButton");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(line_arrived);
  EXPECT_TRUE(main_window_blocked);
  EXPECT_FALSE(chooser_visible_during_dialog);
  EXPECT_EQ(dialog_text, "La wallet 'minero' ha sido cargada con éxito.");
  EXPECT_EQ(console, "Dirección de 'minero': tb1qabc\n");
  EXPECT_EQ(node.methods(), (std::vector<std::string>{"listwalletdir", "listwallets", "loadwallet", "getnewaddress"}));
  EXPECT_EQ(chooser(), nullptr);
}

// ------------------------------------------------------------- Active wallet

// A reader on another thread sees the previous name or the new one, whole.
class ActiveWallet : public ToolTest {};

TEST_F(ActiveWallet, ReadersSeeWholeNames) {
  // The two names differ in each character and in length, so a mixture of them equals neither.
  const std::string first(200, 'a');
  const std::string second(300, 'b');
  // Set before the reader starts, so the reader has no moment at which nullopt would be a correct
  // answer.
  set_active_gui_wallet(first);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto name = ACTIVE_GUI_WALLET();
      // A missing name counts as torn as well, because the writer only switches between the two
      // names.
      if (!name || (*name != first && *name != second)) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) set_active_gui_wallet(i % 2 == 0 ? second : first);
  // The reader loops until it sees this flag, so it must be set before join(). The count is read
  // after the join, when the thread can no longer change it.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // The active wallet outlives the fixture, so the test puts it back to none.
  set_active_gui_wallet(std::nullopt);
  EXPECT_EQ(active_wallet_name(), std::nullopt);
}

// ------------------------------------------------- Names hard to put in a URL

// Every name reaches the node under its own wallet endpoint, each byte but
// the unreserved ones percent-encoded, and travels in the body unchanged.
class WalletNameFaults : public ToolTest {};

TEST_F(WalletNameFaults, EveryNameReachesItsOwnEndpointAndKeepsItsText) {
  struct Case {
    const char* label;
    std::string name;
    std::string path;
    // The name as the console shows it, where it differs.
    std::optional<std::string> console = std::nullopt;
    // The name as the dialog shows it, where it differs.
    std::optional<std::string> dialog = std::nullopt;
  };
  const std::string long_name(300, 'w');
  const std::string long_accented = [] {
    std::string name;
    for (int i = 0; i < 150; ++i) name += "ñ";
    return name;
  }();
  const std::vector<Case> cases = {
      {"one blank", " ", "/wallet/%20"},
      {"blank inside", "a b", "/wallet/a%20b"},
      {"slash", "a/b", "/wallet/a%2Fb"},
      {"dot segment", "../x", "/wallet/..%2Fx"},
      {"two dots", "..", "/wallet/.."},
      {"one dot", ".", "/wallet/."},
      {"query", "a?b", "/wallet/a%3Fb"},
      {"fragment", "a#b", "/wallet/a%23b"},
      {"percent", "%", "/wallet/%25"},
      {"already encoded", "a%2Fb", "/wallet/a%252Fb"},
      {"plus", "+", "/wallet/%2B"},
      {"non-ASCII", "ñandú", "/wallet/%C3%B1and%C3%BA"},
      {"300 characters", long_name, "/wallet/" + long_name},
      {"300 bytes of accents", long_accented, "/wallet/" + [] {
         std::string path;
         for (int i = 0; i < 150; ++i) path += "%C3%B1";
         return path;
       }()},
      {"tab, CR, LF", "a\tb\rc\nd", "/wallet/a%09b%0Dc%0Ad", "a\tb\\x0dc\\x0ad"},
      {"escape and DEL", "x\x1b[31m\x7f", "/wallet/x%1B%5B31m%7F", "x\\x1b[31m\\x7f"},
      {"a terminal title and a fake line", "x\x1b]0;owned\x07\n[OK] fake",
       "/wallet/x%1B%5D0%3Bowned%07%0A%5BOK%5D%20fake", "x\\x1b]0;owned\\x07\\x0a[OK] fake"},
      {"quotes and backslash", "\"'\\", "/wallet/%22%27%5C"},
      // What turns the text around it, or shows nothing, is escaped on the
      // console and in the dialogs alike.
      {"right-to-left override", "abc\u202Etxt.exe", "/wallet/abc%E2%80%AEtxt.exe", "abc\\u202etxt.exe",
       "abc\\u202etxt.exe"},
      {"isolates and a mark", "\u2067x\u2069\u2066y\u200F\u061C", "/wallet/%E2%81%A7x%E2%81%A9%E2%81%A6y%E2%80%8F%D8%9C",
       "\\u2067x\\u2069\\u2066y\\u200f\\u061c", "\\u2067x\\u2069\\u2066y\\u200f\\u061c"},
      {"zero-width characters", "mi\u200Bne\u200Dro\u2060\uFEFF", "/wallet/mi%E2%80%8Bne%E2%80%8Dro%E2%81%A0%EF%BB%BF",
       "mi\\u200bne\\u200dro\\u2060\\ufeff", "mi\\u200bne\u200Dro\\u2060\\ufeff"},
      {"Hebrew without marks", "ארנק", "/wallet/%D7%90%D7%A8%D7%A0%D7%A7"},
  };
  shorten_durations();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A raw server: it sees the request target exactly as sent, whatever bytes it holds.
    RawServer node([&](int fd, const std::string& body) {
      // Answers by method: an empty list of loaded wallets, so that the load is really made, then
      // a success for loadwallet, and an address for anything else.
      const std::string method = method_of(body);
      ojson result = method == "listwallets"  ? ojson::array()
                     : method == "loadwallet" ? ojson{{"name", c.name}, {"warning", ""}}
                                              : ojson("tb1qaddr");
      send_all(fd, http_reply("HTTP/1.1 200 OK", FakeNode::result_reply(result).body));
    });
    queue_dialog_answer();  // "Wallet Cargada"
    testing::internal::CaptureStdout();
    // Called directly, without the chooser, so listwalletdir is not asked for and the first
    // request is listwallets.
    _perform_wallet_load(c.name);
    const std::string console = testing::internal::GetCapturedStdout();

    const auto requests = node.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(method_of(requests[1].second), "loadwallet");
    EXPECT_EQ(requests[1].first, "/");
    // Parsing the body undoes the JSON escapes, so this checks that the name arrives unchanged.
    EXPECT_EQ(ojson::parse(requests[1].second)["params"], ojson::array({c.name}));
    // On the wire the body is printable ASCII: control characters and non-ASCII text travel as
    // JSON escapes. The unsigned type matters, since a signed char would make bytes from 0x80 up
    // negative.
    for (unsigned char byte : requests[1].second) EXPECT_TRUE(byte >= 0x20 && byte < 0x80) << int(byte);
    EXPECT_EQ(method_of(requests[2].second), "getnewaddress");
    EXPECT_EQ(requests[2].first, c.path);
    EXPECT_EQ(ACTIVE_GUI_WALLET(), c.name);
    // Rows without a console text of their own expect the name as it is; the dialog check below
    // does the same with its field.
    EXPECT_EQ(console, "Dirección de '" + c.console.value_or(c.name) + "': tb1qaddr\n");
    auto dialogs = take_answered_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text, "La wallet '" + c.dialog.value_or(c.name) + "' ha sido cargada con éxito.");
  }
}

// The chooser lists names with their invisible and direction-changing
// characters escaped, so two names never look alike; the load takes the name
// as the node listed it.
TEST_F(WalletCommands, ChooserShowsInvisibleCharactersEscapedAndLoadsTheListedName) {
  // The third name differs from the first by a zero-width space alone, so unescaped the two rows
  // would look identical.
  const std::vector<std::string> names = {"minero", "mine\u202Eoren", "mi\u200Bnero", "ñandú"};
  ServingNode node;
  node.answer("listwalletdir", disk(names));
  node.answer("listwallets", ojson::array());
  node.answer("loadwallet", {{"name", names[1]}, {"warning", ""}});
  node.answer("getnewaddress", "tb1qaddr");
  std::vector<std::string> rows;
  when_chooser_shows([&](QDialog* open) {
    auto* list = open->findChild<QListWidget*>("walletList");
    for (int i = 0; i < list->count(); ++i) rows.push_back(list->item(i)->text().toStdString());
    // Chosen by index, since the row displays the escaped text and a search for the real name
    // would find nothing.
    list->setCurrentRow(1);
    QTest::mouseClick(open->findChild<QPushButton*>("loadSelectedWalletButton"), Qt::LeftButton);
  });
  queue_dialog_answer();
  testing::internal::CaptureStdout();
  click("loadWalletButton");
  // The address line is collected and dropped, to keep it out of the test's own output.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rows, (std::vector<std::string>{"minero", "mine\\u202eoren", "mi\\u200bnero", "ñandú"}));
  // Index 2 is loadwallet, after listwalletdir and listwallets. Its argument must be the listed
  // name with the real character, not the escaped text of the row.
  EXPECT_EQ(node.requests().at(2).params, ojson::array({names[1]}));
  EXPECT_EQ(ACTIVE_GUI_WALLET(), names[1]);
}

}  // namespace
