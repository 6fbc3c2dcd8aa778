// The GET INFO status report: its calls, the block's exact bytes, and what
// happens when a call fails.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <clocale>
#include <locale>
#include <tuple>

#include "base/durations.h"
#include "monitor/status.h"
#include "rpc/rpc.h"
#include "support/fake_node.h"
#include "support/gui_helpers.h"
#include "support/tool_test.h"
#include "ui/dialogs.h"
#include "ui/ui.h"
#include "wallets/wallets.h"

using namespace std::chrono_literals;

namespace {

// Keeps method and path together, in the order the node recorded them, so one comparison checks
// which calls were made, their sequence and whether each went to the node or to a wallet's own
// path.
std::vector<std::pair<std::string, std::string>> calls_to(const FakeNode& node) {
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& request : node.requests()) calls.emplace_back(request.method, request.path);
  return calls;
}

// The block as the report writes it.
std::string block(const std::string& chain, const std::string& blocks, const std::string& peers,
                  const std::optional<std::pair<std::string, std::string>>& wallet_and_balance,
                  const std::string& loaded) {
  // Takes every value as finished text, balance included, so an expected block never passes
  // through the formatting under test. Without a wallet, one "Ninguna seleccionada" line stands
  // where the two wallet lines would be.
  std::string text = "\n--- NODE & WALLET INFO ---\n🔗 Network: " + chain + "\n🧱 Block Height: " + blocks +
                     "\n🤝 Peers: " + peers + "\n\n--- WALLET STATUS ---\n";
  if (wallet_and_balance) {
    const auto& [name, balance] = *wallet_and_balance;
    text += "✅ Wallet ACTIVA (GUI): " + name + "\n💰 Balance de " + name + ": " + balance + " ORVA\n";
  } else {
    text += "❌ Wallet ACTIVA (GUI): Ninguna seleccionada.\n";
  }
  return text + "📂 Wallets Cargadas (Core): " + loaded + "\n--------------------------\n\n";
}

// Only chain and blocks show up in the expected blocks, as "test" and "120". The other fields must
// leave no trace in the pane.
const ojson CHAIN = {{"chain", "test"}, {"blocks", 120}, {"headers", 120},
                     {"bestblockhash", "00ab"}, {"difficulty", 4.6e-10}, {"verificationprogress", 1}};

// Drives the report as a user would: a test scripts the node's replies, sets the active wallet,
// clicks the button and compares the text that was added. SetUp runs after the members are built,
// so durations are shortened once node and window already exist.
class StatusReport : public ToolTest {
 protected:
  void SetUp() override { shorten_durations(); }

  // Presses GET INFO and gives what it added to the pane.
  std::string report() {
    // The old text must still be the start of the new one. If it is not, the returned marker
    // matches no expected block and the test fails. The same check ensures that the new text is at
    // least as long as the old, so the substr below cannot go out of range.
    std::string before = window.text();
    QTest::mouseClick(window.find<QPushButton>("getInfoButton"), Qt::LeftButton);
    // Read straight after the click with no waiting, so the block has to be in the pane by the
    // time the click's handler returns.
    std::string after = window.text();
    if (after.compare(0, before.size(), before) != 0) return "<pane rewritten>";
    return after.substr(before.size());
  }

  // Declared before the window, so it is built first and outlives the window on teardown.
  FakeNode node;
  OpenWindow window;
};

// One row of the table: the wallet chosen in the window, the replies to script, and the calls,
// dialogs and text that must follow.
struct ReportCase {
  const char* name;
  std::optional<std::string> active;
  std::function<void(FakeNode&)> answers;
  std::vector<std::pair<std::string, std::string>> calls;
  size_t dialogs;  // "Error RPC" dialogs before the block
  std::string block;
};

TEST_F(StatusReport, WritesTheBlockExactly) {
  // Replies of megabytes, under a sanitizer on a busy machine: only a hang
  // may end a call here.
  set_duration(Pause::rpc_call, 60s);
  // These three calls go to the node's root path in this order, whether or not a wallet is active.
  // getwalletinfo comes last, and only with an active wallet.
  const std::vector<std::pair<std::string, std::string>> node_calls = {
      {"getblockchaininfo", "/"}, {"getconnectioncount", "/"}, {"listwallets", "/"}};
  // Works on a copy, so node_calls stays as it is for the rows without a wallet. The path is given
  // already percent-escaped: "mi wallet/ñ" is expected as "/wallet/mi%20wallet%2F%C3%B1".
  auto with_wallet = [&](const std::string& path) {
    auto calls = node_calls;
    calls.emplace_back("getwalletinfo", path);
    return calls;
  };
  auto usual = [](FakeNode& node) {
    node.answer("getblockchaininfo", CHAIN);
    node.answer("getconnectioncount", 0);
    node.answer("listwallets", ojson::array({"minero"}));
    node.answer("getwalletinfo", {{"walletname", "minero"}, {"balance", 12.5}, {"txcount", 3}});
  };
  // Scripts the usual replies first and then the change, so the later answer for a method is the
  // one that counts. The returned lambda captures by value because it is called long after plus
  // has returned and its parameter is gone.
  auto plus = [usual](std::function<void(FakeNode&)> change) {
    return [usual, change](FakeNode& node) {
      usual(node);
      change(node);
    };
  };
  // Markup and a line nearly as long as a pane line holds, shown as they are.
  const std::string long_chain = "<b>tëst</b> &amp; 😀 " + std::string(PANE_LINE_LIMIT - 100, 'x');
  // Values of megabytes: the report writes the first line's worth of each,
  // with "…", so the block stays a few lines long.
  const std::string huge_chain(5 << 20, 'c');
  // An emoji takes four bytes in UTF-8, so 1,310,720 copies make 5,242,880 bytes, the same size as
  // huge_chain.
  std::string emoji_chain;
  for (int i = 0; i < (5 << 20) / 4; ++i) emoji_chain += "😀";
  // PANE_LINE_LIMIT whole emoji, four times that many bytes: the limit counts characters, and a
  // cut by bytes would come too early and could split one.
  std::string emoji_cut;
  for (long i = 0; i < PANE_LINE_LIMIT; ++i) emoji_cut += "😀";
  // Has to be longer than PANE_LINE_LIMIT, so that the name overflows a line by itself. In the
  // list of loaded wallets the cut then falls inside this first name and none of the 2,000 behind
  // it shows. The request path still carries the name in full.
  const std::string long_name(6'000, 'n');
  ojson many_names = ojson::array({long_name});
  for (int i = 0; i < 2'000; ++i) many_names.push_back("cartera_" + std::to_string(i));
  const std::string cut = "…";
  // The first two rows spell out the whole text instead of calling block(), which ties that helper
  // to the exact bytes the other rows rely on.
  const std::vector<ReportCase> cases = {
      {"active wallet that has mined", "minero", usual, with_wallet("/wallet/minero"), 0,
       "\n--- NODE & WALLET INFO ---\n"
       "🔗 Network: test\n"
       "🧱 Block Height: 120\n"
       "🤝 Peers: 0\n"
       "\n--- WALLET STATUS ---\n"
       "✅ Wallet ACTIVA (GUI): minero\n"
       "💰 Balance de minero: 12.50000000 ORVA\n"
       "📂 Wallets Cargadas (Core): minero\n"
       "--------------------------\n\n"},
      {"no active wallet", std::nullopt, usual, node_calls, 0,
       "\n--- NODE & WALLET INFO ---\n"
       "🔗 Network: test\n"
       "🧱 Block Height: 120\n"
       "🤝 Peers: 0\n"
       "\n--- WALLET STATUS ---\n"
       "❌ Wallet ACTIVA (GUI): Ninguna seleccionada.\n"
       "📂 Wallets Cargadas (Core): minero\n"
       "--------------------------\n\n"},
      {"empty active name counts as none", "", usual, node_calls, 0,
       block("test", "120", "0", std::nullopt, "minero")},
      {"chain without blocks", "minero",
       plus([](FakeNode& node) { node.answer("getblockchaininfo", {{"chain", "test"}}); }),
       with_wallet("/wallet/minero"), 0, block("test", "?", "0", {{"minero", "12.50000000"}}, "minero")},
      {"blocks without chain", "minero",
       plus([](FakeNode& node) { node.answer("getblockchaininfo", {{"blocks", 7}}); }),
       with_wallet("/wallet/minero"), 0, block("?", "7", "0", {{"minero", "12.50000000"}}, "minero")},
      {"wallet object without balance", "minero",
       plus([](FakeNode& node) { node.answer("getwalletinfo", {{"walletname", "minero"}}); }),
       with_wallet("/wallet/minero"), 0, block("test", "120", "0", {{"minero", "0.00000000"}}, "minero")},
      {"two loaded wallets", "a", plus([](FakeNode& node) { node.answer("listwallets", ojson::array({"a", "b"})); }),
       with_wallet("/wallet/a"), 0, block("test", "120", "0", {{"a", "12.50000000"}}, "a, b")},
      {"empty values take the defaults", "minero",
       [](FakeNode& node) {
         // Empty values count as missing even when their type is wrong: false gives "?" for both
         // chain and height, and an empty object as the wallet list gives "Ninguna". A non-empty
         // value of the wrong type is another matter, see the balance row in
         // RaisedFailureWritesNothing.
         node.answer("getblockchaininfo", false);
         node.answer("getconnectioncount", "");
         node.answer("listwallets", ojson::object());
         node.answer("getwalletinfo", ojson::array());
       },
       with_wallet("/wallet/minero"), 0, block("?", "?", "0", {{"minero", "0.00000000"}}, "Ninguna")},
      {"null results take the defaults", "minero",
       [](FakeNode& node) {
         // A null result is a successful reply without a value, so the defaults appear with no
         // dialog, unlike the HTTP errors further down.
         for (const char* method : {"getblockchaininfo", "getconnectioncount", "listwallets", "getwalletinfo"}) {
           node.answer(method, nullptr);
         }
       },
       with_wallet("/wallet/minero"), 0, block("?", "?", "0", {{"minero", "0.00000000"}}, "Ninguna")},
      {"numbers as the node gives them", "minero",
       plus([](FakeNode& node) {
         // The height must come out without digit grouping, and the ninth decimal of the balance
         // rounds the eighth up: 0.123456789 becomes 0.12345679.
         node.answer("getblockchaininfo", {{"chain", "main"}, {"blocks", 2500000}});
         node.answer("getconnectioncount", 8);
         node.answer("getwalletinfo", {{"balance", 0.123456789}});
       }),
       with_wallet("/wallet/minero"), 0, block("main", "2500000", "8", {{"minero", "0.12345679"}}, "minero")},
      {"blocks as a float", std::nullopt,
       plus([](FakeNode& node) { node.answer("getblockchaininfo", {{"chain", "test"}, {"blocks", 5.0}}); }),
       node_calls, 0, block("test", "5.0", "0", std::nullopt, "minero")},
      {"chain with markup, non-ASCII and great length", std::nullopt,
       plus([&](FakeNode& node) { node.answer("getblockchaininfo", {{"chain", long_chain}, {"blocks", 1}}); }),
       node_calls, 0, block(long_chain, "1", "0", std::nullopt, "minero")},
      {"chain of 5 MB", std::nullopt,
       plus([&](FakeNode& node) { node.answer("getblockchaininfo", {{"chain", huge_chain}, {"blocks", 1}}); }),
       node_calls, 0, block(huge_chain.substr(0, PANE_LINE_LIMIT) + cut, "1", "0", std::nullopt, "minero")},
      {"chain of 5 MB of emoji, cut between characters", std::nullopt,
       plus([&](FakeNode& node) { node.answer("getblockchaininfo", {{"chain", emoji_chain}, {"blocks", 1}}); }),
       node_calls, 0, block(emoji_cut + cut, "1", "0", std::nullopt, "minero")},
      {"active and loaded names past a line", long_name,
       plus([&](FakeNode& node) { node.answer("listwallets", many_names); }), with_wallet("/wallet/" + long_name), 0,
       block("test", "120", "0", {{long_name.substr(0, PANE_LINE_LIMIT) + cut, "12.50000000"}},
             long_name.substr(0, PANE_LINE_LIMIT) + cut)},
      {"wallet name that needs escaping", "mi wallet/ñ",
       plus([](FakeNode& node) { node.answer("listwallets", ojson::array({"mi wallet/ñ", "otra"})); }),
       with_wallet("/wallet/mi%20wallet%2F%C3%B1"), 0,
       block("test", "120", "0", {{"mi wallet/ñ", "12.50000000"}}, "mi wallet/ñ, otra")},
      {"HTTP error on every call, no active wallet", std::nullopt,
       [](FakeNode& node) {
         // getwalletinfo is made to fail too, although it must not be called here: a stray call
         // would show up as a fourth request and a fourth dialog.
         for (const char* method : {"getblockchaininfo", "getconnectioncount", "listwallets", "getwalletinfo"}) {
           node.status(method, 500);
         }
       },
       node_calls, 3, block("?", "?", "0", std::nullopt, "Ninguna")},
      {"HTTP error on every call, active wallet", "minero",
       [](FakeNode& node) {
         // An HTTP error costs one dialog and one default, and the report goes on to its next
         // call. The wallet's name still appears because it comes from the window's selection, not
         // from the node; only the balance falls back to zero.
         for (const char* method : {"getblockchaininfo", "getconnectioncount", "listwallets", "getwalletinfo"}) {
           node.status(method, 503);
         }
       },
       with_wallet("/wallet/minero"), 4, block("?", "?", "0", {{"minero", "0.00000000"}}, "Ninguna")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The report talks to this node instead of the fixture's, so the calls recorded belong to this
    // row alone.
    FakeNode fresh;
    c.answers(fresh);
    // Set for every row, nullopt included, or the wallet of the row before would stay active.
    set_active_gui_wallet(c.active);
    // Queued before the click, because the dialogs open while the click is still being handled.
    for (size_t i = 0; i < c.dialogs; ++i) queue_dialog_answer();
    EXPECT_EQ(report(), c.block);
    EXPECT_EQ(calls_to(fresh), c.calls);
    auto shown = take_answered_dialogs();
    EXPECT_EQ(shown.size(), c.dialogs);
    for (const auto& dialog : shown) EXPECT_EQ(dialog.title, "Error RPC");
    // Drops answers left over when fewer dialogs appeared than expected, so one failing row does
    // not upset the next.
    clear_dialog_answers();
  }
}

TEST_F(StatusReport, UnreachableNodeGivesEveryDefaultWithoutDialog) {
  // Replaces the address of the fixture's node with a local port where no node listens. A failed
  // connection is treated more quietly than an HTTP error: defaults, but no dialog.
  set_rpc_url("http://127.0.0.1:1/");
  set_active_gui_wallet("minero");
  EXPECT_EQ(report(), block("?", "?", "0", {{"minero", "0.00000000"}}, "Ninguna"));
  EXPECT_TRUE(take_answered_dialogs().empty());
}

// A raised failure in any call leaves the pane as it was, skips the calls
// after it, and goes to standard error.
TEST_F(StatusReport, RaisedFailureWritesNothing) {
  // methods ends with the call that fails, or holds all four when the failure comes after them.
  // error_text need only occur somewhere in what reaches standard error.
  struct Case {
    const char* name;
    std::function<void(FakeNode&)> breaks;
    std::vector<std::string> methods;
    std::string error_text;
  };
  const std::vector<Case> cases = {
      {"getblockchaininfo", [](FakeNode& node) { node.fail("getblockchaininfo", -28, "Loading block index..."); },
       {"getblockchaininfo"}, "Error RPC: Loading block index... (Código: -28)"},
      {"getconnectioncount, not JSON",
       [](FakeNode& node) {
         // The HTTP status is fine but the body cannot be parsed, so this is reported under "Error
         // en get_info" and not as an RPC error.
         node.on("getconnectioncount", [](const FakeRequest&) { return FakeReply{200, "no es JSON", {}}; });
       },
       {"getblockchaininfo", "getconnectioncount"}, "Error en get_info"},
      {"listwallets", [](FakeNode& node) { node.fail("listwallets", -1, "fallo"); },
       {"getblockchaininfo", "getconnectioncount", "listwallets"}, "Error RPC: fallo (Código: -1)"},
      {"getwalletinfo", [](FakeNode& node) { node.fail("getwalletinfo", -18, "Requested wallet does not exist"); },
       {"getblockchaininfo", "getconnectioncount", "listwallets", "getwalletinfo"},
       "Error RPC: Requested wallet does not exist (Código: -18)"},
      // A balance that is not a number cannot be written with 8 decimals.
      {"balance not a number", [](FakeNode& node) { node.answer("getwalletinfo", {{"balance", "12.5"}}); },
       {"getblockchaininfo", "getconnectioncount", "listwallets", "getwalletinfo"}, "balance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode fresh;
    fresh.answer("getblockchaininfo", CHAIN);
    fresh.answer("getconnectioncount", 1);
    fresh.answer("listwallets", ojson::array({"minero"}));
    fresh.answer("getwalletinfo", {{"balance", 1}});
    // Runs after the good replies are in place, so it overrides just the one it breaks.
    c.breaks(fresh);
    set_active_gui_wallet("minero");
    testing::internal::CaptureStderr();
    // In the balance row all four calls succeed and only the formatting fails, so an empty result
    // there shows that nothing is written until the whole block is ready.
    EXPECT_EQ(report(), "");
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(c.error_text), std::string::npos) << errors;
    EXPECT_EQ(fresh.methods(), c.methods);
  }
}

TEST_F(StatusReport, ScrollsToTheEndAfterTheBlock) {
  node.answer("getblockchaininfo", CHAIN);
  node.answer("getconnectioncount", 0);
  node.answer("listwallets", ojson::array());
  std::string many;
  for (int i = 0; i < 300; ++i) many += "línea " + std::to_string(i) + "\n";
  append_log_no_scroll(window.log(), many);
  QScrollBar* bar = window.log()->verticalScrollBar();
  // Starts from the top, so only the report itself can bring the pane to its end.
  bar->setValue(0);
  EXPECT_EQ(report(), block("test", "120", "0", std::nullopt, "Ninguna"));
  // Without enough text to scroll, maximum would be 0 and the next check would pass without
  // proving anything.
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
}

// Lines that workers post while the report's calls run land before the block
// (when a dialog's wait serves them) or after it, never inside.
TEST_F(StatusReport, WorkerLinesNeverLandInsideTheBlock) {
  LogPane* pane = window.log();
  // The line is posted before the reply is returned, so it is already waiting when the report
  // receives that call's answer.
  auto posting = [pane](std::string line, FakeReply reply) {
    return [pane, line, reply](const FakeRequest&) {
      append_log(pane, line);  // from the server's thread, as a worker would
      return reply;
    };
  };
  node.on("getblockchaininfo", posting("⛏️ primera\n", FakeNode::result_reply(CHAIN)));
  node.on("getconnectioncount", posting("⛏️ segunda\n", FakeNode::result_reply(2)));
  node.on("listwallets", posting("⛏️ tercera\n", FakeNode::result_reply(ojson::array())));
  std::string start = window.text();
  std::string written = report();
  // The lines arrive in posting order, so once the third is there the first two are as well.
  ASSERT_TRUE(wait_until([&] { return window.text().find("tercera") != std::string::npos; }));
  const std::string quiet_block = block("test", "120", "2", std::nullopt, "Ninguna");
  EXPECT_EQ(written, quiet_block);
  EXPECT_EQ(window.text().substr(start.size()), quiet_block + "⛏️ primera\n⛏️ segunda\n⛏️ tercera\n");

  // An error dialog's wait serves the line posted before it: it comes first.
  std::string before = window.text();
  // Only this handler changes. The other two still post their lines, but no dialog follows them,
  // so those lines are still waiting when the pane is read right after the click.
  node.on("getblockchaininfo", posting("⛏️ durante el diálogo\n", FakeReply{500, "", {}}));
  QTimer dismiss;
  dismiss.setInterval(5);
  QObject::connect(&dismiss, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Keeps the dialog open until the posted line is visible; closing it earlier would let the
    // block be written first.
    if (box == nullptr || window.text().find("durante el diálogo") == std::string::npos) return;
    dismiss.stop();
    box->button(QMessageBox::Ok)->click();
  });
  // Started before the click, which does not return until the dialog is closed. The timer fires
  // from the dialog's own event loop.
  dismiss.start();
  QTest::mouseClick(window.find<QPushButton>("getInfoButton"), Qt::LeftButton);
  EXPECT_EQ(window.text().substr(before.size()),
            "⛏️ durante el diálogo\n" + block("?", "?", "2", std::nullopt, "Ninguna"));
}

// ---------------------------------------------------------------- The balance

// A locale that writes numbers the German way: "1.234,5".
struct GermanNumbers : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // Groups of three digits, repeated to the left: 1234567 is written "1.234.567".
  std::string do_grouping() const override { return "\3"; }
};

// Puts a German number locale everywhere a formatter could look, and takes
// it back afterwards.
class GermanLocale {
 public:
  // The locale owns the facet and deletes it. A locale with a facet of its own has no name to hand
  // to the C library, so the C locale is set separately below.
  GermanLocale() : old_cpp_(std::locale::global(std::locale(std::locale::classic(), new GermanNumbers))) {
    // Copied into a string, because later setlocale calls may overwrite the buffer it returns.
    if (const char* current = std::setlocale(LC_ALL, nullptr)) old_c_ = current;
    // Installed locales differ between systems, so the first one available is used; French also
    // writes a decimal comma. If none is found, the C++ and Qt locales still change.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) {
        c_locale_ = name;
        break;
      }
    }
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  }
  ~GermanLocale() {
    // Has to come before setlocale: making a named C++ locale global also sets the C locale, which
    // would undo the name put back on the next line.
    std::locale::global(old_cpp_);
    std::setlocale(LC_ALL, old_c_.c_str());
    QLocale::setDefault(QLocale::c());
  }

 private:
  std::locale old_cpp_;
  std::string old_c_ = "C";
  std::string c_locale_;
};

class FormatBalance : public ToolTest {};

TEST_F(FormatBalance, EightDecimalsWhateverTheLocale) {
  // The small values pin the rounding: 1e-9 is a tenth of the last decimal and vanishes, while
  // 0.000000016 is 1.6 of it and becomes 0.00000002. The values in the millions would expose
  // grouping or a decimal comma.
  const std::vector<std::pair<double, std::string>> cases = {
      {12.5, "12.50000000"},
      {0.123456789, "0.12345679"},
      {0, "0.00000000"},
      {21000000, "21000000.00000000"},
      {1e-9, "0.00000000"},
      {1234567.125, "1234567.12500000"},
      {0.000000016, "0.00000002"},
      {-3.5, "-3.50000000"},
  };
  for (bool german : {false, true}) {
    // Left empty on the first pass and filled on the second, so the German locale lasts for that
    // pass only and is undone when the loop body ends.
    std::optional<GermanLocale> locale;
    if (german) locale.emplace();
    for (const auto& [coins, text] : cases) EXPECT_EQ(format_balance(coins), text) << coins << " german=" << german;
  }
}

TEST_F(StatusReport, BalanceLineUnderAGermanLocale) {
  // In force for the whole test. A formatter that followed it would write the peers as "1.234" and
  // the balance as "21.000.000,50000000".
  GermanLocale german;
  node.answer("getblockchaininfo", CHAIN);
  node.answer("getconnectioncount", 1234);
  node.answer("listwallets", ojson::array({"minero"}));
  node.answer("getwalletinfo", {{"balance", 21000000.5}});
  set_active_gui_wallet("minero");
  EXPECT_EQ(report(), block("test", "120", "1234", {{"minero", "21000000.50000000"}}, "minero"));
}

}  // namespace
