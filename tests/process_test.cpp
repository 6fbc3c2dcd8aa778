// The tool as a process: what its command line, the display and the ending
// signals do. The children are started here with the default signal
// dispositions (a shell's background job would start with SIGINT ignored).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/fake_node.h"
#include "support/gui_helpers.h"
#include "support/helpers.h"
#include "support/stranger.h"
#include "support/tool_test.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using EnvChanges = std::map<std::string, std::optional<std::string>>;  // nothing: unset

// Where the tool's standard output goes. `pipe`: to the test, which reads it
// to its end (read_output_to_end); the end comes once the tool and its node
// guard have both finished.
enum class Output { file, pipe, unread_pipe, closed };

class ToolProcess : public ToolTest {
 protected:
  void SetUp() override {
    tool_.install_recording_node(args_file());
    fs::create_directories(tool_.path() + "/adds");
    fs::copy_file(std::string(KADRIM_SOURCE_DIR) + "/resources/adds/logo.png", tool_.path() + "/adds/logo.png");
    node_.answer("getblockcount", 7);
    node_.answer("stop", "stopping");
  }
  void TearDown() override {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_for_end();
    }
    if (output_read_ >= 0) ::close(output_read_);
  }

  std::string args_file() const { return home.path() + "/args"; }
  std::string out() const { return read_file(home.path() + "/out"); }
  std::string err() const { return read_file(home.path() + "/err"); }

  // The tool under test offscreen, without a display, against the fake node.
  void start(const std::string& program, const std::vector<std::string>& arguments, EnvChanges changes = {},
             Output output = Output::file, const std::string& out_name = "out") {
    EnvChanges base = {{"QT_QPA_PLATFORM", "offscreen"},
                       {"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"XDG_SESSION_TYPE", std::nullopt},
                       {"KADRIM_TEST_RPC_URL", node_.url()},
                       {"KADRIM_RPC_USER", "kadrim"},
                       {"KADRIM_RPC_PASS", "p4ss"}};
    for (auto& [name, value] : changes) base[name] = value;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      if (!base.contains(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (auto& [name, value] : base) {
      if (value) environment.push_back(name + "=" + *value);
    }
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_ends[2] = {-1, -1};
    if (output == Output::file) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (home.path() + "/" + out_name).c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else if (output == Output::pipe) {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
      if (output_read_ >= 0) ::close(output_read_);
      output_read_ = ends[0];
      pipe_ends[1] = ends[1];  // closed here once the child has its copy
    } else if (output == Output::unread_pipe) {
      ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (home.path() + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    // SIGPIPE too: the test process ignores it (its HTTP server does), a shell does not.
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, number);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    status_.reset();
    ASSERT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Nobody reads the pipe: its reader is gone before the tool writes.
    for (int end : pipe_ends)
      if (end >= 0) ::close(end);
  }

  // Runs until the tool's event loop runs (it then writes the state file).
  bool wait_for_event_loop() {
    bool running = wait_until([&] { return read_file(state_file()).ends_with("\n"); }, 60s);
    if (!running) ADD_FAILURE() << "no event loop\n--- out:\n" << out() << "--- err:\n" << err();
    return running;
  }
  std::string state_file() const { return home.path() + "/qt-state"; }

  // The wait status once the process has ended; a minute catches a hang.
  int wait_for_end() {
    wait_until([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      return status_.has_value();
    }, 60s);
    if (!status_) ADD_FAILURE() << "the tool did not end\n" << out() << err();
    return status_.value_or(-1);
  }

  // Everything written to an Output::pipe, once every writer has closed it;
  // a minute catches a guard that never ends.
  std::string read_output_to_end() {
    std::string text;
    auto give_up = std::chrono::steady_clock::now() + 60s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd ready{output_read_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      ssize_t got = ::read(output_read_, buffer, sizeof buffer);
      if (got == 0) return text;
      if (got > 0) text.append(buffer, static_cast<size_t>(got));
      else if (errno != EINTR) break;
    }
    ADD_FAILURE() << "standard output never ended\n" << text;
    return text;
  }

  bool wait_for_output(const std::string& text) {
    bool seen = wait_until([&] { return out().find(text) != std::string::npos; }, 60s);
    if (!seen) ADD_FAILURE() << "never written: " << text << "\n--- out:\n" << out() << "--- err:\n" << err();
    return seen;
  }

  ToolDirectory tool_{home.path() + "/tool"};
  FakeNode node_;
  pid_t pid_ = 0;
  std::optional<int> status_;
  int output_read_ = -1;
};

// A helper program of a test (an X server, a compositor), with its standard
// output to nowhere and its errors to `log`; ended and reaped with the test.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

// `fd3`, when not -1, becomes the child's descriptor 3; `environment` is added
// to the test's own.
ChildProcess spawn_quietly(std::vector<std::string> argv_text, const std::string& log, int fd3 = -1,
                           const std::vector<std::string>& environment = {}) {
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(environment);
  for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) ADD_FAILURE() << "cannot start " << argv_text[0] << ": " << std::strerror(error);
  return ChildProcess(error == 0 ? pid : 0);
}

// Whether `number` waits for delivery to `pid` (the handler has not run yet).
bool signal_pending(pid_t pid, int number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  unsigned long long mask_bit = 1ULL << (number - 1);
  while (std::getline(status, line)) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      if (std::stoull(line.substr(7), nullptr, 16) & mask_bit) return true;
    }
  }
  return false;
}

// Holds the node's answer to a method until released; shared with the
// server's thread, which may look at it after the test.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  static FakeNode::Handler holding(std::shared_ptr<Gate> gate, ojson result) {
    return [gate = std::move(gate), result](const FakeRequest&) {
      std::unique_lock lock(gate->mutex);
      gate->changed.wait(lock, [&] { return gate->open; });
      return FakeNode::result_reply(result);
    };
  }
};

const char* const SUCCESS_LINE = "🎉 ÉXITO: Conexión RPC establecida. Altura de bloque actual: 7\n";
const char* const SHUTDOWN_LINES =
    "\n🛑 Iniciando secuencia de apagado limpia...\n"
    "   ✅ Señal de parada enviada al nodo.\n"
    "   ✅ Cerrando aplicación.\n";

}  // namespace

TEST_F(ToolProcess, EndingSignalsCloseLikeTheWindow) {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    start(TOOL_UNDER_TEST_PATH, {});
    ASSERT_TRUE(wait_for_output(SUCCESS_LINE));
    ::kill(pid_, number);
    int status = wait_for_end();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string lines = out();
    EXPECT_TRUE(lines.ends_with(std::string(SUCCESS_LINE) + SHUTDOWN_LINES + "Aplicación cerrada.\n")) << lines;
    EXPECT_EQ(node_.methods().back(), "stop");
  }
}

// The shutdown waits for the node's answer to the stop request: a repeated
// SIGHUP (a dropped session sends two) or SIGTERM changes nothing, and a
// second Ctrl+C ends the tool at once.
TEST_F(ToolProcess, ASecondSignalDuringTheShutdownEndsAtOnceOnlyForCtrlC) {
  struct Case {
    int first;
    std::vector<int> then;
    bool ends_at_once;
  };
  const std::vector<Case> cases = {
      {SIGHUP, {SIGHUP}, false},
      {SIGTERM, {SIGTERM, SIGHUP}, false},
      {SIGINT, {SIGHUP, SIGTERM}, false},
      {SIGTERM, {SIGINT}, true},
      {SIGINT, {SIGINT}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.first)) + ", then " + strsignal(c.then.front()));
    auto gate = std::make_shared<Gate>();
    FakeNode node;
    node.answer("getblockcount", 7);
    node.on("stop", Gate::holding(gate, "stopping"));
    struct Opener {
      std::shared_ptr<Gate> gate;
      ~Opener() { gate->release(); }
    } opener{gate};
    fs::remove(state_file());
    start(TOOL_UNDER_TEST_PATH, {}, {{"KADRIM_TEST_RPC_URL", node.url()}, {"KADRIM_TEST_QT_STATE", state_file()}});
    ASSERT_TRUE(wait_for_event_loop());
    ::kill(pid_, c.first);
    ASSERT_TRUE(wait_until([&] {
      auto methods = node.methods();
      return !methods.empty() && methods.back() == "stop";
    }, 60s));
    for (int number : c.then) {
      ::kill(pid_, number);
      // Delivered: its handler has run, or its default action has ended the tool.
      ASSERT_TRUE(wait_until([&] { return !signal_pending(pid_, number); }, 60s));
    }
    if (c.ends_at_once) {
      int status = wait_for_end();
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGINT);
      EXPECT_EQ(out().find("Aplicación cerrada."), std::string::npos);
    } else {
      gate->release();
      int status = wait_for_end();
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_TRUE(out().ends_with(std::string(SHUTDOWN_LINES) + "Aplicación cerrada.\n")) << out();
    }
  }
}

// Before the window exists the signal ends the start-up at its next step: a
// dialog of the start-up is closed, the node already started is asked to
// stop, and the status is 1 since the window never opened.
TEST_F(ToolProcess, ASignalDuringTheStartUpStopsTheStartedNode) {
  node_.status("getblockcount", 500);  // the probe's error dialog waits for a user
  start(TOOL_UNDER_TEST_PATH, {});
  ASSERT_TRUE(wait_for_output("--- Verificación Final de Conexión RPC ---\n"));
  ASSERT_TRUE(wait_until([&] { return !node_.methods().empty(); }, 60s));
  ::kill(pid_, SIGTERM);
  int status = wait_for_end();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string lines = out();
  EXPECT_TRUE(lines.ends_with(std::string("--- Verificación Final de Conexión RPC ---\n") + SHUTDOWN_LINES)) << lines;
  EXPECT_EQ(node_.methods(), (std::vector<std::string>{"getblockcount", "stop"}));
}

// Another user's program took the node's port first: the probe reaches it,
// sends it nothing, and the start-up ends on the failure.
TEST_F(ToolProcess, AnotherUsersProgramOnThePortGetsNothing) {
  if (!can_act_as_stranger()) GTEST_SKIP() << "another user's listener needs root";
  StrangerListener stranger(true);
  ASSERT_NE(stranger.port(), 0);
  start(TOOL_UNDER_TEST_PATH, {}, {{"KADRIM_TEST_RPC_URL", stranger.url()}});
  int status = wait_for_end();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string lines = out();
  EXPECT_TRUE(lines.ends_with("\n--- Verificación Final de Conexión RPC ---\n")) << lines;
  const std::string line = "Fallo de comunicación con el nodo: el puerto 127.0.0.1:" +
                           std::to_string(stranger.port()) +
                           " lo ocupa un programa de otro usuario (uid 65534); no se le envían las credenciales.\n";
  EXPECT_NE(err().find(line), std::string::npos) << err();
  EXPECT_EQ(stranger.bytes_received(), 0);
}

TEST_F(ToolProcess, QtOptionsOnTheCommandLineChangeNothing) {
  std::string sheet = home.path() + "/red.qss";
  std::ofstream(sheet) << "QWidget { background: red; }\n";
  const std::vector<std::vector<std::string>> command_lines = {
      {"-reverse"},
      {"-platform", "bogus"},
      {"-stylesheet", sheet},
      {"-stylesheet=" + sheet, "-reverse", "-qwindowtitle", "other", "unrelated"},
  };
  const std::string state_file = this->state_file();
  for (const auto& arguments : command_lines) {
    SCOPED_TRACE(arguments.front());
    fs::remove(state_file);
    start(TOOL_UNDER_TEST_PATH, arguments, {{"KADRIM_TEST_QT_STATE", state_file}});
    ASSERT_TRUE(wait_for_output(SUCCESS_LINE));
    ASSERT_TRUE(wait_until([&] { return read_file(state_file).ends_with("\n"); }, 60s));
    ::kill(pid_, SIGTERM);
    int status = wait_for_end();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string state = read_file(state_file);
    EXPECT_TRUE(state.starts_with(std::string("direction=ltr\nstylesheet=\nplatform=offscreen\narguments=") +
                                  TOOL_UNDER_TEST_PATH + "\ndumpable=0\ndesktop_file=invalid.kadrim.miner\n"))
        << state;
    EXPECT_EQ(err().find("bogus"), std::string::npos) << err();
  }
}

TEST_F(ToolProcess, WithoutADisplayOneLineAndStatusOneBeforeAnythingIsLaunched) {
  struct Case {
    const char* what;
    EnvChanges env;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"no DISPLAY, default platform", {{"QT_QPA_PLATFORM", std::nullopt}}, "DISPLAY no está definida"},
      {"no DISPLAY, xcb asked for", {{"QT_QPA_PLATFORM", "xcb"}}, "DISPLAY no está definida"},
      {"a display nobody serves", {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", ":4711"}},
       "la pantalla \":4711\" no acepta la conexión"},
      {"a Wayland display nobody serves, no DISPLAY",
       {{"QT_QPA_PLATFORM", std::nullopt}, {"WAYLAND_DISPLAY", "kadrim-none"}, {"XDG_RUNTIME_DIR", home.path()}},
       "la pantalla Wayland \"kadrim-none\" no acepta la conexión; no hay pantalla (la variable DISPLAY no está definida)"},
      {"a Wayland session without a compositor",
       {{"QT_QPA_PLATFORM", std::nullopt}, {"XDG_SESSION_TYPE", "wayland"}, {"XDG_RUNTIME_DIR", home.path()}},
       "la pantalla Wayland \"wayland-0\" no acepta la conexión"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(KADRIM_MINER_PATH, {"-platform", "offscreen"}, c.env);
    int status = wait_for_end();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(out(), "");
    std::string line = err();
    EXPECT_TRUE(line.starts_with("❌ No se puede abrir la ventana: ")) << line;
    EXPECT_NE(line.find(c.cause), std::string::npos) << line;
    EXPECT_NE(line.find("xvfb-run -a kadrim-miner"), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_FALSE(fs::exists(args_file())) << "the node was launched";
    EXPECT_FALSE(fs::exists(home.path() + "/.verivore"));
    EXPECT_TRUE(node_.methods().empty());
  }
}

// Ctrl+C in a pause of the start-up acts at once: the pause ends, and the
// start-up ends as for any signal before the window. The pause is held, so
// only the signal can end it.
TEST_F(ToolProcess, AnEndingSignalInAStartUpPauseActsAtOnce) {
  struct Case {
    const char* pause;
    std::vector<std::string> methods;
  };
  const std::vector<Case> cases = {
      {"after_launch", {"stop"}},
      {"probe_retry", {"getblockcount", "stop"}},  // after a failed try
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pause);
    FakeNode node;  // this case's requests only
    node.answer("getblockcount", nullptr);
    node.answer("stop", "stopping");
    start(TOOL_UNDER_TEST_PATH, {}, {{"KADRIM_TEST_HOLD_PAUSE", c.pause}, {"KADRIM_TEST_RPC_URL", node.url()}});
    // In the pause, or about to be: the signal ends it either way.
    ASSERT_TRUE(wait_until([&] {
      return c.methods.size() == 1 ? out().find("[OK] Proceso VIREZedad iniciado") != std::string::npos
                                   : !node.methods().empty();
    }, 60s)) << out();
    ::kill(pid_, SIGINT);
    int status = wait_for_end();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string lines = out();
    EXPECT_TRUE(lines.ends_with(SHUTDOWN_LINES)) << lines;
    EXPECT_EQ(lines.find("ÉXITO"), std::string::npos) << lines;
    EXPECT_EQ(node.methods(), c.methods);
  }
}

// A console nobody reads (`| less`, then q; or no standard output at all)
// changes nothing: the tool runs to its close and stops the node.
TEST_F(ToolProcess, AConsoleNobodyReadsStopsNothing) {
  for (Output output : {Output::unread_pipe, Output::closed}) {
    SCOPED_TRACE(output == Output::closed ? "closed" : "unread pipe");
    fs::remove(state_file());
    start(TOOL_UNDER_TEST_PATH, {}, {{"KADRIM_TEST_QT_STATE", state_file()}}, output);
    ASSERT_TRUE(wait_for_event_loop());
    ::kill(pid_, SIGTERM);
    int status = wait_for_end();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(node_.methods().back(), "stop");
  }
}

// No core dump, and no other process of the user, may read the password or
// the Authorization header out of the tool's memory.
TEST_F(ToolProcess, TheToolCannotBeDumped) {
  start(TOOL_UNDER_TEST_PATH, {}, {{"KADRIM_TEST_QT_STATE", state_file()}});
  ASSERT_TRUE(wait_for_event_loop());
  EXPECT_NE(read_file(state_file()).find("\ndumpable=0\n"), std::string::npos) << read_file(state_file());
  ::kill(pid_, SIGTERM);
  wait_for_end();
}

// The X server going away: Qt ends the process with exit(1), and the node
// guard asks the node to stop, with the shutdown's lines.
TEST_F(ToolProcess, ALostDisplayStillStopsTheNode) {
  const char* const xvfb = "/usr/bin/Xvfb";
  if (::access(xvfb, X_OK) != 0) GTEST_SKIP() << "no Xvfb";
  // A private X server, on a display it picks and names on the pipe.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ChildProcess server = spawn_quietly({xvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                                      home.path() + "/xvfb.log", ends[1]);
  ::close(ends[1]);
  std::string display;
  char c = 0;
  while (::read(ends[0], &c, 1) == 1 && c != '\n') display.push_back(c);
  ::close(ends[0]);
  ASSERT_FALSE(display.empty()) << read_file(home.path() + "/xvfb.log");

  start(TOOL_UNDER_TEST_PATH, {},
        {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":" + display}, {"XAUTHORITY", std::nullopt},
         {"KADRIM_TEST_QT_STATE", state_file()}},
        Output::pipe);
  ASSERT_TRUE(wait_for_event_loop());
  server.end();
  int status = wait_for_end();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << err();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string lines = read_output_to_end();
  EXPECT_TRUE(lines.ends_with(SHUTDOWN_LINES)) << lines;
  EXPECT_EQ(node_.methods(), (std::vector<std::string>{"getblockcount", "stop"}));
}

// The same on Wayland, where Qt ends the process with _exit and no exit
// handler runs: a headless compositor, named by WAYLAND_DISPLAY alone (no X
// display, no Wayland session type), takes the window and then goes away.
TEST_F(ToolProcess, ALostWaylandCompositorStillStopsTheNode) {
  const char* const weston = "/usr/bin/weston";
  if (::access(weston, X_OK) != 0) GTEST_SKIP() << "no weston";
  std::string runtime = home.path() + "/runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  ChildProcess compositor =
      spawn_quietly({weston, "--backend=headless-backend.so", "--socket=kadrim-test", "--idle-time=0",
                     "--no-config"},
                    home.path() + "/weston.log", -1, {"XDG_RUNTIME_DIR=" + runtime});
  ASSERT_TRUE(wait_until([&] { return fs::exists(runtime + "/kadrim-test"); }, 60s))
      << read_file(home.path() + "/weston.log");

  start(TOOL_UNDER_TEST_PATH, {},
        {{"QT_QPA_PLATFORM", std::nullopt}, {"WAYLAND_DISPLAY", "kadrim-test"}, {"XDG_RUNTIME_DIR", runtime},
         {"XDG_SESSION_TYPE", std::nullopt}, {"KADRIM_TEST_QT_STATE", state_file()}},
        Output::pipe);
  ASSERT_TRUE(wait_for_event_loop());
  EXPECT_NE(read_file(state_file()).find("\nplatform=wayland\n"), std::string::npos) << read_file(state_file());
  compositor.end();
  int status = wait_for_end();
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err();
  std::string lines = read_output_to_end();
  EXPECT_TRUE(lines.ends_with(SHUTDOWN_LINES)) << lines;
  EXPECT_EQ(node_.methods(), (std::vector<std::string>{"getblockcount", "stop"}));
}

// However the tool's process ends, the node guard asks the node to stop,
// once, with the shutdown's lines; and never where the tool leaves the node
// running on purpose, or has stopped it itself.
TEST_F(ToolProcess, TheNodeGuardStopsTheNodeHoweverTheToolEnds) {
  for (int number : {SIGKILL, SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(strsignal(number));
    FakeNode node;  // this case's requests only
    node.answer("getblockcount", 7);
    node.answer("stop", "stopping");
    start(TOOL_UNDER_TEST_PATH, {}, {{"KADRIM_TEST_RPC_URL", node.url()}, {"KADRIM_TEST_QT_STATE", state_file()}},
          Output::pipe);
    ASSERT_TRUE(wait_for_event_loop());
    fs::remove(state_file());
    ::kill(pid_, number);
    int status = wait_for_end();
    // Not an orderly end. A sanitizer build reports a fault signal and ends
    // with its own status, or by SIGABRT.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (number == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    std::string lines = read_output_to_end();
    EXPECT_TRUE(lines.ends_with(std::string(SUCCESS_LINE) + SHUTDOWN_LINES)) << lines;
    EXPECT_EQ(node.methods(), (std::vector<std::string>{"getblockcount", "stop"}));
  }
}

TEST_F(ToolProcess, TheNodeGuardStaysSilentWhereTheToolDecides) {
  struct Case {
    const char* what;
    bool answers;        // the probe gets a height
    int signal;          // sent once the event loop runs; 0: none
    std::vector<std::string> methods;
  };
  const std::vector<Case> cases = {
      {"the probe got no answer: the node is left running", false, 0, {"getblockcount"}},
      {"the window closed: the tool stopped the node itself", true, SIGTERM, {"getblockcount", "stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNode node;
    if (c.answers) node.answer("getblockcount", 7);
    else node.answer("getblockcount", nullptr);
    node.answer("stop", "stopping");
    fs::remove(state_file());
    start(TOOL_UNDER_TEST_PATH, {}, {{"KADRIM_TEST_RPC_URL", node.url()}, {"KADRIM_TEST_QT_STATE", state_file()}},
          Output::pipe);
    if (c.signal != 0) {
      ASSERT_TRUE(wait_for_event_loop());
      ::kill(pid_, c.signal);
    }
    int status = wait_for_end();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.answers ? 0 : 1);
    std::string lines = read_output_to_end();  // the guard has ended too
    std::vector<std::string> methods = node.methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "stop"), std::count(c.methods.begin(), c.methods.end(), "stop"))
        << lines;
    EXPECT_EQ(methods.back(), c.methods.back()) << lines;
  }
}

// The window opens at its own size where the screen has room for it, and
// within the screen's available area, title bar included, where it has not:
// a 1280 by 720 screen at scales 1, 1.5 and 2.
TEST_F(ToolProcess, TheWindowFitsTheScreenAtAnyScale) {
  const std::string screens = home.path() + "/screens.json";
  write_file(screens, R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1280, "height": 720,)"
                      R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
  for (std::string scale : {"1", "1.5", "2"}) {
    SCOPED_TRACE("scale " + scale);
    fs::remove(state_file());
    start(TOOL_UNDER_TEST_PATH, {},
          {{"QT_QPA_PLATFORM", "offscreen:configfile=" + screens}, {"QT_SCALE_FACTOR", scale},
           {"KADRIM_TEST_QT_STATE", state_file()}});
    ASSERT_TRUE(wait_for_event_loop());
    std::string state = read_file(state_file());
    int width = 0, height = 0, screen_width = 0, screen_height = 0;
    size_t at = state.find("\nwindow=");
    ASSERT_NE(at, std::string::npos) << state;
    ASSERT_EQ(std::sscanf(state.c_str() + at, "\nwindow=%dx%d screen=%dx%d", &width, &height, &screen_width,
                          &screen_height), 4) << state;
    if (scale == "1") {
      EXPECT_EQ(width, 700);
      EXPECT_EQ(height, 460);
    } else {
      EXPECT_LE(width, std::min(700, screen_width));
      EXPECT_LT(height, screen_height) << "no room is left for the title bar";
      EXPECT_GE(height, screen_height / 2) << "the window shrank more than it had to";
    }
    ::kill(pid_, SIGTERM);
    wait_for_end();
  }
}

// One tool per data directory: a second tool on the same HOME says so in one
// line and a dialog and ends with status 1, without a call to the node, a
// launch or a file written; the first goes on. A tool that is gone holds
// nothing: the next one takes its node over.
TEST_F(ToolProcess, ASecondToolOnTheSameHomeSaysSoAndLeavesTheFirstAlone) {
  start(TOOL_UNDER_TEST_PATH, {}, {{"KADRIM_TEST_QT_STATE", state_file()}});
  ASSERT_TRUE(wait_for_event_loop());
  const pid_t first = pid_;
  const std::string conf_path = home.path() + "/.verivore/verivore.conf";
  const std::string conf = read_file(conf_path);
  const auto conf_time = fs::last_write_time(conf_path);
  const std::vector<std::string> calls = node_.methods();
  const std::string launches = read_file(args_file());

  const std::string dialogs = home.path() + "/dialogs";
  start(TOOL_UNDER_TEST_PATH, {}, {{"KADRIM_TEST_DIALOGS", dialogs}}, Output::file, "second-out");
  int status = wait_for_end();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string where = home.path() + "/.verivore (PID " + std::to_string(first) + ")";
  EXPECT_EQ(read_file(home.path() + "/second-out"),
            "Iniciando herramienta de minería ORVA\n❌ Otra herramienta ya usa el directorio de datos " + where +
                "; ciérrala antes de abrir otra.\n");
  EXPECT_TRUE(read_file(dialogs).starts_with("Herramienta ya abierta: Otra herramienta ya usa el directorio de datos " +
                                             where + ".\n"))
      << read_file(dialogs);
  EXPECT_EQ(node_.methods(), calls);
  EXPECT_EQ(read_file(args_file()), launches) << "the node was launched again";
  EXPECT_EQ(read_file(conf_path), conf);
  EXPECT_EQ(fs::last_write_time(conf_path), conf_time);

  // The first tool is killed: it holds the directory no longer (its node guard
  // stops its node), and a new tool starts on it as usual.
  pid_ = first;
  status_.reset();
  ::kill(first, SIGKILL);
  wait_for_end();
  fs::remove(state_file());
  start(TOOL_UNDER_TEST_PATH, {}, {{"KADRIM_TEST_QT_STATE", state_file()}});
  ASSERT_TRUE(wait_for_event_loop());
  ::kill(pid_, SIGTERM);
  status = wait_for_end();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(node_.methods().back(), "stop");
}
