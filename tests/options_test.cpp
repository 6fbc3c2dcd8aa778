// --help and --version, run as the installed command runs: no display, an
// empty HOME, and a node in the working directory that records its start.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/gui_helpers.h"
#include "support/helpers.h"
#include "support/tool_test.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class HelpAndVersion : public ToolTest {
 protected:
  void SetUp() override { tool_.install_recording_node(args_file()); }

  std::string args_file() const { return work_dir() + "/node-args"; }

  // kadrim-miner with DISPLAY and WAYLAND_DISPLAY unset, the platform as
  // given (nothing: Qt's default, which needs a display), standard output
  // into `out_file` when one is named.
  Outcome run(const std::vector<std::string>& arguments, std::optional<std::string> platform,
              const std::string& out_file = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
    if (platform) environment.insert("QT_QPA_PLATFORM", QString::fromStdString(*platform));
    QStringList argument_list;
    for (const std::string& argument : arguments) argument_list << QString::fromStdString(argument);
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!out_file.empty()) process.setStandardOutputFile(QString::fromStdString(out_file));
    process.start(KADRIM_MINER_PATH, argument_list);
    // A minute only catches a hang; both answers come at once.
    if (!process.waitForFinished(60'000)) {
      process.kill();
      process.waitForFinished();
      ADD_FAILURE() << "kadrim-miner did not end";
    }
    Outcome outcome;
    if (process.exitStatus() == QProcess::NormalExit) outcome.status = process.exitCode();
    outcome.out = process.readAllStandardOutput().toStdString();
    outcome.err = process.readAllStandardError().toStdString();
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
