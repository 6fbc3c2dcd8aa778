// Start Mining, Stop Mining and the mining worker against an in-process node.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/durations.h"
#include "mining/mining.h"
#include "rpc/rpc.h"
#include "rpc/wire.h"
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

// Expected pane lines carry their own line end, so a test can join them and compare with the whole
// pane text. The constants named PREFIX stop short of it, because the rest of the line depends on
// the failure.
const std::string WALLET = "minero";
const std::string ADDRESS = "tb1qminero0000000000000000000000000000000";
const std::string START_LINE = "🚀 Minado PoF iniciado para wallet: minero...\n";
const std::string ADDRESS_LINE = "⛏️ Minando con dirección: " + ADDRESS + "\n";
const std::string REQUEST_LINE = "⏳ Solicitando minería PoF al nodo Core...\n";
const std::string NO_BLOCK_LINE = "🔄 Sin bloque encontrado/turno PoF. Esperando...\n";
const std::string STOP_LINE = "⛔ Minado detenido.\n";
const std::string END_LINE = "⛔ Bucle de minería terminado.\n";
const std::string NONE_LINE = "❌ Fallo al minar. Respuesta negativa de PoF: None\n";
const std::string CONNECTION_PREFIX = "[!] ERROR DE CONEXIÓN O INESPERADO: Fallo de comunicación con el nodo: ";
const std::string NO_ADDRESS_LINE = "[!] ERROR: No se pudo obtener la dirección de minería.\n";
const std::string CRITICAL_PREFIX = "[!!!] ERROR CRÍTICO: No se pudo conectar al Core RPC. ";
const std::string NO_WALLET_LINE = "[!] ERROR: Ninguna wallet seleccionada. Carga una wallet para minar.\n";
// The success line shows ten characters of a hash, so tests using this one look for "00000a1b2c".
const std::string HASH = "00000a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddee";

// `prefix` is the part of the hash expected on screen, already cut by the caller. The text starts
// with a line end of its own, so it leaves an empty line after the request line.
std::string success_line(const std::string& prefix, const std::string& wallet = WALLET) {
  return "\n✅ ¡Bloque PoF minado! Hash: " + prefix + "... (Wallet: " + wallet + ")\n";
}

// Removes each occurrence of `line`, which must not be empty: an empty one would be found at 0
// again and again. Tests use it for the stop line, which the user's side writes and which can land
// between any two lines of a running worker.
std::string without(std::string text, const std::string& line) {
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line)) text.erase(at, line.size());
  return text;
}

// Zero times gives an empty text, so an expected pane text can be built from whatever number of
// rounds the node counted.
std::string repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The real window and an in-process node, with what the tests share. Its end
// waits for every worker it started, so none outlives the node or the pane.
class Rig {
 public:
  // Gives a working address by default; a test about the fetch itself replaces the handler before
  // it calls start().
  Rig() { node.answer("getnewaddress", ADDRESS); }

  // Clearing the flag tells the workers to end, and the holds must go too, or a worker held in its
  // wait would not get as far as looking at the flag.
  ~Rig() {
    clear_mining_active();
    stop_holding(Pause::mining_round);
    stop_holding(Pause::mining_failure);
    bool ended = wait_until([&] {
      std::string text = window.text();
      // A worker ends with one of these four lines, so their sum is the number of workers that are
      // done. The start line is searched without the wallet's name, since tests use several names.
      // After a stop and a second start there are two start lines, and two endings are awaited.
      int finished = count_of(text, END_LINE) + count_of(text, NO_ADDRESS_LINE) +
                     count_of(text, CRITICAL_PREFIX) + count_of(text, NO_WALLET_LINE);
      // At least as many, not exactly as many: a test that calls mine_loop() directly gets an
      // ending without a start line, 1 against 0.
      return finished >= count_of(text, "🚀 Minado PoF iniciado para wallet: ");
    });
    EXPECT_TRUE(ended) << "a mining worker did not end:\n" << window.text();
  }

  QPushButton* start_button() const { return window.find<QPushButton>("startMiningButton"); }
  QPushButton* stop_button() const { return window.find<QPushButton>("stopMiningButton"); }
  // Calls the product's function with the window's real buttons rather than clicking them, so a
  // start can be tried even while the button is disabled.
  void start() { start_mining(window.log(), start_button(), stop_button()); }
  void stop() { stop_mining(window.log(), start_button(), stop_button()); }

  std::string text() const { return window.text(); }
  // Counts over the whole pane, earlier occurrences included: to wait for the end of a second run,
  // ask for END_LINE twice. More occurrences than asked for also pass, as rounds go on while the
  // test looks.
  bool wait_for(const std::string& line, int times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_until([&] { return count_of(text(), line) >= times; }, limit);
  }

  // "generatetoaddress" answers through `reply`.
  void mine_with(FakeNode::Handler reply) { node.on("generatetoaddress", std::move(reply)); }
  // Picks the requests of one method out of everything the node received, keeping their order, so
  // that tests can tell the first round from later ones by index.
  std::vector<FakeRequest> calls(const std::string& method) const {
    std::vector<FakeRequest> found;
    for (const auto& request : node.requests())
      if (request.method == method) found.push_back(request);
    return found;
  }

  // The flag and both buttons must agree: Start is enabled exactly when no run is current, Stop
  // exactly when one is. It does not fit after a close request, which clears the flag and leaves
  // the buttons.
  void expect_controls(bool running) const {
    EXPECT_EQ(mining_active(), running);
    EXPECT_EQ(start_button()->isEnabled(), !running);
    EXPECT_EQ(stop_button()->isEnabled(), running);
  }

  // The order of these members matters. `initial` reads the window, so it comes after it, and
  // members are destroyed in reverse, so the window goes before the node it talks to.
  FakeNode node;
  OpenWindow window;
  // What the pane held before the test did anything; expected texts are built on top of it.
  const std::string initial = window.text();
};

// The result is captured by copy, since the handler is called long after the argument, often a
// temporary, is gone.
FakeNode::Handler answering(const ojson& result) {
  return [result](const FakeRequest&) { return FakeNode::result_reply(result); };
}
FakeNode::Handler failing(int code, const std::string& message) {
  return [code, message](const FakeRequest&) { return FakeNode::error_reply(code, message); };
}
// Sends the status and body as given, without wrapping them in a reply object, for HTTP errors and
// malformed replies.
FakeNode::Handler replying(int status, const std::string& body) {
  return [status, body](const FakeRequest&) { return FakeReply{status, body, {}}; };
}

// Takes the expected wording from the classifier itself, so the tests check that the pane shows
// that text, not what it says. std::get throws if the body is classified as anything else.
std::string other_failure_text(const std::string& body) {
  return std::get<ReplyOtherFailure>(classify_reply(200, "OK", body)).text;
}

class Mining : public ToolTest {
 protected:
  // Short durations let a run go through many rounds in a test. A test that checks the real
  // lengths has to call restore_durations() first.
  void SetUp() override {
    shorten_durations();
    set_active_gui_wallet(WALLET);
  }
};

}  // namespace

// A missing name and an empty one are refused alike, before anything is changed: no pane line, no
// flag, no button and no request to the node.
TEST_F(Mining, StartWithoutAnActiveWalletOnlyShowsTheDialog) {
  for (std::optional<std::string> active : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(active ? "empty name" : "no wallet");
    set_active_gui_wallet(active);
    Rig rig;
    // The answer is queued before start(), so that the dialog finds it waiting.
    queue_dialog_answer();
    rig.start();
    ASSERT_TRUE(drain_ui_queue());
    auto dialogs = take_answered_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, DialogKind::error);
    EXPECT_EQ(dialogs[0].title, "Error de Minería");
    EXPECT_EQ(dialogs[0].text, "Debes cargar o crear una wallet para minar.");
    EXPECT_EQ(rig.text(), rig.initial);
    rig.expect_controls(false);
    EXPECT_TRUE(rig.node.requests().empty());
  }
}

// Follows one run from start to end: one address fetch, then rounds that all mine to that address.
// It also pins which lines scroll the pane and that a second start during the run is ignored.
TEST_F(Mining, RunMinesToOneAddressUntilStopped) {
  Rig rig;
  rig.mine_with(answering(ojson::array({HASH, "ffffffffffffffff"})));
  // Filler makes the text taller than the view. Without it the bar's maximum would be 0, and top
  // and bottom could not be told apart in the scroll checks.
  for (int i = 0; i < 100; ++i) append_log_no_scroll(rig.window.log(), "relleno " + std::to_string(i) + "\n");
  const std::string before = rig.text();
  QScrollBar* bar = rig.window.log()->verticalScrollBar();
  bar->setValue(0);
  ASSERT_GT(bar->maximum(), 0);

  rig.start();
  // Read straight after the call, without draining the queue: the start line has to be there when
  // start() returns.
  EXPECT_EQ(rig.text(), before + START_LINE);
  EXPECT_EQ(bar->value(), 0) << "the start line does not scroll";
  rig.expect_controls(true);

  ASSERT_TRUE(rig.wait_for(ADDRESS_LINE));
  EXPECT_EQ(bar->value(), bar->maximum()) << "worker lines scroll";
  rig.start();  // while a run is current: nothing at all
  EXPECT_EQ(count_of(rig.text(), START_LINE), 1);
  ASSERT_TRUE(rig.wait_for(success_line("00000a1b2c"), 3));
  EXPECT_EQ(rig.calls("getnewaddress").size(), 1u);
  EXPECT_TRUE(take_answered_dialogs().empty());

  // Back to the top, so that the jump to the bottom can come from the stop line.
  bar->setValue(0);
  rig.stop();
  EXPECT_TRUE(rig.text().ends_with(STOP_LINE));
  EXPECT_EQ(bar->value(), bar->maximum()) << "the stop line scrolls";
  rig.expect_controls(false);
  ASSERT_TRUE(rig.wait_for(END_LINE));

  // How many rounds fit in before the stop is left to timing, so the node's own count of requests
  // says how often the pair of lines must appear.
  auto mined = rig.calls("generatetoaddress");
  EXPECT_EQ(without(rig.text(), STOP_LINE),
            before + START_LINE + ADDRESS_LINE +
                repeat(REQUEST_LINE + success_line("00000a1b2c"), mined.size()) + END_LINE);
  EXPECT_EQ(count_of(rig.text(), STOP_LINE), 1);

  // The address is asked of the wallet's own path, while the mining call goes to the root path
  // with the fetched address as its second parameter.
  auto fetched = rig.calls("getnewaddress");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].path, "/wallet/minero");
  EXPECT_EQ(fetched[0].params, ojson::array());
  for (const auto& request : mined) {
    EXPECT_EQ(request.path, "/");
    EXPECT_EQ(request.params, ojson::array({1, ADDRESS, 1000000}));
  }
}

// Each round's outcome line is followed by the 30 s wait, or by the 60 s wait
// after an unexpected failure. The waits are held, so each round is seen.
TEST_F(Mining, EveryOutcomeGivesItsLineAndItsWait) {
  // Undoes the fixture's shortening, so that the recorded waits have the product's lengths. The
  // test does not sit through them, because it holds and releases them itself.
  restore_durations();
  record_waits();
  struct Row {
    const char* name;
    FakeNode::Handler reply;
    std::string line;
    bool failure_wait;
  };
  const std::string none = "❌ Fallo al minar. Respuesta negativa de PoF: ";
  const std::string refusal = "⚠️ Rechazo PoF: ";
  const std::string unexpected = "[!] ERROR DE CONEXIÓN O INESPERADO: ";
  // A list is a success if it has a first element and a quiet round if empty; any other result is
  // printed after the "negativa" text, null as None. "ñandúñandúñandú" must give "ñandúñandú", ten
  // characters though 14 bytes. For RPC errors the markers "PoF:" and "RPC_MISC_ERROR" are matched
  // with their case; without one the error is unexpected and gets the longer wait.
  const std::vector<Row> rows = {
      {"a block hash", answering(ojson::array({HASH})), success_line("00000a1b2c"), false},
      {"a short hash is shown whole", answering(ojson::array({"abcd", HASH})), success_line("abcd"), false},
      {"ten characters, not bytes", answering(ojson::array({"ñandúñandúñandú"})), success_line("ñandúñandú"),
       false},
      {"a first element that is no text", answering(ojson::array({123456789012345})), success_line("1234567890"),
       false},
      {"an empty list", answering(ojson::array()), NO_BLOCK_LINE, false},
      {"null", answering(nullptr), none + "None\n", false},
      {"true", answering(true), none + "True\n", false},
      {"false", answering(false), none + "False\n", false},
      {"a text", answering("rechazado"), none + "rechazado\n", false},
      {"a number", answering(-42), none + "-42\n", false},
      {"a PoF: refusal", failing(-8, "PoF: cooldown activo para esta dirección"),
       refusal + "Error RPC: PoF: cooldown activo para esta dirección (Código: -8)\n", false},
      {"PoF: anywhere in the text", failing(-1, "turno denegado (PoF: espera)"),
       refusal + "Error RPC: turno denegado (PoF: espera) (Código: -1)\n", false},
      {"an RPC_MISC_ERROR refusal", failing(-1, "RPC_MISC_ERROR: turno no concedido"),
       refusal + "Error RPC: RPC_MISC_ERROR: turno no concedido (Código: -1)\n", false},
      {"lower-case pof: is no refusal", failing(-1, "pof: cooldown"),
       unexpected + "Error RPC: pof: cooldown (Código: -1)\n", true},
      {"lower-case rpc_misc_error is no refusal", failing(-1, "rpc_misc_error"),
       unexpected + "Error RPC: rpc_misc_error (Código: -1)\n", true},
      {"another RPC failure", failing(-5, "Invalid address"),
       unexpected + "Error RPC: Invalid address (Código: -5)\n", true},
      {"a reply without result", replying(200, R"({"id": 1})"),
       unexpected + other_failure_text(R"({"id": 1})") + "\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Just the expected kind of wait is held. A worker that chose the other kind would not show up
    // in wait_for_held(), and the row would fail.
    const Pause wait = row.failure_wait ? Pause::mining_failure : Pause::mining_round;
    // Each row compares the whole list of requested waits, so those of the row before must be
    // gone.
    clear_requested_waits();
    hold_pause(wait);
    Rig rig;
    rig.mine_with(row.reply);
    rig.start();
    ASSERT_TRUE(wait_for_held(wait));
    EXPECT_EQ(rig.text(), rig.initial + START_LINE + ADDRESS_LINE + REQUEST_LINE + row.line);
    release_pause(wait);
    // Both conditions are needed: two requests show that a second round has reached its wait, and
    // one held shows that the first wait has really been left.
    ASSERT_TRUE(wait_until([&] { return times_requested(wait) == 2 && held_waits(wait) == 1; }, 60s));
    // The worker is held in its second wait here, so the run has exactly two rounds whatever the
    // timing.
    rig.stop();
    release_pause(wait);
    ASSERT_TRUE(rig.wait_for(END_LINE));

    // The product's waits and the call limit of the address and of each round.
    const RequestedWait pause{wait, WaitKind::pause, row.failure_wait ? 60s : 30s};
    const RequestedWait limit{Pause::rpc_call, WaitKind::limit, 10s};
    // In order: the limit of the address call, then for each of the two rounds the limit of its
    // call followed by its pause.
    EXPECT_EQ(requested_waits(), (std::vector<RequestedWait>{limit, limit, pause, limit, pause}));
    EXPECT_EQ(without(rig.text(), STOP_LINE),
              rig.initial + START_LINE + ADDRESS_LINE + repeat(REQUEST_LINE + row.line, 2) + END_LINE);
    EXPECT_EQ(rig.calls("generatetoaddress").size(), 2u);
    EXPECT_TRUE(take_answered_dialogs().empty());
  }
}

// A worker that gets no usable address ends after one line but leaves the flag and buttons as for
// a running one. A new start is therefore ignored until Stop Mining is used.
TEST_F(Mining, AddressFetchEarlyEndsLeaveTheControlsSet) {
  struct Row {
    const char* name;
    FakeNode::Handler reply;
    std::string line;
    bool dialog;
  };
  const std::vector<Row> rows = {
      {"absent", answering(nullptr), NO_ADDRESS_LINE, false},
      {"empty text", answering(""), NO_ADDRESS_LINE, false},
      {"no text", answering(42), NO_ADDRESS_LINE, false},
      {"HTTP error", replying(500, ""), NO_ADDRESS_LINE, true},
      {"RPC failure", failing(-18, "Requested wallet does not exist or is not loaded"),
       CRITICAL_PREFIX + "Error RPC: Requested wallet does not exist or is not loaded (Código: -18)\n", false},
      {"malformed reply", replying(200, "[]"), CRITICAL_PREFIX + other_failure_text("[]") + "\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.node.on("getnewaddress", row.reply);
    // Mining would be answered normally, so a worker that went on would show it by a further
    // request and further lines.
    rig.mine_with(answering(ojson::array()));
    // Only the HTTP error opens a dialog, and its line is awaited below, so the answer must be
    // ready before the start.
    if (row.dialog) queue_dialog_answer();
    rig.start();
    ASSERT_TRUE(rig.wait_for(row.line));
    // Nothing marks the worker's end: a worker that wrongly went on after its
    // line gets several rounds' worth of time to show it.
    pump_events(80ms);
    EXPECT_EQ(rig.text(), rig.initial + START_LINE + row.line);
    EXPECT_TRUE(requested_pauses().empty());
    // The address request must be the single one: no retry and no mining call.
    EXPECT_EQ(rig.node.methods(), std::vector<std::string>{"getnewaddress"});
    EXPECT_EQ(take_answered_dialogs().size(), row.dialog ? 1u : 0u);
    rig.expect_controls(true);

    rig.start();  // the controls are set: nothing happens
    ASSERT_TRUE(drain_ui_queue());
    EXPECT_EQ(rig.text(), rig.initial + START_LINE + row.line);
    EXPECT_EQ(rig.node.requests().size(), 1u);

    rig.stop();
    rig.expect_controls(false);
    ASSERT_TRUE(drain_ui_queue());
    EXPECT_EQ(rig.text(), rig.initial + START_LINE + row.line + STOP_LINE);
  }
}

// start_mining() refuses an empty name before there is a worker, so the loop is called directly,
// on the test's thread, to reach its own check.
TEST_F(Mining, WorkerWithoutAnActiveWalletWritesItsLineAndEnds) {
  Rig rig;
  set_active_gui_wallet("");
  mine_loop(rig.window.log(), 0);
  ASSERT_TRUE(drain_ui_queue());
  EXPECT_EQ(rig.text(), rig.initial + NO_WALLET_LINE);
  EXPECT_TRUE(rig.node.requests().empty());
}

// Clearing the flag does not wake the worker. It looks again once its wait is over, then writes
// the end line without another request.
TEST_F(Mining, AStopTakesEffectOnlyWhenTheWaitHasRunOut) {
  struct Row {
    const char* name;
    std::function<void(Rig&)> stop;
    bool stop_line;  // the close request clears the flag alone
  };
  const std::vector<Row> rows = {
      {"Stop Mining", [](Rig& rig) { rig.stop(); }, true},
      {"the close request", [](Rig&) { clear_mining_active(); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Held before the run starts, so that the first round's wait is caught.
    hold_pause(Pause::mining_round);
    Rig rig;
    rig.mine_with(answering(ojson::array()));
    rig.start();
    ASSERT_TRUE(wait_for_held(Pause::mining_round));
    row.stop(rig);
    const std::string at_stop = rig.initial + START_LINE + ADDRESS_LINE + REQUEST_LINE + NO_BLOCK_LINE +
                                (row.stop_line ? STOP_LINE : "");
    EXPECT_EQ(rig.text(), at_stop);
    EXPECT_FALSE(mining_active());
    // The close request touches neither button, so they still look as during a run: Start
    // disabled, Stop enabled.
    EXPECT_EQ(rig.start_button()->isEnabled(), row.stop_line);
    EXPECT_EQ(rig.stop_button()->isEnabled(), !row.stop_line);

    // The check is that the worker does not move: nothing would mark it.
    pump_events(50ms);
    EXPECT_EQ(held_waits(Pause::mining_round), 1) << "the wait is not cut short";
    EXPECT_EQ(rig.text(), at_stop);
    release_pause(Pause::mining_round);
    // The end line is the worker's last act.
    ASSERT_TRUE(rig.wait_for(END_LINE));
    ASSERT_TRUE(drain_ui_queue());
    EXPECT_EQ(rig.text(), at_stop + END_LINE);
    EXPECT_EQ(rig.calls("generatetoaddress").size(), 1u);
  }
}

// The address line still comes after the stop line, because the fetch under way is finished. The
// flag is looked at before the first mining request, so none is sent.
TEST_F(Mining, StopWhileTheAddressIsFetchedEndsWithoutARequest) {
  Rig rig;
  rig.node.on("getnewaddress", [](const FakeRequest&) {
    FakeReply reply = FakeNode::result_reply(ADDRESS);
    // Keeps the fetch open long enough for stop() to come before its reply.
    reply.delay = 200ms;
    return reply;
  });
  rig.mine_with(answering(ojson::array()));
  rig.start();
  rig.stop();
  // The end line is the worker's last act.
  ASSERT_TRUE(rig.wait_for(END_LINE));
  ASSERT_TRUE(drain_ui_queue());
  EXPECT_EQ(rig.text(), rig.initial + START_LINE + STOP_LINE + ADDRESS_LINE + END_LINE);
  EXPECT_EQ(rig.node.methods(), std::vector<std::string>{"getnewaddress"});
}

// By the time the old worker's wait ends, the second start has set the flag again, so the flag
// alone could not tell that worker to end. The old run must still write its end line and mine no
// more.
TEST_F(Mining, StopThenStartNeverRevivesTheOldRun) {
  hold_pause(Pause::mining_round);
  Rig rig;
  std::atomic<int> fetches{0};
  rig.node.on("getnewaddress", [&fetches](const FakeRequest&) {
    // The first fetch belongs to the first run and the next to the second, which gives each run an
    // address of its own.
    return FakeNode::result_reply(++fetches == 1 ? "runA-addr" : "runB-addr");
  });
  // The hash names the address mined to, so each line tells its run.
  rig.mine_with([](const FakeRequest& request) { return FakeNode::result_reply(ojson::array({request.params[1]})); });
  // "runA-addr" has nine characters, fewer than the ten the success line shows, so it appears
  // whole.
  const std::string old_outcome = success_line("runA-addr");
  const std::string new_outcome = success_line("runB-addr");

  rig.start();
  ASSERT_TRUE(wait_for_held(Pause::mining_round));
  rig.stop();
  rig.start();  // the old worker is still in its wait
  EXPECT_TRUE(mining_active());
  ASSERT_TRUE(wait_for_held(Pause::mining_round, 2));  // both runs in their waits
  EXPECT_EQ(count_of(rig.text(), new_outcome), 1) << "the new run's first lines come at once";
  EXPECT_EQ(count_of(rig.text(), END_LINE), 0);
  // Both waits end: the old run's worker ends, the new one goes on.
  release_pause(Pause::mining_round);
  ASSERT_TRUE(rig.wait_for(END_LINE));
  ASSERT_TRUE(rig.wait_for(new_outcome, 2));
  // The release freed the waits held at that moment; the new run's next wait is held again.
  // Stopping there fixes its number of rounds at two.
  ASSERT_TRUE(wait_for_held(Pause::mining_round));
  rig.stop();
  release_pause(Pause::mining_round);
  ASSERT_TRUE(rig.wait_for(END_LINE, 2));

  const std::string text = rig.text();
  // The two lines are adjacent because the old worker was held between stop and start and could
  // write nothing. What stands before them is the first run's whole output up to its wait.
  const std::string second_start = STOP_LINE + START_LINE;
  ASSERT_NE(text.find(second_start), std::string::npos);
  EXPECT_EQ(text.substr(0, text.find(second_start)),
            rig.initial + START_LINE + "⛏️ Minando con dirección: runA-addr\n" + REQUEST_LINE + old_outcome);
  EXPECT_LT(text.find(second_start), text.find("⛏️ Minando con dirección: runB-addr\n"));
  EXPECT_LT(text.find(new_outcome), text.find(END_LINE));

  auto mined = rig.calls("generatetoaddress");
  // One round of the old run and two of the new one; a fourth would mean that a stopped run had
  // mined again.
  ASSERT_EQ(mined.size(), 3u);
  EXPECT_EQ(mined[0].params[1], "runA-addr");
  for (size_t i = 1; i < mined.size(); ++i) EXPECT_EQ(mined[i].params[1], "runB-addr") << i;
  EXPECT_EQ(rig.calls("getnewaddress").size(), 2u);
}

// The wallet's name is read anew for the success lines, while the address is fetched once per run.
// After a switch the lines name the new wallet, and the blocks still go to the old one's address.
TEST_F(Mining, AWalletLoadedDuringARunIsNamedWhileTheRunKeepsItsAddress) {
  set_active_gui_wallet("primera");
  Rig rig;
  rig.node.on("getnewaddress",
              [](const FakeRequest& request) { return FakeNode::result_reply("addr-" + request.path.substr(8)); });
  rig.mine_with(answering(ojson::array({HASH})));
  rig.start();
  ASSERT_TRUE(rig.wait_for(success_line("00000a1b2c", "primera")));
  set_active_gui_wallet("segunda");
  ASSERT_TRUE(rig.wait_for(success_line("00000a1b2c", "segunda"), 2));
  rig.stop();
  ASSERT_TRUE(rig.wait_for(END_LINE));

  const std::string text = without(rig.text(), STOP_LINE);
  EXPECT_TRUE(text.starts_with(rig.initial + "🚀 Minado PoF iniciado para wallet: primera...\n" +
                               "⛏️ Minando con dirección: addr-primera\n" + REQUEST_LINE +
                               success_line("00000a1b2c", "primera")));
  EXPECT_TRUE(text.ends_with(success_line("00000a1b2c", "segunda") + END_LINE));
  auto fetched = rig.calls("getnewaddress");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].path, "/wallet/primera");
  for (const auto& request : rig.calls("generatetoaddress")) EXPECT_EQ(request.params[1], "addr-primera");
}

TEST_F(Mining, AnHttpErrorDialogHoldsTheWorkerUntilDismissed) {
  Rig rig;
  std::atomic<int> calls{0};
  rig.mine_with([&calls](const FakeRequest&) {
    // Only the first mining call fails; later ones give an empty list, whose line shows that the
    // worker went on.
    if (++calls == 1) return FakeReply{500, "", {}};
    return FakeNode::result_reply(ojson::array());
  });

  // A real dialog: it is dismissed only after the worker has had time for
  // several rounds, and the pane and the node are looked at while it is open.
  QString title, shown_text;
  std::string pane_while_open;
  size_t requests_while_open = 0;
  QElapsedTimer open_for;
  QTimer closer;
  closer.setInterval(10);
  // The timer has to work from inside the open dialog. The first tick that finds the box notes its
  // texts and starts the clock; ticks in the next 150 ms do nothing; the one after that looks at
  // the pane and the node and presses OK.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    QMessageBox* box = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<QMessageBox*>(widget); found && found->isVisible()) box = found;
    if (box == nullptr) return;
    // An elapsed timer is not valid until it is started, so this marks the first sight of the box.
    if (!open_for.isValid()) {
      open_for.start();
      title = box->windowTitle();
      shown_text = box->text();
      return;
    }
    if (open_for.elapsed() < 150) return;
    // Both are read before the click, which lets the worker go on.
    pane_while_open = rig.text();
    requests_while_open = rig.calls("generatetoaddress").size();
    box->button(QMessageBox::Ok)->click();
    closer.stop();
  });
  closer.start();

  const std::string none_line = "❌ Fallo al minar. Respuesta negativa de PoF: None\n";
  rig.start();
  // This line can only come from the second call, so reaching it means that the dialog was
  // dismissed.
  ASSERT_TRUE(rig.wait_for(NO_BLOCK_LINE));
  rig.stop();
  ASSERT_TRUE(rig.wait_for(END_LINE));

  EXPECT_EQ(title, "Error RPC");
  EXPECT_EQ(shown_text, "Error HTTP 500: Internal Server Error");
  EXPECT_EQ(requests_while_open, 1u);
  EXPECT_EQ(pane_while_open, rig.initial + START_LINE + ADDRESS_LINE + REQUEST_LINE);
  // Once dismissed, the failed call is reported like a null result and the next round follows.
  // Only the beginning is compared, since more rounds may fit in before the stop.
  EXPECT_TRUE(without(rig.text(), STOP_LINE)
                  .starts_with(rig.initial + START_LINE + ADDRESS_LINE + REQUEST_LINE + none_line + REQUEST_LINE +
                               NO_BLOCK_LINE));
}

// With null buttons the run still starts, reports and stops. The window's own buttons were not
// handed over, so they must keep their idle state.
TEST_F(Mining, AbsentButtonsAreSkipped) {
  Rig rig;
  rig.mine_with(answering(ojson::array()));
  start_mining(rig.window.log(), nullptr, nullptr);
  EXPECT_TRUE(mining_active());
  ASSERT_TRUE(rig.wait_for(NO_BLOCK_LINE));
  stop_mining(rig.window.log(), nullptr, nullptr);
  EXPECT_FALSE(mining_active());
  ASSERT_TRUE(rig.wait_for(END_LINE));
  EXPECT_TRUE(rig.start_button()->isEnabled());
  EXPECT_FALSE(rig.stop_button()->isEnabled());
  EXPECT_TRUE(rig.text().starts_with(rig.initial + START_LINE + ADDRESS_LINE));
  EXPECT_EQ(count_of(rig.text(), STOP_LINE), 1);
}

// The run goes on reporting each round's outcome after the node has gone,
// the window answers its buttons, and closing it still shuts down.
TEST_F(Mining, TheNodeGoingAwayMidRunLeavesTheRunReportingAndTheWindowUsable) {
  struct Case {
    const char* name;
    bool hang_up;  // false: the node's port refuses; true: each call is cut off without a reply
    std::string line;
  };
  const std::vector<Case> cases = {
      {"killed between calls", false, NONE_LINE},
      {"dies during each call", true, CONNECTION_PREFIX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's handler refers to these two, so they are declared before it and outlive it.
    std::atomic<int> rounds{0};
    std::atomic<bool> dead{false};
    auto node = std::make_unique<RawServer>([&](int fd, const std::string& body) {
      if (dead) return;  // hung up: closed without a reply
      const std::string method = method_of(body);
      if (method == "getnewaddress") {
        send_all(fd, http_reply("HTTP/1.1 200 OK", R"({"result": "tb1qaddr", "error": null})"));
      } else {
        ++rounds;
        send_all(fd, http_reply("HTTP/1.1 200 OK", R"({"result": [], "error": null})"));
      }
    });
    // This test builds its own window instead of a Rig, which would bring its own node, and it
    // clicks the real buttons.
    OpenWindow window;
    auto* start = window.find<QPushButton>("startMiningButton");
    auto* stop = window.find<QPushButton>("stopMiningButton");
    QTest::mouseClick(start, Qt::LeftButton);
    // Two answered rounds show that the run is past the address fetch, so the loss of the node
    // hits mining and not the start.
    ASSERT_TRUE(wait_until([&] { return rounds >= 2; }));
    // The two deaths read differently: a refused connection counts as a round without a result and
    // gives the None line, while a call cut off midway gives the connection error.
    if (c.hang_up) dead = true;
    else node->kill();
    // Three reports, so that the run is seen to go on after the first failure.
    ASSERT_TRUE(wait_until([&] { return count_of(window.text(), c.line) >= 3; })) << window.text();
    EXPECT_TRUE(mining_active());

    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_TRUE(start->isEnabled());
    // The worker must have ended before the window is closed, so that the shutdown is looked at by
    // itself.
    ASSERT_TRUE(wait_until([&] { return window.text().ends_with(END_LINE); })) << window.text();
    EXPECT_EQ(count_of(window.text(), STOP_LINE), 1);

    // Captured from just before the close, so the console text begins with the shutdown.
    testing::internal::CaptureStdout();
    window.root()->close();
    // Kept in a variable and checked after the capture has been ended; a fatal check here would
    // leave standard output redirected.
    const bool closed = wait_until([&] { return window.destroyed(); });
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closed);
    // With the node gone, the shutdown's attempt to stop it fails. That gives a warning, and the
    // closing line must still come last.
    EXPECT_NE(console.find("   ⚠️ No se pudo contactar al nodo para detenerlo: "), std::string::npos) << console;
    EXPECT_TRUE(console.ends_with("   ✅ Cerrando aplicación.\n")) << console;
  }
}
