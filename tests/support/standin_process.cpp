/*
 * Forks and executes one child, polls for the port file it writes, and ends it by signal and wait.
 * pid_ carries the state: it is positive while a child is unreaped, and the code that reaps sets
 * it back to -1, so no signal goes to a pid already given back to the kernel. Nothing locks, so
 * calls on one object must not overlap.
 */
#include "support/standin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How often the starter looks for the port file or the process's end.
constexpr auto LOOK_AGAIN = std::chrono::milliseconds(2);

// The port in a whole "rpc.port" ("{decimal}\n"), or 0 while it is not there.
int _port_in(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file without its final newline counts as not there yet, and start looks again.
  if (text.size() < 2 || text.back() != '\n') return 0;
  text.pop_back();
  // Five digits at most keep stoi from throwing: "18443\n" gives 18443, while "70000\n" passes
  // here and the range check below turns it into 0.
  if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 5) return 0;
  const int port = std::stoi(text);
  return port > 0 && port < 65536 ? port : 0;
}

}  // namespace

StandinProcess::~StandinProcess() { kill_and_reap(); }

int StandinProcess::start(const std::string& executable, const fs::path& datadir,
                          const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                          const fs::path& output, const fs::path& port_file, std::chrono::milliseconds limit) {
  if (running()) throw std::runtime_error("the stand-in node is already running");
  const fs::path port_path = datadir / port_file;
  // A node that was killed leaves its file behind; it names the old port.
  std::error_code ignored;
  fs::remove(port_path, ignored);

  std::vector<std::string> args = {executable, "-datadir=" + datadir.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!std::string_view(*entry).starts_with("VIREZEDAD_")) env.emplace_back(*entry);
  env.insert(env.end(), environment.begin(), environment.end());
  // These only point into args and env, which must stay unchanged until the exec. All of it is
  // built before the fork, because allocating in the child could block on a heap lock another
  // thread held.
  std::vector<char*> argv, envp;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string out_path = output.empty() ? std::string("/dev/null") : output.string();

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The kernel kills the node
    // when this process dies, whatever way it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // id shows it.
    if (::getppid() != parent) ::_exit(127);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  // Forgets an earlier run's port, so a failed start leaves 0.
  port_ = 0;

  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The file is renamed into place whole, so a file that is there is complete.
    if (const int port = _port_in(port_path); port != 0) return port_ = port;
    // A zero limit makes this a single check without sleeping. A failed exec also ends up here, as
    // an exit with 127.
    if (_reap(std::chrono::milliseconds(0))) throw std::runtime_error("the stand-in node ended during its start");
    if (Clock::now() >= deadline) {
      kill_and_reap();
      throw std::runtime_error("the stand-in node wrote no " + port_path.string());
    }
    std::this_thread::sleep_for(LOOK_AGAIN);
  }
}

bool StandinProcess::stop(std::chrono::milliseconds limit) {
  if (!running()) return true;
  ::kill(pid_, SIGTERM);
  const bool ended = _reap(limit);
  // Does nothing if _reap already succeeded; otherwise it forces the end, so no child is left even
  // when the result is false.
  kill_and_reap();
  return ended;
}

void StandinProcess::kill_and_reap() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool StandinProcess::_reap(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // waitpid gives 0 while the child still runs, so only its own pid counts as ended.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(LOOK_AGAIN);
  }
}
