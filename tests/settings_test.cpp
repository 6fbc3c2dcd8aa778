// The tool's own settings file (rpc.conf) as a person writes it, what may
// stand at its place, its permissions and the bounds on its values; the
// node's environment; paths built from HOME.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/durations.h"
#include "node/node.h"
#include "support/fake_node.h"
#include "support/gui_helpers.h"
#include "support/helpers.h"
#include "support/tool_test.h"
#include "ui/dialogs.h"

namespace fs = std::filesystem;

namespace {

// Uses lstat, so for a symbolic link it gives the mode of the link itself, not of its target. The
// mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
// regular 0600 file compares equal to 0600. If lstat fails, the zeroed struct makes the result 0.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Turns an exception into its text so that a test can search it. When work throws nothing, the
// fixed text comes back instead, and a search for a system error message in it fails as it should.
std::string failure_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Runs work on a thread of its own without the capabilities that let root
// pass over file permissions (capabilities belong to each thread), so a
// read-only directory is read-only here whoever runs the tests.
void as_ordinary_user(const std::function<void()>& work) {
  // An exception that left work here would end the whole process, as it does on any std::thread,
  // so callers wrap work in failure_of. The join makes it fine for work to write to the caller's
  // locals by reference.
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface spreads the 64 possible bits over two 32-bit words, so
    // the kernel fills and reads two elements. The 0 in the header means the calling thread.
    __user_cap_data_struct data[2]{};
    syscall(SYS_capget, &header, data);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      // Picks the word and then the bit: CAP_FOWNER is 3, so word 0 loses bit 3. Only the
      // effective set is changed, as that is the one the kernel checks. For a user without these
      // capabilities the bits are already clear and nothing changes.
      data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    syscall(SYS_capset, &header, data);
    work();
  }).join();
}

// Shared fixture: it puts a settings file below the temporary home, runs the set-up against a
// recording node and collects the error dialog. Tests that expect success call load_rpc_settings
// directly; those that expect refusal go through setup_failure, which also proves that nothing was
// launched.
class Settings : public ToolTest {
 protected:
  void SetUp() override { shorten_durations(); }
  // Holds while XDG_CONFIG_HOME is unset; once that is set, the settings path no longer lies below
  // HOME/.config.
  std::string conf() const { return home.path() + "/.config/kadrim-miner/rpc.conf"; }
  void write_conf(const std::string& content, mode_t mode = 0600) {
    fs::create_directories(fs::path(conf()).parent_path());
    // Removing first gives each case a new file owned by the user running the test. Writing over
    // the old one would keep its owner, and would fail for an ordinary user after a 0400 case.
    fs::remove(conf());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Binary
    // mode keeps the bytes exact for the later comparison with read_file.
    std::ofstream(conf(), std::ios::binary) << content;
    // An explicit chmod gives the exact mode whatever the umask is, and comes after the writing so
    // that a read-only mode cannot block it.
    chmod(conf().c_str(), mode);
  }
  // The whole set-up, which must fail in its dialog before anything is
  // launched; gives the dialog's text.
  std::string setup_failure() {
    tool_.install_recording_node(args_file());
    // The answer must be queued before the set-up runs, because the dialog opens inside that call.
    queue_dialog_answer();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(setup_and_launch_cli());
    testing::internal::GetCapturedStdout();
    auto dialogs = take_answered_dialogs();
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_FALSE(fs::exists(args_file())) << "the node was launched";
    // The count above is only an EXPECT, since ASSERT cannot be used in a function that returns a
    // value. This return keeps dialogs[0] from being read when no dialog came.
    if (dialogs.empty()) return "";
    EXPECT_EQ(dialogs[0].title, "Error de Configuración/Lanzamiento");
    return dialogs[0].text;
  }
  std::string args_file() const { return home.path() + "/args"; }

  ToolDirectory tool_{home.path() + "/tool"};
};

}  // namespace

TEST_F(Settings, FileIsReadAsAPersonWritesItAndNeverRewritten) {
  struct Case {
    const char* content;
    const char* user;
    const char* password;
  };
  // The cases fix the grammar: blanks around key and value go but inner ones stay, the last of two
  // equal keys wins, and only the first '=' splits, so "rpcpassword=x=y" gives "x=y". CRLF
  // endings, a UTF-8 byte order mark, unknown keys and a last line without a newline are all
  // accepted.
  const std::vector<Case> cases = {
      {"rpcuser = alice\nrpcpassword = s3cret\n", "alice", "s3cret"},
      {"# mine, keep\n\n  rpcuser=alice  \n\trpcpassword\t=\ts3 cret\n# the end\n", "alice", "s3 cret"},
      {"rpcuser=alice\r\nrpcpassword=s3cret\r\n", "alice", "s3cret"},
      {"rpcuser=old\nrpcuser = alice\nrpcpassword=x=y\nother = 1\n", "alice", "x=y"},
      {"#rpcuser=commented\n  # rpcpassword=commented\nrpcuser=alice\nrpcpassword=pw", "alice", "pw"},
      {"\xEF\xBB\xBFrpcuser = alice\r\nrpcpassword = s3cret\r\n", "alice", "s3cret"},
      {"\xEF\xBB\xBF# saved by an editor that marks UTF-8\nrpcuser=alice\nrpcpassword=pw\n", "alice", "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_conf(c.content);
    RpcSettings settings = load_rpc_settings();
    EXPECT_EQ(settings.user, c.user);
    EXPECT_EQ(settings.password, c.password);
    // Comparing the raw bytes shows that loading keeps comments, spacing, line endings and the
    // byte order mark.
    EXPECT_EQ(read_file(conf()), c.content);
    EXPECT_EQ(mode_of(conf()), 0600u);
  }
}

TEST_F(Settings, FileWithoutAUsableValueFailsTheSetUpAndStaysAsItWas) {
  struct Case {
    const char* content;
    const char* missing;
  };
  // A value that is empty or only blanks counts as missing, and a line without '=' sets nothing.
  // When both values are missing, the message must name at least rpcuser.
  const std::vector<Case> cases = {
      {"rpcuser = alice\n", "rpcpassword"},
      {"# my comment\nrpcuser =\nrpcpassword = pw\n", "rpcuser"},
      {"rpcuser = alice\nrpcpassword =   \n", "rpcpassword"},
      {"# only a comment\n", "rpcuser"},
      {"", "rpcuser"},
      {"rpcuser alice\nrpcpassword pw\n", "rpcuser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_conf(c.content);
    std::string text = setup_failure();
    EXPECT_TRUE(text.starts_with("Error crítico durante el setup: El archivo de ajustes " + conf())) << text;
    EXPECT_NE(text.find(c.missing), std::string::npos) << text;
    EXPECT_EQ(read_file(conf()), c.content);
  }
  // A value the environment gives need not be in the file.
  write_conf("rpcuser = alice\n");
  // The file still lacks a password, the same content that failed as the first case above. The two
  // sources are combined value by value: the user comes from the file and the password from the
  // environment.
  setenv("KADRIM_RPC_PASS", "from-env", 1);
  RpcSettings settings = load_rpc_settings();
  EXPECT_EQ(settings.user, "alice");
  EXPECT_EQ(settings.password, "from-env");
  EXPECT_EQ(read_file(conf()), "rpcuser = alice\n");
}

// Each case places one kind of object at the settings path, expects the set-up to fail with its
// own reason, and then checks that the object was neither replaced nor changed.
TEST_F(Settings, OnlyASmallRegularFileIsRead) {
  const std::string valid = "rpcuser=alice\nrpcpassword=pw\n";
  const std::string elsewhere = home.path() + "/elsewhere.conf";
  struct Case {
    const char* what;
    std::function<void()> place;
    const char* why;
    std::function<void()> unchanged;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { mkfifo(conf().c_str(), 0600); }, "no es un archivo regular",
       [&] { EXPECT_TRUE(fs::is_fifo(conf())); }},
      {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", conf()); }, "enlace simbólico",
       [&] { EXPECT_EQ(fs::read_symlink(conf()), "/dev/zero"); }},
      {"a link to a good file",
       [&] {
         // The target holds valid settings, so the link itself is the only ground for refusal.
         std::ofstream(elsewhere) << valid;
         fs::create_symlink(elsewhere, conf());
       },
       "enlace simbólico", [&] { EXPECT_EQ(read_file(elsewhere), valid); }},
      {"a directory", [&] { fs::create_directories(conf()); }, "no es un archivo regular",
       [&] { EXPECT_TRUE(fs::is_directory(conf())); }},
      {"a file over 64 KiB",
       [&] {
         // The parts add up to one byte over the limit: valid, 2 bytes of "# ", the filler of
         // limit - valid - 2, and 1 newline. The credentials come first and are valid, so only the
         // size can be the cause.
         std::ofstream(conf()) << valid << "# " << std::string(SETTINGS_FILE_LIMIT - valid.size() - 2, 'x') << "\n";
         chmod(conf().c_str(), 0600);
       },
       "demasiado grande", [&] { EXPECT_EQ(fs::file_size(conf()), static_cast<uintmax_t>(SETTINGS_FILE_LIMIT + 1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all also clears a directory left by the previous case, and for a link it removes the
    // link and not its target.
    fs::remove_all(conf());
    fs::create_directories(fs::path(conf()).parent_path());
    c.place();
    std::string text = setup_failure();
    EXPECT_TRUE(text.starts_with("Error crítico durante el setup: El archivo de ajustes " + conf())) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    c.unchanged();
  }
  // Exactly at the bound it is read.
  fs::remove_all(conf());
  // The filler is one byte shorter than in the oversized case, so the sum is exactly the limit:
  // valid + 2 + (limit - valid - 3) + 1.
  write_conf(valid + "# " + std::string(SETTINGS_FILE_LIMIT - valid.size() - 3, 'x') + "\n");
  ASSERT_EQ(fs::file_size(conf()), static_cast<uintmax_t>(SETTINGS_FILE_LIMIT));
  EXPECT_EQ(load_rpc_settings().user, "alice");
}

TEST_F(Settings, FileOthersCanReachIsTightenedWithAWarning) {
  const std::string content = "rpcuser=alice\nrpcpassword=pw\n";
  struct Case {
    mode_t mode;
    bool loose;
  };
  // Any single group or other bit makes a mode loose, even write alone as in 0620. Modes with
  // owner bits only are left alone: 0400 stays 0400 and is not widened to 0600.
  const std::vector<Case> cases = {{0644, true}, {0640, true}, {0604, true}, {0620, true}, {0600, false}, {0400, false}};
  for (const Case& c : cases) {
    // The trace prints the mode in decimal, so a failure in the 0644 case shows 420.
    SCOPED_TRACE(c.mode);
    write_conf(content, c.mode);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_rpc_settings().password, "pw");
    std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mode_of(conf()), c.loose ? 0600u : c.mode);
    EXPECT_EQ(read_file(conf()), content);
    if (c.loose) {
      EXPECT_EQ(warning, "⚠️ El archivo de ajustes " + conf() +
                             " era accesible para otros usuarios; sus permisos pasan a 0600 (solo su dueño).\n");
    } else {
      EXPECT_EQ(warning, "");
    }
  }
}

// Whoever owns the file could change the credentials: only the user's own
// file or root's is used; another user's is refused and left as it is, its
// loose mode included.
TEST_F(Settings, OnlyAFileOfTheUserOrOfRootIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  const std::string content = "rpcuser=alice\nrpcpassword=pw\n";
  struct Case {
    uid_t owner;
    bool used;
  };
  const uid_t nobody = 65534;
  const std::vector<Case> cases = {{::geteuid(), true}, {0, true}, {nobody, false}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    write_conf(content, 0644);
    // A group of -1 tells chown to leave the group as it is. The next write_conf removes this
    // file, so the new owner does not carry over to the following case.
    ASSERT_EQ(::chown(conf().c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    if (c.used) {
      // The file is 0644, so loading it prints the permission warning; the capture keeps that out
      // of the test output.
      testing::internal::CaptureStderr();
      EXPECT_EQ(load_rpc_settings().password, "pw");
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(mode_of(conf()), 0600u);
    } else {
      EXPECT_EQ(setup_failure(), "Error crítico durante el setup: El archivo de ajustes " + conf() +
                                     " pertenece a otro usuario (uid " + std::to_string(c.owner) +
                                     "); solo se usa si su dueño es el usuario actual o root.");
      // The mode is still loose, which shows that ownership is checked before any tightening.
      EXPECT_EQ(mode_of(conf()), 0644u);
    }
    struct stat info {};
    ASSERT_EQ(::stat(conf().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.owner);
    EXPECT_EQ(read_file(conf()), content);
  }
}

TEST_F(Settings, UserAndPasswordLengthsAreBounded) {
  FakeNode node;
  node.answer("getblockcount", 1);
  const size_t limit = RPC_CREDENTIAL_LIMIT;
  struct Case {
    std::string user;
    std::string password;
    bool from_file;
    bool accepted;
  };
  // Both sources are tried at the limit and one byte over it. The 7000-byte password still fits
  // well within the settings file limit, so it is the credential bound that refuses it.
  const std::vector<Case> cases = {
      {std::string(limit, 'u'), std::string(limit, 'p'), false, true},
      {std::string(limit, 'u'), std::string(limit, 'p'), true, true},
      {std::string(limit + 1, 'u'), "pw", false, false},
      {"alice", std::string(limit + 1, 'p'), false, false},
      {"alice", std::string(7000, 'p'), true, false},
      {std::string(limit + 1, 'u'), "pw", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.user.size()) + "/" + std::to_string(c.password.size()) +
                 (c.from_file ? " file" : " env"));
    // Both variables and the file are cleared so that each case has one source only; a variable
    // left from an earlier case could stand in for the file's value.
    unsetenv("KADRIM_RPC_USER");
    unsetenv("KADRIM_RPC_PASS");
    fs::remove_all(conf());
    if (c.from_file) {
      write_conf("rpcuser = " + c.user + "\nrpcpassword = " + c.password + "\n");
    } else {
      setenv("KADRIM_RPC_USER", c.user.c_str(), 1);
      setenv("KADRIM_RPC_PASS", c.password.c_str(), 1);
    }
    if (c.accepted) {
      // The longest pair still makes a header that an HTTP server takes.
      use_rpc_settings(load_rpc_settings());
      EXPECT_EQ(call_rpc("getblockcount"), ojson(1));
    } else {
      std::string text = setup_failure();
      EXPECT_TRUE(text.starts_with("Error crítico durante el setup: Credenciales RPC no válidas: ")) << text;
      EXPECT_NE(text.find("demasiado largo (más de 1024 bytes)"), std::string::npos) << text;
      EXPECT_EQ(text.find(c.password), std::string::npos) << "the password is never shown";
    }
  }
}

TEST_F(Settings, NodeIsLaunchedWithoutTheCredentialVariables) {
  std::string env_file = home.path() + "/node-env";
  std::string node = tool_.path() + "/bin/virezedad";
  // The script writes to a .part file and renames it when env has succeeded. A rename within a
  // directory is atomic, so the wait below never sees a half-written file under the final name.
  std::ofstream(node) << "#!/bin/sh\nenv > \"" << env_file << ".part\" && mv \"" << env_file << ".part\" \"" << env_file
                      << "\"\n";
  fs::permissions(node, fs::perms::owner_all);
  setenv("KADRIM_RPC_USER", "env-user", 1);
  setenv("KADRIM_RPC_PASS", "env-secret", 1);
  testing::internal::CaptureStdout();
  launch_virezedad_process(node, home.path() + "/.verivore");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(wait_until([&] { return fs::exists(env_file); }));
  std::string environment = read_file(env_file);
  // Finding HOME proves that the environment was really recorded, so the two absences checked next
  // are not just the result of an empty file.
  EXPECT_NE(environment.find("HOME=" + home.path() + "\n"), std::string::npos) << environment;
  EXPECT_EQ(environment.find("KADRIM_RPC_"), std::string::npos) << environment;
  // Searching for the value as well catches the password if it were passed on under another name.
  EXPECT_EQ(environment.find("env-secret"), std::string::npos) << environment;
}

TEST_F(Settings, ReadOnlyHomeGivesTheRealCause) {
  // Without write permission on the home directory, no entry can be created in it, so making the
  // first missing subdirectory fails with EACCES.
  chmod(home.path().c_str(), 0555);
  const std::string denied = std::strerror(EACCES);
  struct Case {
    const char* what;
    std::function<void()> work;
  };
  const std::vector<Case> cases = {
      {"the settings file on the first run", [] { load_rpc_settings(); }},
      {"the data directory", [] { obtener_data_dir(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    as_ordinary_user([&] { text = failure_of(c.work); });
    EXPECT_NE(text.find(denied), std::string::npos) << text;
    // If the failed creation of a directory were ignored, opening a file in it would report "no
    // such file" instead. That text would hide the permission problem, so it must not appear.
    EXPECT_EQ(text.find(std::strerror(ENOENT)), std::string::npos) << text;
  }
  // Write permission is given back so that entries in the home directory can be created and
  // removed again.
  chmod(home.path().c_str(), 0700);
}

TEST_F(Settings, PathsAreJoinedWithOneSeparator) {
  struct Join {
    const char* base;
    const char* name;
    const char* joined;
  };
  // Trailing slashes of the base collapse into one separator, a base of "/" stays the root, and an
  // empty name adds no separator, so "/cfg/" gives "/cfg".
  const std::vector<Join> joins = {
      {"/home/x", ".verivore", "/home/x/.verivore"}, {"/home/x/", ".verivore", "/home/x/.verivore"},
      {"/home/x//", ".verivore", "/home/x/.verivore"}, {"/", ".verivore", "/.verivore"},
      {"/cfg/", "", "/cfg"},
  };
  for (const Join& j : joins) EXPECT_EQ(joined_path(j.base, j.name), j.joined) << j.base << " + " << j.name;

  const std::string user_home = home.path() + "/user";
  // HOME ends in a slash and names a directory that does not exist yet, so the set-up has to
  // create it, and every path it prints would show a doubled separator if one were joined
  // carelessly.
  setenv("HOME", (user_home + "/").c_str(), 1);
  // With both credentials in the environment, the set-up needs no settings file under the new
  // HOME.
  setenv("KADRIM_RPC_USER", "kadrim", 1);
  setenv("KADRIM_RPC_PASS", "p4ss", 1);
  tool_.install_recording_node(args_file());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(setup_and_launch_cli());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("→ Creando directorio: " + user_home + "/.verivore\n")) << out;
  EXPECT_NE(out.find("📝 Archivo de configuración listo en " + user_home + "/.verivore/verivore.conf\n"), std::string::npos);
  EXPECT_EQ(settings_file_path(), user_home + "/.config/kadrim-miner/rpc.conf");
  // XDG_CONFIG_HOME replaces HOME/.config as the base, and its trailing slash is dropped in the
  // same way.
  setenv("XDG_CONFIG_HOME", (home.path() + "/cfg/").c_str(), 1);
  EXPECT_EQ(settings_file_path(), home.path() + "/cfg/kadrim-miner/rpc.conf");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(out.find("//"), std::string::npos) << out;
  EXPECT_EQ(resource_path("adds/logo.png"), tool_.path() + "/adds/logo.png");
  setenv("HOME", home.path().c_str(), 1);
}
