// --help and --version, run as the installed command runs: no display, an
// empty HOME, and a node in the working directory that records its start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/gui_helpers.h"
#include "support/helpers.h"
#include "support/tool_test.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  int status = -1;  // the exit status; -1 when a signal ended it
  std::string out;
  std::string err;
};

class HelpAndVersion : public ToolTest {
 protected:
  void SetUp() override { tool_.install_recording_node(args_file()); }

  std::string args_file() const { return work_dir() + "/node-args"; }

  // kadrim-miner with DISPLAY and WAYLAND_DISPLAY unset, the platform as
  // given (nothing: Qt's default, which needs a display), standard output
  // into `out_file` (by default a file of the test's). posix_spawn rather
  // than QProcess, whose clone() ThreadSanitizer cannot follow.
  Outcome run(const std::vector<std::string>& arguments, std::optional<std::string> platform,
              std::string out_file = {}) {
    if (out_file.empty()) out_file = work_dir() + "/out";
    const std::string err_file = work_dir() + "/err";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      std::string name = text.substr(0, text.find('='));
      if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM") environment.push_back(text);
    }
    if (platform) environment.push_back("QT_QPA_PLATFORM=" + *platform);
    std::vector<std::string> argv_text = {KADRIM_MINER_PATH};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, KADRIM_MINER_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (spawned != 0) {
      ADD_FAILURE() << "posix_spawn: " << spawned;
      return outcome;
    }
    // A minute only catches a hang; both answers come at once.
    std::optional<int> status;
    wait_until([&] {
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) == pid) status = raw;
      return status.has_value();
    }, 60s);
    if (!status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ADD_FAILURE() << "kadrim-miner did not end";
    } else if (WIFEXITED(*status)) {
      outcome.status = WEXITSTATUS(*status);
    }
    if (out_file.starts_with(work_dir())) outcome.out = read_file(out_file);
    outcome.err = read_file(err_file);
    return outcome;
  }

  void expect_nothing_touched() {
    EXPECT_TRUE(fs::is_empty(home.path())) << "files were created in HOME";
    EXPECT_FALSE(fs::exists(args_file())) << "the node was launched";
  }

  ToolDirectory tool_{work_dir() + "/tool"};
};

const std::string VERSION_LINE = std::string("kadrim-miner ") + KADRIM_VERSION + "\n";

bool is_help(const std::string& text) {
  return text.starts_with("Uso: kadrim-miner [--help | --version]\n") &&
         text.find("~/.verivore/") != std::string::npos &&
         text.find("~/.config/kadrim-miner/rpc.conf") != std::string::npos &&
         text.ends_with("Más información: man kadrim-miner\n");
}

}  // namespace

// With the offscreen platform the tool would otherwise go on to launch the
// node: the answer comes before anything of the start-up.
TEST_F(HelpAndVersion, AnswerWithoutDisplayFilesOrNode) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> platform;
    bool help;
  };
  const std::vector<Case> cases = {
      {{"--version"}, std::nullopt, false},
      {{"--help"}, std::nullopt, true},
      {{"-reverse", "--help", "--version"}, "offscreen", true},
      {{"unrelated", "--version", "--help"}, "offscreen", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + (c.platform ? " on " + *c.platform : ""));
    Outcome outcome = run(c.arguments, c.platform);
    EXPECT_EQ(outcome.status, 0);
    if (c.help) {
      EXPECT_TRUE(is_help(outcome.out)) << outcome.out;
    } else {
      EXPECT_EQ(outcome.out, VERSION_LINE);
    }
    EXPECT_EQ(outcome.err, "");
    expect_nothing_touched();
  }
}

// Only the two exact spellings answer: other arguments leave the tool as it
// is without any, here stopping for want of a display.
TEST_F(HelpAndVersion, OtherArgumentsStayIgnored) {
  Outcome outcome = run({"-h", "-version", "--help=all", "help"}, std::nullopt);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with("❌ No se puede abrir la ventana: ")) << outcome.err;
  expect_nothing_touched();
}

TEST_F(HelpAndVersion, AnAnswerThatCannotBeWrittenFails) {
  Outcome outcome = run({"--help"}, std::nullopt, "/dev/full");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.err.starts_with("❌ No se pudo escribir en la salida estándar: ")) << outcome.err;
  expect_nothing_touched();
}
