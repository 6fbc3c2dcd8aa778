// Node set-up: data directory, executable lookup, configuration file, launch
// and the RPC credentials.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/durations.h"
#include "node/node.h"
#include "support/gui_helpers.h"
#include "support/helpers.h"
#include "support/tool_test.h"
#include "ui/dialogs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns the permission bits alone: 07777 drops the file type, so a regular file whose st_mode is
// 0100600 compares equal to 0600. stat follows links, so for a link this is the mode of the file
// it ends at. info starts zeroed, so a path that cannot be looked up gives 0.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// The whole file, compared byte for byte. Its rpcuser and rpcpassword lines must agree with the
// values in SetUp and in the use_rpc_settings calls. The password keeps its inner blank with no
// quotes around it.
const char* EXPECTED_CONF =
    "[test]\ntestnet=1\nserver=1\nrpcuser=kadrim\nrpcpassword=p4ss word\nrpcport=17870\n"
    "rpcbind=127.0.0.1\nrpcallowip=127.0.0.1\nport=17850\nlisten=1\ndiscover=1\n\n"
    "# Este archivo se genera automáticamente en cada inicio.\n";

// A working directory of its own, the resource base outside a package.
class NodeSetup : public ToolTest {
 protected:
  // The environment belongs to the process, so these variables are the credentials a test's set-up
  // finds unless its body overwrites or unsets them.
  void SetUp() override {
    shorten_durations();
    setenv("KADRIM_RPC_USER", "kadrim", 1);
    setenv("KADRIM_RPC_PASS", "p4ss word", 1);
  }
  // Built from the temporary home and not from the HOME variable, so it stays the same while a
  // test points HOME elsewhere.
  std::string data_dir() const { return home.path() + "/.verivore"; }

  // A node stand-in that records the arguments it was started with.
  std::string install_recording_node() { return tool_.install_recording_node(home.path() + "/args"); }

  // The blank in the name reaches the path of the executable, so code that splits a path or a
  // command at blanks fails these tests.
  ToolDirectory tool_{home.path() + "/tool dir"};
  // A reference into tool_. Members are initialised in the order they are declared, so tool_ has
  // to stay above it.
  const std::string& base_ = tool_.path();
};

}  // namespace

TEST_F(NodeSetup, DataDirectoryCases) {
  // One capture spans both calls, so the single expected line shows that the second call printed
  // nothing.
  testing::internal::CaptureStdout();
  EXPECT_EQ(obtener_data_dir(), data_dir());
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_EQ(obtener_data_dir(), data_dir());  // exists now: no second line
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "→ Creando directorio: " + data_dir() + "\n");

  // None of the parents exist either, so the call has to create the whole chain and not just the
  // last directory.
  std::string missing_home = home.path() + "/no/such/home";
  setenv("HOME", missing_home.c_str(), 1);
  EXPECT_EQ(obtener_data_dir(), missing_home + "/.verivore");
  EXPECT_TRUE(fs::is_directory(missing_home + "/.verivore"));

  std::string file_home = home.path() + "/file home";
  fs::create_directories(file_home);
  // A regular file takes the directory's name. The path is still returned, with no exception and
  // no line printed, so here being there is enough.
  write_file(file_home + "/.verivore", "x");
  setenv("HOME", file_home.c_str(), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(obtener_data_dir(), file_home + "/.verivore");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // An empty HOME and a missing one must fail alike. The null entry stands for unsetenv, as setenv
  // needs a string.
  for (const char* home : std::vector<const char*>{"", nullptr}) {
    if (home) setenv("HOME", home, 1);
    else unsetenv("HOME");
    try {
      obtener_data_dir();
      // Reached only when the call returns. ADD_FAILURE records the failure without throwing, so
      // the loop still tries the other value.
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "No se pudo encontrar el directorio HOME.");
    }
  }
  setenv("HOME", home.path().c_str(), 1);
}

TEST_F(NodeSetup, ExecutableIsLookedForUnderTheWorkingDirectoryOnly) {
  // Taken from the current directory at run time, which is where the lookup starts.
  std::string expected = fs::current_path().string() + "/bin/virezedad";
  try {
    auto_detect_binary_path();
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Binario 'virezedad' no encontrado en la ruta esperada.\n→ No se encontró en: " + expected);
  }
  fs::create_directories(expected);  // a directory counts as found
  testing::internal::CaptureStdout();
  EXPECT_EQ(auto_detect_binary_path(), expected);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[OK] Binario encontrado en ruta local (bin/): " + expected + "\n");
}

TEST_F(NodeSetup, ConfigurationFileIsExactPrivateAndReplacedWhole) {
  // create_verivore_conf receives only a path, so the credentials have to be in place before it is
  // called.
  use_rpc_settings({"kadrim", "p4ss word"});
  fs::create_directories(data_dir());
  std::string conf = data_dir() + "/verivore.conf";
  // The old file is longer than the new content and readable by others: overwriting it without
  // cutting it would leave a tail of x's, and keeping its mode would leave 0644.
  write_file(conf, std::string(5000, 'x') + "\nold content\n", 0644);
  // Under 022 a file created with the usual 0666 comes out as 0644, so 0600 can only come from an
  // explicit mode. The mask is process-wide and is put back before the checks.
  mode_t old_umask = umask(022);
  testing::internal::CaptureStdout();
  create_verivore_conf(conf);
  umask(old_umask);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "📝 Archivo de configuración listo en " + conf + "\n");
  EXPECT_EQ(read_file(conf), EXPECTED_CONF);
  EXPECT_EQ(mode_of(conf), 0600u);
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    EXPECT_EQ(entry.path().filename(), "verivore.conf") << "temporary file left behind";
  }
}

// A dotfiles set-up keeps its link: the file the link (or chain of links)
// ends at gets the new content, mode 0600, replaced within its own directory.
TEST_F(NodeSetup, ConfigurationFileBehindALinkIsWrittenWhereTheLinkLeads) {
  use_rpc_settings({"kadrim", "p4ss word"});
  fs::create_directories(data_dir());
  const std::string conf = data_dir() + "/verivore.conf";
  const std::string dotfiles = home.path() + "/dotfiles";
  const std::string target = dotfiles + "/verivore.conf";
  struct Case {
    const char* what;
    // In creation order, starting with the link at the configuration path. A relative name
    // resolves from the directory of its link: "../dotfiles/verivore.conf" starts in .verivore,
    // "dotfiles/verivore.conf" in the home directory.
    std::vector<std::pair<std::string, std::string>> links;  // link, what it names
    bool target_exists;
  };
  const std::vector<Case> cases = {
      {"an absolute link to a file", {{conf, target}}, true},
      {"a relative link to a file", {{conf, "../dotfiles/verivore.conf"}}, true},
      {"a chain of links", {{conf, home.path() + "/middle"}, {home.path() + "/middle", "dotfiles/verivore.conf"}}, true},
      {"a dangling link into a directory that exists", {{conf, target}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from an empty directory makes the last case dangle: the directory is there, the
    // file from the case before is not.
    fs::remove_all(dotfiles);
    fs::create_directories(dotfiles);
    if (c.target_exists) write_file(target, std::string(3000, 'x') + "\nold content\n", 0644);
    for (const auto& [link, names] : c.links) {
      // Removes the link itself and never what it leads to; nothing happens when there is none.
      fs::remove(link);
      fs::create_symlink(names, link);
    }
    testing::internal::CaptureStdout();
    create_verivore_conf(conf);
    // The line names the path that was asked for, not the file the link ends at.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "📝 Archivo de configuración listo en " + conf + "\n");
    for (const auto& [link, names] : c.links) {
      EXPECT_TRUE(fs::is_symlink(link)) << link;
      // The stored text is compared, so a relative link must not have become an absolute one.
      EXPECT_EQ(fs::read_symlink(link), names);
    }
    EXPECT_EQ(read_file(target), EXPECTED_CONF);
    EXPECT_EQ(mode_of(target), 0600u);
    // Both directories are searched, since a temporary file could be left beside the link as well
    // as beside its target.
    for (const std::string& directory : {data_dir(), dotfiles}) {
      for (const auto& entry : fs::directory_iterator(directory)) {
        EXPECT_EQ(entry.path().filename(), "verivore.conf") << "temporary file left behind";
      }
    }
    for (const auto& [link, names] : c.links) fs::remove(link);
  }
}

// Whatever stands in the way, the failure names the file and what stood at
// its place is left as it was, with no temporary file behind.
TEST_F(NodeSetup, ConfigurationFileThatCannotBeWrittenLeavesWhatWasThere) {
  use_rpc_settings({"kadrim", "p4ss word"});
  fs::create_directories(data_dir());
  const std::string conf = data_dir() + "/verivore.conf";
  const std::string elsewhere = home.path() + "/elsewhere";
  struct Case {
    const char* what;
    std::function<void()> place;       // puts something at the file's place
    std::function<void()> write;       // the attempt, under the case's conditions
    std::function<void()> unchanged;   // checks what was there
  };
  // The plain attempt, shared by the cases that need no special conditions; the last case wraps
  // it.
  const auto attempt = [&] { create_verivore_conf(conf); };
  const std::vector<Case> cases = {
      {"a link loop",
       [&] {
         // The two links name each other, so following them never reaches a file.
         fs::create_symlink(conf, elsewhere);
         fs::create_symlink(elsewhere, conf);
       },
       attempt,
       [&] {
         EXPECT_EQ(fs::read_symlink(conf), elsewhere);
         EXPECT_EQ(fs::read_symlink(elsewhere), conf);
       }},
      {"a dangling link into a missing directory", [&] { fs::create_symlink(elsewhere + "/verivore.conf", conf); },
       attempt,
       [&] {
         EXPECT_EQ(fs::read_symlink(conf), elsewhere + "/verivore.conf");
         // symlink_status does not follow links, so this holds only if nothing at all was created
         // under that name.
         EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
       }},
      {"a link to a full device", [&] { fs::create_symlink("/dev/full", conf); }, attempt,
       [&] { EXPECT_EQ(fs::read_symlink(conf), "/dev/full"); }},
      {"a directory", [&] { fs::create_directories(conf + "/inside"); }, attempt,
       [&] { EXPECT_TRUE(fs::is_directory(conf + "/inside")); }},
      {"a disk that fills during the write", [&] { write_file(conf, "old content\n", 0644); },
       [&] {
         // The size limit makes the write fail part-way, as a full disk does.
         struct rlimit old_limit {};
         getrlimit(RLIMIT_FSIZE, &old_limit);
         struct rlimit small = old_limit;
         // 64 bytes end one character into the rpcport line, as the lines before it take 63, so
         // the write starts and then fails. Only the soft limit goes down, so the process may
         // raise it again without privileges.
         small.rlim_cur = 64;
         // By default SIGXFSZ ends the process. Ignored, it lets the write return an error
         // instead, so this has to come before the limit is set.
         auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
         setrlimit(RLIMIT_FSIZE, &small);
         try {
           attempt();
         } catch (...) {
           // The limit holds for every file the process writes, so it is undone on the failing
           // path too, before the exception goes on to the loop. The signal's old handling returns
           // last, once no write can hit the small limit.
           setrlimit(RLIMIT_FSIZE, &old_limit);
           std::signal(SIGXFSZ, old_handler);
           throw;
         }
         setrlimit(RLIMIT_FSIZE, &old_limit);
         std::signal(SIGXFSZ, old_handler);
       },
       [&] {
         EXPECT_EQ(read_file(conf), "old content\n");
         // The mode is checked as well: a failed attempt must not even have tightened the old file
         // to 0600.
         EXPECT_EQ(mode_of(conf), 0644u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all does not follow links, so a link to /dev/full goes and the device stays. It also
    // clears the directory case with its content.
    fs::remove_all(conf);
    fs::remove_all(elsewhere);
    c.place();
    try {
      c.write();
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text.starts_with("No se pudo escribir en el archivo de configuración: ")) << text;
      // The message has to name the configuration path itself, even when the trouble lies behind a
      // link.
      EXPECT_NE(text.find(conf), std::string::npos) << text;
    }
    // Outside the try block, so an exception thrown by the check is not taken for the expected
    // failure.
    c.unchanged();
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      EXPECT_EQ(entry.path().filename(), "verivore.conf") << "temporary file left behind";
    }
  }
}

TEST_F(NodeSetup, LaunchPassesTheExactArgumentVector) {
  std::string node = install_recording_node();
  testing::internal::CaptureStdout();
  pid_t pid = launch_virezedad_process(node, data_dir());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[OK] Proceso VIREZedad iniciado en Linux (PID: " + std::to_string(pid) + ").\n");
  std::string args_file = home.path() + "/args";
  // The node writes its arguments on its own time, so the file may be seen half-written. A final
  // line end alone is not enough, as "-testnet" ends in one too; "-conf" marks the last argument.
  // The size test keeps back() off an empty string.
  ASSERT_TRUE(wait_until([&] { return read_file(args_file).size() > 0 && read_file(args_file).back() == '\n' &&
                                      read_file(args_file).find("-conf") != std::string::npos; }));
  EXPECT_EQ(read_file(args_file), node + "\n-datadir=" + data_dir() +
                                      "\n-testnet\n-daemon\n-server=1\n-conf=verivore.conf\n");
}

// One tool per data directory: while another live tool holds the lock, the
// set-up says so in one line and a dialog and touches no other file; a lock
// whose tool has ended is free, and the set-up then goes on as usual.
TEST_F(NodeSetup, AnotherToolOnTheDataDirectoryEndsTheSetUpBeforeAnyOtherFile) {
  install_recording_node();
  // Without the credential variables the settings file would be made.
  unsetenv("KADRIM_RPC_USER");
  unsetenv("KADRIM_RPC_PASS");
  fs::create_directories(data_dir());
  const std::string lock_path = data_dir() + "/kadrim-miner.lock";
  // The other tool: its own open of the lock file, as another process has.
  const int other = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  // The refusal takes its PID from this content: four digits and a line end, five bytes.
  ASSERT_EQ(::write(other, "4242\n", 5), 5);

  queue_dialog_answer();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(setup_and_launch_cli());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "❌ Otra herramienta ya usa el directorio de datos " + data_dir() +
                                                        " (PID 4242); ciérrala antes de abrir otra.\n");
  auto dialogs = take_answered_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, DialogKind::error);
  EXPECT_EQ(dialogs[0].title, "Herramienta ya abierta");
  EXPECT_TRUE(dialogs[0].text.starts_with("Otra herramienta ya usa el directorio de datos " + data_dir() +
                                          " (PID 4242).\n"))
      << dialogs[0].text;
  EXPECT_FALSE(fs::exists(settings_file_path()));
  EXPECT_FALSE(fs::exists(data_dir() + "/verivore.conf"));
  EXPECT_FALSE(fs::exists(home.path() + "/args")) << "the node was launched";
  // The refused tool must not have emptied or rewritten the file before owning the lock.
  EXPECT_EQ(read_file(lock_path), "4242\n");

  // The other tool has ended: the kernel let its lock go, and this one takes it.
  ::close(other);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(setup_and_launch_cli());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(take_answered_dialogs().empty());
  EXPECT_TRUE(fs::exists(data_dir() + "/verivore.conf"));
  // The new holder replaces the old number with its own.
  EXPECT_EQ(read_file(lock_path), std::to_string(::getpid()) + "\n");
  // Held from now on: any other open of the file is refused it.
  const int later = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(::flock(later, LOCK_EX | LOCK_NB), 0);
  ::close(later);
}

TEST_F(NodeSetup, SetUpRunsInOrderAndReportsEachFailureInItsDialog) {
  // No executable: the set-up dialog, and no configuration file is written.
  queue_dialog_answer();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(setup_and_launch_cli());
  testing::internal::GetCapturedStdout();
  auto dialogs = take_answered_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Error de Configuración/Lanzamiento");
  EXPECT_TRUE(dialogs[0].text.starts_with("Error crítico durante el setup: Binario 'virezedad' no encontrado"));
  // Shows the order of the steps: the executable is looked up before the configuration is written.
  EXPECT_FALSE(fs::exists(data_dir() + "/verivore.conf"));

  // An executable that cannot run: the launch dialog alone.
  write_file(base_ + "/bin/virezedad", "not a program", 0644);
  queue_dialog_answer();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(setup_and_launch_cli());
  std::string out = testing::internal::GetCapturedStdout();
  dialogs = take_answered_dialogs();
  // A failed launch has its own dialog and must not raise the general set-up dialog as well.
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Error de Lanzamiento del Core");
  EXPECT_TRUE(dialogs[0].text.starts_with("Fallo al lanzar el demonio: Fallo al lanzar el demonio en Linux: "));
  // The configuration is written before the launch, so it is there although the node never ran.
  EXPECT_EQ(read_file(data_dir() + "/verivore.conf"), EXPECTED_CONF);
  EXPECT_NE(out.find("🚀 Iniciando VIREZedad en modo demonio y testnet...\n"), std::string::npos);

  // A node that starts: the console lines in order, true after the pause. The
  // work given for the pause runs once, within it, after the node's launch.
  fs::remove(base_ + "/bin/virezedad");
  install_recording_node();
  // Forgets waits recorded so far, so the lists below hold only what this launch asks for.
  clear_requested_waits();
  int work_runs = 0;
  std::vector<Pause> pauses_at_work;
  pid_t launched_at_work = 0;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(setup_and_launch_cli([&] {
    ++work_runs;
    // A snapshot from inside the callback: it shows that the pause had been requested and the
    // process recorded by the time the work ran.
    pauses_at_work = requested_pauses();
    launched_at_work = CORE_PROCESS();
  }));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(work_runs, 1);
  EXPECT_EQ(pauses_at_work, std::vector<Pause>{Pause::after_launch});
  // Still a single entry after the return, so the work did not cause a second pause.
  EXPECT_EQ(requested_pauses(), std::vector<Pause>{Pause::after_launch});
  EXPECT_EQ(launched_at_work, CORE_PROCESS());
  std::string node = base_ + "/bin/virezedad";
  std::string conf = data_dir() + "/verivore.conf";
  // Compared up to the PID, which differs from run to run; the check below takes up the text after
  // it.
  EXPECT_TRUE(out.starts_with("[OK] Binario encontrado en ruta local (bin/): " + node + "\n📝 Archivo de configuración listo en " +
                              conf + "\n🚀 Iniciando VIREZedad en modo demonio y testnet...\n[OK] Proceso VIREZedad iniciado en Linux (PID: "))
      << out;
  EXPECT_TRUE(out.ends_with(").\n[OK] Señal de inicio enviada a VIREZedad.\n")) << out;
  EXPECT_GT(CORE_PROCESS(), 0);
  EXPECT_EQ(ORVA_DAEMON(), node);
}

TEST_F(NodeSetup, HomeUnsetGivesExactlyItsText) {
  unsetenv("HOME");
  queue_dialog_answer();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(setup_and_launch_cli());
  // HOME is needed before any step that prints, so the console stays empty.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  auto dialogs = take_answered_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].text, "Error crítico durante el setup: No se pudo encontrar el directorio HOME.");
  setenv("HOME", home.path().c_str(), 1);
}

TEST_F(NodeSetup, CredentialsThatWouldBreakTheFilesAreRefusedBeforeAnythingIsWritten) {
  install_recording_node();
  struct Case {
    const char* user;
    const char* password;
  };
  // Line breaks would split a line of the configuration and "#" starts a comment there. The colon
  // is tried in the user only. Blanks are refused at either end, while the inner one of "p4ss
  // word" is accepted elsewhere in these tests.
  const std::vector<Case> cases = {
      {"us\ner", "pass"}, {"user", "pa\rss"}, {"us:er", "pass"}, {"user", "pa#ss"},
      {" user", "pass"},  {"user", "pass "},  {"user", "\tpass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    setenv("KADRIM_RPC_USER", c.user, 1);
    setenv("KADRIM_RPC_PASS", c.password, 1);
    queue_dialog_answer();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(setup_and_launch_cli());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auto dialogs = take_answered_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Error de Configuración/Lanzamiento");
    EXPECT_TRUE(dialogs[0].text.starts_with("Error crítico durante el setup: Credenciales RPC no válidas"));
    EXPECT_EQ(dialogs[0].text.find(c.password), std::string::npos) << "the password is never shown";
    // The credentials are checked before the data directory is created, so a refusal leaves no
    // trace there.
    EXPECT_FALSE(fs::exists(data_dir()));
  }
}

TEST_F(NodeSetup, FirstRunGeneratesPrivateCredentialsThatLaterRunsReuse) {
  unsetenv("KADRIM_RPC_USER");
  unsetenv("KADRIM_RPC_PASS");
  // With neither variable set, this first call creates the settings file that the second call
  // reads back.
  RpcSettings first = load_rpc_settings();
  std::string path = settings_file_path();
  EXPECT_EQ(path, home.path() + "/.config/kadrim-miner/rpc.conf");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_GE(first.password.size(), 32u);  // 128 bits at least, in hex
  EXPECT_NO_THROW(validate_rpc_settings(first));
  RpcSettings again = load_rpc_settings();
  EXPECT_EQ(again.user, first.user);
  EXPECT_EQ(again.password, first.password);

  // Each variable overrides its own value alone: the password comes from the environment, the user
  // still from the file.
  setenv("KADRIM_RPC_PASS", "from-env", 1);
  RpcSettings overridden = load_rpc_settings();
  EXPECT_EQ(overridden.user, first.user);
  EXPECT_EQ(overridden.password, "from-env");
}
