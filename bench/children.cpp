// Start-up and idle cost, each measured in a process of its own so that it
// starts cold and holds nothing of the rest of the run: one runs the tool's
// start-up sequence against the stand-in node, the other opens a bare window
// of the same size (the floor). Both then stay open for the idle window.
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/main_window.h"
#include "app/startup.h"
#include "base/console.h"
#include "base/durations.h"
#include "bench/bench.h"
#include "monitor/tail.h"
#include "node/node.h"
#include "rpc/rpc.h"
#include "ui/ui.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

// Notes the first paint of a window: the moment it is shown on screen.
class PaintSpy : public QObject {
 public:
  bool painted = false;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return QObject::eventFilter(watched, event);
  }
};

bool show_and_wait_for_paint(QWidget* window) {
  PaintSpy spy;
  window->installEventFilter(&spy);
  window->show();
  const auto start = Clock::now();
  while (!spy.painted && seconds_since(start) < 5) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  window->removeEventFilter(&spy);
  return spy.painted;
}

void run_event_loop_for(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

// The idle window: a second to settle, then CPU time over the window.
void report_idle(double seconds) {
  run_event_loop_for(1.0);
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  run_event_loop_for(seconds);
  const double wall = seconds_since(start);
  report("idle_cpu_pct", std::to_string(100.0 * (cpu_seconds() - cpu_before) / wall));
  report("idle_end_rss", std::to_string(resident_bytes()));
}

std::string _ms(long long from_ns, long long to_ns) { return std::to_string((to_ns - from_ns) / 1e6); }

// The tool's conf names its fixed port; the benchmark's node takes a free
// one so that it never meets a node of a running tool.
void use_port_in_conf(const std::string& conf_path, int port) {
  std::ifstream in(conf_path);
  std::stringstream text;
  text << in.rdbuf();
  std::string conf = text.str();
  const std::string fixed = "rpcport=" + std::to_string(RPC_PORT) + "\n";
  const size_t at = conf.find(fixed);
  if (at == std::string::npos) throw std::runtime_error("no rpcport line in " + conf_path);
  conf.replace(at, fixed.size(), "rpcport=" + std::to_string(port) + "\n");
  write_private_file(conf_path, conf);
}

// The node the sequence launched: with -daemon it leaves its parent, and as
// subreaper this process inherits it, so it can be stopped and reaped here.
void stop_launched_node(const std::string& data_dir) {
  try {
    send_stop_request();
  } catch (const std::exception&) {
  }
  const auto start = Clock::now();
  while (seconds_since(start) < 5) {
    const std::vector<pid_t> nodes = children_with(data_dir);
    if (nodes.empty()) return;
    for (pid_t pid : nodes) wait_exit(pid, std::chrono::milliseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : children_with(data_dir)) end_process(pid);
}

}  // namespace

// argv: --startup-child <port> <idle seconds>
int startup_child(int argc, char** argv, long long main_ns) {
  if (argc < 4) return 2;
  const int port = std::stoi(argv[2]);
  const double idle_seconds = std::stod(argv[3]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  QApplication app(argc, argv);
  const long long qapp_ns = now_ns();

  // The fixed pauses are zero here; the limits of a call stay.
  for (Pause pause : {Pause::after_launch, Pause::probe_retry, Pause::after_wallet_call, Pause::mining_round,
                      Pause::mining_failure, Pause::tail_poll, Pause::tail_stop_check}) {
    set_duration(pause, std::chrono::milliseconds(0));
  }
  std::string data_dir;
  long long launch_ns = 0, ready_ns = 0, shown_ns = 0, patch_ns = 0;
  try {
    // The steps of run_startup_sequence and setup_and_launch_cli, one by one,
    // so that the node's own start can be told apart.
    install_ui_dispatcher();
    console_line("Iniciando herramienta de minería ORVA");
    use_rpc_settings(load_rpc_settings());
    data_dir = obtener_data_dir();
    const std::string conf_path = data_dir + "/" + CONF_NAME;
    const std::string daemon = auto_detect_binary_path();
    create_verivore_conf(conf_path);
    const long long patch_start = now_ns();
    use_port_in_conf(conf_path, port);
    set_rpc_url("http://127.0.0.1:" + std::to_string(port) + "/");
    patch_ns = now_ns() - patch_start;

    console_line("🚀 Iniciando VIREZedad en modo demonio y testnet...");
    launch_ns = now_ns();
    launch_virezedad_process(daemon, data_dir);
    console_line("[OK] Señal de inicio enviada a VIREZedad.");
    console_line("\n--- Verificación Final de Conexión RPC ---");
    // With no pause after the launch the first probes find no node yet: the
    // probe is repeated until the node answers, all of it counted as the
    // node's start.
    std::optional<ojson> height;
    while (!(height = readiness_probe())) {
      if ((now_ns() - launch_ns) > 20'000'000'000LL) throw std::runtime_error("the node never answered");
    }
    ready_ns = now_ns();
    console_line("🎉 ÉXITO: Conexión RPC establecida. Altura de bloque actual: " + value_text(height));
    MainGui gui = main_gui();
    if (!show_and_wait_for_paint(gui.root)) throw std::runtime_error("the window was never painted");
    shown_ns = now_ns();
    report("main_ns", std::to_string(main_ns));
    report("qapp_ms", _ms(main_ns, qapp_ns));
    report("patch_ms", _ms(0, patch_ns));
    report("node_and_probe_ms", _ms(launch_ns, ready_ns));
    report("window_ms", _ms(ready_ns, shown_ns));
    report("rss", std::to_string(resident_bytes()));
    report("shown_ns", std::to_string(shown_ns));

    // Idle: the product's pauses, the follower on the node's quiet log.
    restore_durations();
    auto* tail_button = gui.root->findChild<QPushButton*>("tailButton");
    if (tail_button == nullptr) throw std::runtime_error("no tailButton");
    tail_button->click();
    if (!tailing_active()) throw std::runtime_error("the follower did not start");
    report_idle(idle_seconds);
  } catch (const std::exception& e) {
    report("failure", e.what());
  }
  if (!data_dir.empty()) stop_launched_node(data_dir);
  std::fflush(nullptr);
  // The follower's worker is still running: leave without static destructors.
  ::_exit(0);
}

// argv: --bare-child <idle seconds>
int bare_child(int argc, char** argv, long long main_ns) {
  if (argc < 3) return 2;
  const double idle_seconds = std::stod(argv[2]);
  QApplication app(argc, argv);
  const long long qapp_ns = now_ns();
  QWidget window;
  window.setWindowTitle("KADRIM MINER TOOL");
  window.resize(700, 460);
  if (!show_and_wait_for_paint(&window)) {
    report("failure", "the bare window was never painted");
    ::_exit(0);
  }
  const long long shown_ns = now_ns();
  report("main_ns", std::to_string(main_ns));
  report("qapp_ms", _ms(main_ns, qapp_ns));
  report("rss", std::to_string(resident_bytes()));
  report("shown_ns", std::to_string(shown_ns));
  report_idle(idle_seconds);
  std::fflush(nullptr);
  ::_exit(0);
}

StartupFigures measure_startup_and_idle(double idle_seconds) {
  StartupFigures figures;
  figures.idle_seconds = idle_seconds;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  TempDir bare_home("kadrim-bench-bare"), tool_home("kadrim-bench-tool");
  std::map<std::string, std::string> bare, tool;
  int bare_out = -1, tool_out = -1;
  pid_t bare_pid = -1, tool_pid = -1;
  const auto limit = std::chrono::milliseconds(static_cast<long>(idle_seconds * 1000) + 30'000);
  try {
    // One after the other for the start (they would share the cores), then
    // side by side for the idle window.
    const long long bare_spawn = now_ns();
    bare_pid = spawn({self, "--bare-child", std::to_string(idle_seconds)}, {"HOME=" + bare_home.path()},
                     {"XDG_CONFIG_HOME"}, &bare_out);
    if (!read_reports(bare_out, "shown_ns", std::chrono::seconds(20), bare))
      throw std::runtime_error("bare window: " + (bare.count("failure") ? bare["failure"] : "no report"));
    const long long tool_spawn = now_ns();
    tool_pid = spawn({self, "--startup-child", std::to_string(free_port()), std::to_string(idle_seconds)},
                     {"HOME=" + tool_home.path()}, {"XDG_CONFIG_HOME", "KADRIM_RPC_USER", "KADRIM_RPC_PASS"},
                     &tool_out);
    if (!read_reports(tool_out, "shown_ns", std::chrono::seconds(30), tool))
      throw std::runtime_error("start-up: " + (tool.count("failure") ? tool["failure"] : "no report"));
    if (!read_reports(bare_out, "idle_cpu_pct", limit, bare) || !read_reports(tool_out, "idle_cpu_pct", limit, tool))
      throw std::runtime_error("idle: " + (tool.count("failure") ? tool["failure"] : "no report"));

    figures.bare_total_ms = (std::stoll(bare["shown_ns"]) - bare_spawn) / 1e6;
    figures.total_ms = (std::stoll(tool["shown_ns"]) - tool_spawn) / 1e6;
    figures.exec_ms = (std::stoll(tool["main_ns"]) - tool_spawn) / 1e6;
    figures.qapp_ms = std::stod(tool["qapp_ms"]);
    figures.window_ms = std::stod(tool["window_ms"]);
    figures.node_and_probe_ms = std::stod(tool["node_and_probe_ms"]);
    // The benchmark's own change of port is no part of the tool.
    figures.tool_share_ms = figures.total_ms - figures.node_and_probe_ms - std::stod(tool["patch_ms"]);
    figures.idle_rss_mb = std::stod(tool["rss"]) / 1048576.0;
    figures.bare_rss_mb = std::stod(bare["rss"]) / 1048576.0;
    figures.idle_cpu_pct = std::stod(tool["idle_cpu_pct"]);
    figures.bare_cpu_pct = std::stod(bare["idle_cpu_pct"]);
    figures.ok = true;
  } catch (const std::exception& e) {
    figures.failure = e.what();
  }
  for (pid_t pid : {bare_pid, tool_pid}) {
    if (pid > 0 && !wait_exit(pid, std::chrono::seconds(10))) end_process(pid);
  }
  // A node left behind by a child that failed came to this process (a
  // subreaper too): end it by its id.
  for (pid_t pid : children_with(tool_home.path())) end_process(pid);
  for (int fd : {bare_out, tool_out}) {
    if (fd >= 0) ::close(fd);
  }
  return figures;
}

}  // namespace bench
