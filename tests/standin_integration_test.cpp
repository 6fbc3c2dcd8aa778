// The real window against the stand-in node run as its own process: wallets
// that outlive a node restart, a mining run with every outcome the node can
// give, the status report of the mined chain, and the follower on the node's
// debug log during a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/durations.h"
#include "mining/mining.h"
#include "monitor/tail.h"
#include "node/node.h"
#include "rpc/rpc.h"
#include "support/gui_helpers.h"
#include "support/helpers.h"
#include "support/standin_process.h"
#include "support/tool_test.h"
#include "ui/dialogs.h"
#include "wallets/wallets.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string USER = "kadrim-integ";
const std::string PASSWORD = "pa:ss#word-7Q9x";

std::string read_all(const fs::path& file) { return read_file(file.string()); }

// The text as a regular expression that matches exactly it.
std::string lit(const std::string& text) {
  static const std::string SPECIAL = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (SPECIAL.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The text without the first occurrence of part; empty when part is missing.
std::string without(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) return {};
  return text.substr(0, at) + text.substr(at + part.size());
}

const std::string ADDRESS = "tb1q[02-9ac-hj-np-z]{38}";
const std::string ISO_TIME = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )";
const std::string STAMP = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| )";

const std::string REQUEST = "⏳ Solicitando minería PoF al nodo Core...\n";
const std::string NO_BLOCK = "🔄 Sin bloque encontrado/turno PoF. Esperando...\n";
const std::string STOPPED = "⛔ Minado detenido.\n";
const std::string LOOP_ENDED = "⛔ Bucle de minería terminado.\n";
const std::string BLOCK_MARK = "✅ ¡Bloque PoF minado! Hash: ";

std::string start_line(const std::string& wallet) { return "🚀 Minado PoF iniciado para wallet: " + wallet + "...\n"; }
std::string block_line(const std::string& wallet) {
  return lit("\n" + BLOCK_MARK) + "([0-9a-f]{10})" + lit("... (Wallet: " + wallet + ")\n");
}

// The built stand-in in the foreground on a data directory of its own, on
// the port it chose itself; the tool's endpoint follows it across restarts.
class IntegrationStandin {
 public:
  explicit IntegrationStandin(fs::path datadir) : datadir(std::move(datadir)) {}

  // Starts the node with these VIREZEDAD_* settings and waits until it answers.
  void start(const std::vector<std::string>& settings) {
    ASSERT_FALSE(process_.running()) << "the node is already running";
    int port = 0;
    try {
      port = process_.start(VIREZEDAD_PATH, datadir, {"-testnet", "-server=1", std::string("-conf=") + CONF_NAME},
                            settings, output_file());
    } catch (const std::exception& e) {
      FAIL() << e.what() << "; its output:\n" << read_all(output_file());
    }
    set_rpc_url("http://127.0.0.1:" + std::to_string(port) + "/");
    // The port is bound before it is written, so the first call is answered.
    const bool answers = wait_until([&] {
      try {
        return call_rpc("getblockcount").has_value();
      } catch (const std::exception&) {
        return false;
      }
    });
    ASSERT_TRUE(answers) << "the node did not answer; its output:\n" << read_all(output_file());
  }

  // Asks the node to shut down (SIGTERM) and waits until it has ended.
  void stop() { EXPECT_TRUE(process_.stop()) << "the node did not stop on SIGTERM"; }
  void kill_and_reap() { process_.kill_and_reap(); }

  std::string log() const { return read_all(datadir / "testnet3" / "debug.log"); }
  fs::path output_file() const { return datadir.parent_path() / "node-output.txt"; }

  const fs::path datadir;

 private:
  StandinProcess process_;
};

class StandinIntegration : public ToolTest {
 protected:
  void SetUp() override {
    shorten_durations();
    // A turn without a block hashes a million nonces: seconds on a busy
    // machine. The limit only catches a node that never answers.
    set_duration(Pause::rpc_call, 60s);

    // The tool's own configuration file, on a port the node picks instead of the fixed one.
    std::string conf = verivore_conf_text(USER, PASSWORD);
    const std::string fixed = "rpcport=" + std::to_string(RPC_PORT) + "\n";
    ASSERT_NE(conf.find(fixed), std::string::npos);
    conf.replace(conf.find(fixed), fixed.size(), "rpcport=0\n");
    ASSERT_EQ(count_of(conf, "\n"), 13);
    fs::create_directories(node.datadir);
    std::ofstream(node.datadir / CONF_NAME, std::ios::binary) << conf;
    set_rpc_credentials(USER, PASSWORD);

    // A dialog nobody queued an answer for would wait for a user forever.
    QObject::connect(&watchdog_, &QTimer::timeout, [] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        ADD_FAILURE() << "unexpected dialog " << box->windowTitle().toStdString() << ": " << box->text().toStdString();
        box->done(0);
      } else if (auto* prompt = qobject_cast<QInputDialog*>(modal)) {
        ADD_FAILURE() << "unexpected prompt " << prompt->windowTitle().toStdString();
        prompt->reject();
      }
    });
    watchdog_.start(20);
  }

  void TearDown() override {
    watchdog_.stop();
    chooser_timer_.stop();
    // Tests end their workers themselves; this is for a test that failed half-way.
    if (tailing_active()) click("tailButton");
    node.kill_and_reap();
  }

  void click(const char* button) { QTest::mouseClick(window.find<QPushButton>(button), Qt::LeftButton); }

  size_t pane_size() const { return window.text().size(); }
  std::string pane_since(size_t at) const { return window.text().substr(at); }

  bool pane_shows(size_t since, const std::string& part, int times = 1,
                  std::chrono::milliseconds limit = 60s) {
    return wait_until([&] { return count_of(pane_since(since), part) >= times; }, limit);
  }

  std::vector<Shown> create_through_button(const std::string& name) {
    queue_dialog_answer(name);
    queue_dialog_answer();
    click("createWalletButton");
    std::vector<Shown> shown = shown_dialogs();
    clear_dialog_answers();
    return shown;
  }

  struct ChooserVisit {
    std::vector<std::string> rows;
    std::vector<Shown> shown;
    std::string console;
  };

  // Load Wallet, then the chooser's row of this name and its button, as a user does.
  ChooserVisit load_through_chooser(const std::string& name) {
    ChooserVisit visit;
    chooser_timer_.disconnect();
    QObject::connect(&chooser_timer_, &QTimer::timeout, [&] {
      auto* chooser = window.find<QDialog>("walletChooser");
      if (chooser == nullptr || !chooser->isVisible()) return;
      chooser_timer_.stop();
      auto* list = chooser->findChild<QListWidget*>("walletList");
      for (int row = 0; row < list->count(); ++row) visit.rows.push_back(list->item(row)->text().toStdString());
      const auto found = list->findItems(QString::fromStdString(name), Qt::MatchExactly);
      if (found.isEmpty()) {
        ADD_FAILURE() << "'" << name << "' is not in the chooser";
        chooser->close();
        return;
      }
      list->setCurrentItem(found.front());
      QTest::mouseClick(chooser->findChild<QPushButton*>("loadSelectedWalletButton"), Qt::LeftButton);
    });
    chooser_timer_.start(5);
    queue_dialog_answer();
    testing::internal::CaptureStdout();
    click("loadWalletButton");
    visit.console = testing::internal::GetCapturedStdout();
    chooser_timer_.stop();
    visit.shown = shown_dialogs();
    clear_dialog_answers();
    return visit;
  }

  // Runs mining from Start until the pane shows `part` `times` times, then
  // stops and waits for the worker's end line; gives the run's lines.
  std::string mine_until(const std::string& part, int times) {
    const size_t start = pane_size();
    click("startMiningButton");
    if (!mining_active()) {
      ADD_FAILURE() << "mining did not start";
      return pane_since(start);
    }
    EXPECT_TRUE(pane_shows(start, part, times)) << pane_since(start);
    click("stopMiningButton");
    EXPECT_TRUE(pane_shows(start, LOOP_ENDED)) << pane_since(start);
    EXPECT_FALSE(mining_active());
    return pane_since(start);
  }

  double balance_of(const std::string& wallet) {
    const auto info = call_rpc("getwalletinfo", ojson::array(), wallet);
    return info ? info->value("balance", -1.0) : -1.0;
  }

  // A line in the node's log that nothing else writes: a call of a method it does not have.
  static void write_marker(const std::string& method) {
    try {
      call_rpc(method);
    } catch (const RpcError&) {
    }
  }

  // Writes numbered markers until the follower shows one, then waits for the
  // last one written: from then on the follower reads whatever the node writes.
  // A new marker is written after each poll of the follower that found nothing.
  bool follower_shows_marker(size_t since, const std::string& method) {
    int written = 0;
    int polls = -1;
    return wait_until([&] {
      const std::string pane = pane_since(since);
      const auto shown = [&](int number) {
        return pane.find("ThreadRPCServer method=" + method + "_" + std::to_string(number) + " ") != std::string::npos;
      };
      for (int number = 1; number <= written; ++number)
        if (shown(number)) return shown(written);
      if (const int now = times_requested(Pause::tail_poll); now != polls) {
        write_marker(method + "_" + std::to_string(++written));
        polls = now;
      }
      return false;
    });
  }

  // Stops the node and checks its log: every line a UTC time stamp and a
  // message, as a Bitcoin-style node writes it, and never the password.
  void stop_node_and_check_log() {
    node.stop();
    const std::string log = node.log();
    EXPECT_TRUE(log.ends_with("Shutdown: done\n")) << log;
    EXPECT_EQ(log.find(PASSWORD), std::string::npos);
    const std::regex line(ISO_TIME + "[^\n]+");
    std::istringstream lines(log);
    for (std::string text; std::getline(lines, text);) EXPECT_TRUE(std::regex_match(text, line)) << text;
  }

  // $HOME/.verivore, where the follower looks for the node's log.
  IntegrationStandin node{fs::path(home.path()) / DATA_DIR_NAME};
  OpenWindow window;
  QTimer watchdog_;
  QTimer chooser_timer_;
};

TEST_F(StandinIntegration, WalletsAreCreatedChosenAndLoadedAgainAfterANodeRestart) {
  ASSERT_NO_FATAL_FAILURE(node.start({"VIREZEDAD_POF_COOLDOWN=0"}));
  using K = DialogKind;
  const Shown prompt = {K::prompt, "Crear Wallet Nueva", "Introduce el nombre que deseas para la nueva wallet:"};
  // Listed by the node in byte order.
  const std::vector<std::string> names = {"a?b#c", "mi wallet ñandú", "minero"};

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto shown = create_through_button(name);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], prompt);
    const auto& [kind, title, text] = shown[1];
    EXPECT_EQ(kind, K::information);
    EXPECT_EQ(title, "Wallet Creada");
    EXPECT_TRUE(std::regex_match(
        text, std::regex(lit("La nueva wallet '" + name + "' ha sido creada y cargada.\nTu dirección es:\n") + ADDRESS)))
        << text;
  }
  // The node refuses a name that would leave its wallets folder.
  EXPECT_EQ(create_through_button("a/b"),
            (std::vector<Shown>{prompt,
                                {K::error, "Error de Creación",
                                 "No se pudo crear la wallet: Error RPC: Invalid wallet name (Código: -8)"}}));
  EXPECT_EQ(ACTIVE_GUI_WALLET(), std::nullopt) << "creating never makes a wallet active";

  // Created wallets are loaded already: choosing one only selects it.
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const ChooserVisit visit = load_through_chooser(name);
    EXPECT_EQ(visit.rows, names);
    EXPECT_EQ(visit.shown, (std::vector<Shown>{{K::information, "Wallet Seleccionada",
                                                "Wallet '" + name + "' seleccionada como la activa para la minería "}}));
    EXPECT_EQ(visit.console, "");
    EXPECT_EQ(ACTIVE_GUI_WALLET(), name);
  }
  EXPECT_EQ(count_of(node.log(), "ThreadRPCServer method=loadwallet "), 0);

  // A restarted node has the wallets on disk and none loaded.
  node.stop();
  ASSERT_NO_FATAL_FAILURE(node.start({"VIREZEDAD_POF_COOLDOWN=0"}));
  EXPECT_EQ(call_rpc("listwallets"), ojson::array());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const ChooserVisit visit = load_through_chooser(name);
    EXPECT_EQ(visit.rows, names);
    EXPECT_EQ(visit.shown, (std::vector<Shown>{{K::information, "Wallet Cargada",
                                                "La wallet '" + name + "' ha sido cargada con éxito."}}));
    EXPECT_TRUE(std::regex_match(visit.console, std::regex(lit("Dirección de '" + name + "': ") + ADDRESS + "\n")))
        << visit.console;
    EXPECT_EQ(ACTIVE_GUI_WALLET(), name);
  }
  EXPECT_EQ(call_rpc("listwallets"), ojson(names));
  EXPECT_EQ(count_of(node.log(), "ThreadRPCServer method=loadwallet "), static_cast<int>(names.size()));
  stop_node_and_check_log();
}

TEST_F(StandinIntegration, MiningShowsBlocksRefusalsAndEmptyTurnsAndPaysTheWallet) {
  // Every try finds a block, and an address that found one is refused for a minute.
  ASSERT_NO_FATAL_FAILURE(node.start({"VIREZEDAD_DIFFICULTY=1", "VIREZEDAD_POF_COOLDOWN=60"}));
  ASSERT_TRUE(call_rpc("createwallet", ojson::array({"minero"})));
  load_through_chooser("minero");
  ASSERT_EQ(ACTIVE_GUI_WALLET(), "minero");
  EXPECT_EQ(balance_of("minero"), 0.0);
  set_duration(Pause::mining_round, 100ms);

  const std::string refusal = "⚠️ Rechazo PoF: Error RPC: PoF: ";
  const std::string address_line = lit("⛏️ Minando con dirección: ") + ADDRESS + "\n";
  const std::string run = mine_until(refusal, 2);
  // Stop Mining writes its line at once, wherever the worker is; the rest is in the worker's order.
  EXPECT_EQ(count_of(run, STOPPED), 1);
  const std::string worker_lines = without(run, STOPPED);
  std::smatch found;
  ASSERT_TRUE(std::regex_match(
      worker_lines, found,
      std::regex(lit(start_line("minero")) + address_line + lit(REQUEST) + block_line("minero") + "(?:" +
                 lit(REQUEST) + lit(refusal) +
                 R"(la dirección minó un bloque hace \d+ s; espera \d+ s \(Código: -1\)\n)+)" + lit(LOOP_ENDED))))
      << run;
  const auto chain = call_rpc("getblockchaininfo");
  ASSERT_TRUE(chain);
  EXPECT_EQ((*chain)["blocks"], 1);
  const std::string best = (*chain)["bestblockhash"].get<std::string>();
  EXPECT_EQ(found[1].str(), best.substr(0, 10));
  EXPECT_NE(node.log().find("UpdateTip: new best=" + best + " height=1 "), std::string::npos);
  EXPECT_EQ(balance_of("minero"), 50.0);

  // Restarted with a difficulty no million tries can meet: every turn is empty.
  node.stop();
  ASSERT_NO_FATAL_FAILURE(node.start({"VIREZEDAD_DIFFICULTY=1e30", "VIREZEDAD_POF_COOLDOWN=0"}));
  // The restarted node has to load the wallet; the block stays on its chain.
  const ChooserVisit visit = load_through_chooser("minero");
  EXPECT_EQ(std::get<1>(visit.shown.at(0)), "Wallet Cargada");
  // A stop within the wait after the first empty turn ends the run without another million tries.
  set_duration(Pause::mining_round, 500ms);
  const std::string empty_run = mine_until(NO_BLOCK, 1);
  EXPECT_EQ(count_of(empty_run, STOPPED), 1);
  const std::string empty_lines = without(empty_run, STOPPED);
  EXPECT_TRUE(std::regex_match(empty_lines, std::regex(lit(start_line("minero")) + address_line + "(?:" +
                                                       lit(REQUEST + NO_BLOCK) + ")+" + lit(LOOP_ENDED))))
      << empty_run;
  EXPECT_EQ(call_rpc("getblockcount"), 1);
  EXPECT_EQ(balance_of("minero"), 50.0);
  stop_node_and_check_log();
}

TEST_F(StandinIntegration, GetInfoReportsTheMinedChainByteForByte) {
  ASSERT_NO_FATAL_FAILURE(node.start({"VIREZEDAD_DIFFICULTY=1", "VIREZEDAD_POF_COOLDOWN=0"}));
  ASSERT_TRUE(call_rpc("createwallet", ojson::array({"otra"})));
  ASSERT_TRUE(call_rpc("createwallet", ojson::array({"w"})));
  load_through_chooser("w");
  ASSERT_EQ(ACTIVE_GUI_WALLET(), "w");

  const std::string run = mine_until(BLOCK_MARK, 2);
  // The worker may finish one more turn after the stop: count what it reported.
  const int mined = count_of(run, BLOCK_MARK);
  EXPECT_EQ(count_of(run, "... (Wallet: w)\n"), mined) << run;
  EXPECT_EQ(call_rpc("getblockcount"), mined);

  const size_t before = pane_size();
  click("getInfoButton");
  const std::string balance = std::to_string(50 * mined) + ".00000000";
  EXPECT_EQ(pane_since(before),
            "\n--- NODE & WALLET INFO ---\n"
            "🔗 Network: test\n"
            "🧱 Block Height: " + std::to_string(mined) + "\n"
            "🤝 Peers: 0\n"
            "\n--- WALLET STATUS ---\n"
            "✅ Wallet ACTIVA (GUI): w\n"
            "💰 Balance de w: " + balance + " ORVA\n"
            "📂 Wallets Cargadas (Core): otra, w\n"
            "--------------------------\n\n");
  stop_node_and_check_log();
}

TEST_F(StandinIntegration, FollowerShowsTheNodesNewLinesDuringAMiningRun) {
  ASSERT_NO_FATAL_FAILURE(node.start({"VIREZEDAD_DIFFICULTY=1", "VIREZEDAD_POF_COOLDOWN=0"}));
  ASSERT_TRUE(call_rpc("createwallet", ojson::array({"minero"})));
  load_through_chooser("minero");
  ASSERT_EQ(ACTIVE_GUI_WALLET(), "minero");
  set_duration(Pause::mining_round, 100ms);
  auto* button = window.find<QPushButton>("tailButton");
  const std::string log_path = node.datadir.string() + "/testnet3/debug.log";

  const std::string earliest = local_now();
  const size_t follow = pane_size();
  click("tailButton");
  EXPECT_EQ(button->text().toStdString(), "STOP SCANNING LOGFILE");
  EXPECT_TRUE(pane_since(follow).starts_with("🔎 Iniciado tail -> " + log_path + "\n")) << pane_since(follow);
  ASSERT_TRUE(follower_shows_marker(follow, "marca_inicio"));

  const std::string run = mine_until("UpdateTip: new best=", 1);
  const std::string latest = local_now();
  const std::string followed = pane_since(follow);
  // What the node wrote before the start is never shown.
  EXPECT_EQ(followed.find("init message: Done loading"), std::string::npos);
  std::smatch call, tip, block;
  EXPECT_TRUE(std::regex_search(followed, call,
                                std::regex("(?:^|\n)(" + STAMP + ")" + ISO_TIME +
                                           lit("ThreadRPCServer method=generatetoaddress user=" + USER + "\n"))))
      << followed;
  ASSERT_TRUE(std::regex_search(
      followed, tip,
      std::regex("(?:^|\n)" + STAMP + ISO_TIME +
                 R"(UpdateTip: new best=([0-9a-f]{64}) height=1 version=0x20000000 tx=1 date='\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ'\n)")))
      << followed;
  ASSERT_TRUE(std::regex_search(run, block, std::regex(block_line("minero"))));
  EXPECT_EQ(block[1].str(), tip[1].str().substr(0, 10));
  // The local time at which the pane got the piece.
  const std::string stamp = call[1].str().substr(0, 19);
  EXPECT_LE(earliest, stamp);
  EXPECT_GE(latest, stamp);

  // Stopped on a quiet log: the stop line is the last, and later node lines are not shown.
  ASSERT_TRUE(follower_shows_marker(follow, "marca_antes_de_parar"));
  const size_t stop = pane_size();
  ASSERT_EQ(descriptors_on(log_path), 1) << "the follower holds the log open";
  click("tailButton");
  EXPECT_EQ(pane_since(stop), "⏹️ Detenido tail logfile.\n");
  EXPECT_EQ(button->text().toStdString(), "START SCANNING LOGFILE");
  EXPECT_FALSE(tailing_active());
  write_marker("marca_en_pausa");
  // The worker closes the log as it ends, after its last piece was posted.
  ASSERT_TRUE(wait_until([&] { return descriptors_on(log_path) == 0; }));
  ASSERT_TRUE(drain_ui_queue());
  EXPECT_EQ(pane_since(stop), "⏹️ Detenido tail logfile.\n");

  // A new start begins at the then end of the log.
  const size_t again = pane_size();
  click("tailButton");
  EXPECT_EQ(button->text().toStdString(), "STOP SCANNING LOGFILE");
  ASSERT_TRUE(follower_shows_marker(again, "marca_reanudado"));
  EXPECT_TRUE(pane_since(again).starts_with("🔎 Iniciado tail -> " + log_path + "\n"));
  EXPECT_EQ(window.text().find("marca_en_pausa"), std::string::npos);
  click("tailButton");
  EXPECT_TRUE(pane_since(again).ends_with("⏹️ Detenido tail logfile.\n"));
  EXPECT_FALSE(tailing_active());
  stop_node_and_check_log();
}

}  // namespace
