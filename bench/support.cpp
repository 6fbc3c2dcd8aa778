/*
 * Measures time, memory and CPU use for benchmarks, and runs the processes they need. A child
 * started by spawn can write "@bench" lines with report, which the parent collects through
 * read_reports on the pipe descriptor it got from spawn. Children are polled and reaped by
 * wait_exit, and end_process builds on that to stop them, first with SIGTERM and then with
 * SIGKILL. BenchStandin ties a temporary directory, a configuration file and a server process to
 * one object's lifetime.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/bench.h"

extern char** environ;

namespace fs = std::filesystem;

namespace bench {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so the sort leaves the caller's order alone. Needs at least one value. For {4, 1,
// 3, 2} the sorted middle is index 2, and the result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The monotonic clock ignores wall-clock changes, so differences between two readings stay
// meaningful.
long long now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The kernel gives statm in pages, with the resident count second. If the file can't be read, the
// result is 0.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// User plus system time of all threads in this process; children are not counted.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Gives freed heap pages back to the kernel where possible, so that they no longer count in
// resident_bytes.
void trim_heap() { ::malloc_trim(0); }

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp overwrites the X's in place, so pattern holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

sockaddr_in _loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose; getsockname then writes the chosen port into address.
  sockaddr_in address = _loopback(0);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = _loopback(port);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& set,
            const std::vector<std::string>& unset, int* stdout_fd) {
  // Names to drop from the inherited environment. With "A=1" in set, an inherited "A=0" is left
  // out and "A=1" is appended, so the child sees one A.
  std::set<std::string> replaced(unset.begin(), unset.end());
  for (const std::string& entry : set) replaced.insert(entry.substr(0, entry.find('=')));
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (replaced.count(text.substr(0, text.find('='))) == 0) environment.push_back(text);
  }
  environment.insert(environment.end(), set.begin(), set.end());

  // These arrays point into the strings of argv and environment, so neither may change before
  // posix_spawn returns.
  std::vector<char*> args, env;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);

  int out[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the new program; the dup2 copy on its stdout lacks
  // the flag and survives. The parent closes its write end too, otherwise the reader would never
  // see end of file.
  if (stdout_fd != nullptr && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd != nullptr) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // args[0] is used as a path, with no PATH search, so argv must not be empty.
  const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (stdout_fd != nullptr) {
    ::close(out[1]);
    if (error != 0) ::close(out[0]);
    else *stdout_fd = out[0];
  }
  if (error != 0) throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(error));
  return pid;
}

bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, for example because an earlier call
    // reaped it, so it counts as ended. The exit status is dropped.
    if (ended == pid || (ended < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void end_process(pid_t pid, std::chrono::milliseconds limit) {
  // kill treats 0 and negative values as process groups or as every process it may signal, so they
  // must not get through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (wait_exit(pid, limit)) return;
  ::kill(pid, SIGKILL);
  // SIGKILL can't be caught, but the child still has to be reaped, or it stays a zombie.
  wait_exit(pid, std::chrono::seconds(5));
}

std::vector<pid_t> children_with(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may itself hold blanks or ")". For "12 (a) b) S 1"
    // the last ")" leaves " S 1", the state and the parent. A process that vanished during the
    // scan gives no text and is skipped.
    const auto comm_end = stat.rfind(')');
    if (comm_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(comm_end + 1));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent) || parent != ::getpid()) continue;
    std::ifstream cmdline_file(entry->path() / "cmdline");
    // Arguments are separated by NUL bytes here, so a text spanning two arguments with a blank
    // between them doesn't match.
    std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

bool read_reports(int fd, const std::string& key, std::chrono::milliseconds limit,
                  std::map<std::string, std::string>& reports) {
  // Bytes after the last whole line, kept per descriptor between calls.
  static std::map<int, std::string> pending;
  std::string& buffer = pending[fd];
  const auto deadline = Clock::now() + limit;
  for (;;) {
    size_t end;
    // Whole lines left from an earlier call are handled before any reading. Reports ahead of key
    // are stored as well, and lines after it stay in the buffer for the next call.
    while ((end = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (!line.starts_with("@bench ")) continue;  // the tool's own console lines
      // "@bench " is 7 characters. "@bench size 10 20" gives the name "size" and the value "10
      // 20"; without a second blank the value is empty.
      const std::string rest = line.substr(7);
      const size_t blank = rest.find(' ');
      const std::string name = rest.substr(0, blank);
      reports[name] = blank == std::string::npos ? "" : rest.substr(blank + 1);
      if (name == key) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    // End of file or a read error ends the wait early; an unfinished line stays in pending.
    if (count <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(count));
  }
}

// The first blank ends the key and a newline ends the report, so key may hold neither and value no
// newline. Writing straight to the descriptor avoids stdio buffering.
void report(const std::string& key, const std::string& value) {
  const std::string line = "@bench " + key + " " + value + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}

std::string standin_executable() { return std::string(KADRIM_RESOURCE_DIR) + "/bin/virezedad"; }

BenchStandin::BenchStandin(const std::vector<std::string>& environment) : dir_("kadrim-bench-node") {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the process starts and reads it.
  std::ofstream(dir_.path() + "/verivore.conf")
      << "[test]\ntestnet=1\nserver=1\nrpcuser=" << user_ << "\nrpcpassword=" << password_
      << "\nrpcport=0\nrpcbind=127.0.0.1\nrpcallowip=127.0.0.1\n";
  const auto start = Clock::now();
  port_ = process_.start(standin_executable(), dir_.path(),
                         {"-testnet", "-daemon=0", "-server=1", "-conf=verivore.conf"}, environment, {});
  start_seconds_ = seconds_since(start);
}

// The body runs before the members are destroyed, so the process is told to stop while dir_ still
// exists.
BenchStandin::~BenchStandin() { process_.stop(std::chrono::seconds(3)); }

}  // namespace bench
