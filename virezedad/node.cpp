#include "virezedad/node.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "virezedad/http_server.h"

namespace virezedad {
namespace {

constexpr const char* VERSION_LINE = "Virezedad version v0.1.0 (stand-in)";

// Set by the SIGTERM/SIGINT handler; the main thread turns it into a shutdown request,
// since a handler may do nothing but set a flag. Atomic, as any thread may take the signal.
std::atomic<bool> SIGNAL_RECEIVED{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// The data directory's lock while the node holds it, so the handler can mark it "stopping" at
// once: a start right after the signal then waits for this node instead of giving up.
std::atomic<int> LOCK_FD{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the lock's descriptor");

constexpr std::string_view RUNNING_MARK = "running \n";
constexpr std::string_view STOPPING_MARK = "stopping\n";  // the same length: one write replaces the other

// pwrite is async-signal-safe: the signal handler uses this too.
void _mark(int fd, std::string_view text) {
  [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
}

void _on_signal(int) {
  SIGNAL_RECEIVED = true;
  if (const int fd = LOCK_FD; fd >= 0) _mark(fd, STOPPING_MARK);
}

double _env_number(const char* name, double fallback, double minimum) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (*end != '\0' || !std::isfinite(value) || value < minimum)
    throw std::runtime_error(std::string(name) + " must be a number of at least " + std::to_string(minimum) +
                             ", not '" + text + "'");
  return value;
}

std::filesystem::path _created(std::filesystem::path dir) {
  std::filesystem::create_directories(dir);
  return dir;
}

// The data directory's lock, published to the signal handler while it is open.
struct _lock_descriptor {
  int fd;
  explicit _lock_descriptor(int fd) : fd(fd) { LOCK_FD = fd; }
  ~_lock_descriptor() {
    LOCK_FD = -1;
    ::close(fd);
  }
};

// The port file lets a client that asked for port 0 find the port: written whole under a
// temporary name and renamed, so a reader never sees half a number.
void _write_port_file(const std::filesystem::path& network_dir, int port) {
  const auto temporary = network_dir / "rpc.port.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) throw std::runtime_error("Cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, network_dir / PORT_FILE);
}

// Runs the node until stop or a signal. Calls ready() once the RPC port is bound; throws
// (before ready) when the node cannot start.
void _serve(const command_line& options, const std::filesystem::path& conf_file, const rpc_settings& rpc,
            const node_settings& settings, const std::function<void()>& ready) {
  const auto network_dir = _created(options.datadir / "testnet3");
  // A directory left by an older node may be open to others; ours is not.
  std::filesystem::permissions(network_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  const _lock_descriptor lock{lock_data_directory(network_dir)};
  node state(network_dir, rpc, settings);
  state.log.write(VERSION_LINE);
  state.log.write("Using data directory " + network_dir.string());
  state.log.write("Using config file " + conf_file.string());
  state.log.write("Loading block index from " + state.blocks.file.string() +
                  ": height=" + std::to_string(chain_height(state.blocks)));
  state.log.write("Using wallet directory " + state.wallets.dir.string() + ": " +
                  std::to_string(list_wallet_dir(state.wallets).size()) + " wallets on disk, none loaded");

  state.log.write("Using up to " + std::to_string(raise_descriptor_limit()) + " file descriptors");
  std::shared_ptr<rpc_server> server;
  try {
    server = start_rpc_server(state, rpc.port);
  } catch (const std::exception& e) {
    state.log.write(std::string("Error: ") + e.what());
    throw;
  }
  const int port = rpc_server_port(*server);
  state.log.write("Binding RPC on address 127.0.0.1 port " + std::to_string(port));
  _write_port_file(network_dir, port);
  state.log.write("init message: Done loading");
  ready();

  while (!wait_for_shutdown(state, std::chrono::milliseconds(100))) {
    if (SIGNAL_RECEIVED) {
      state.log.write("Shutdown requested by signal");
      request_shutdown(state);
    }
  }
  state.log.write("Shutdown: In progress...");
  // A node started now waits for our lock instead of giving up.
  mark_data_directory_stopping(lock.fd);
  state.stopping = true;  // ends mining calls, so the workers can finish
  stop_rpc_server(*server);
  std::error_code ignored;
  std::filesystem::remove(network_dir / PORT_FILE, ignored);
  state.log.write("Shutdown: done");
}

int _run_in_foreground(const std::function<void(const std::function<void()>&)>& serve) {
  try {
    serve([] {});
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
}

// The parent stays until the child reports "ready" or an error through a pipe, so the tool's
// launch fails visibly when the node cannot start.
int _run_in_background(const std::function<void(const std::function<void()>&)>& serve) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    std::cerr << "Error: pipe: " << std::strerror(errno) << std::endl;
    return 1;
  }
  std::cout.flush();
  std::cerr.flush();
  const pid_t child = ::fork();
  if (child < 0) {
    std::cerr << "Error: fork: " << std::strerror(errno) << std::endl;
    return 1;
  }
  if (child > 0) {
    ::close(report[1]);
    std::string message;
    char buffer[512];
    for (;;) {
      const ssize_t got = ::read(report[0], buffer, sizeof buffer);
      if (got > 0) message.append(buffer, got);
      else if (got == 0 || errno != EINTR) break;
    }
    ::close(report[0]);
    if (message == "ready") return 0;
    ::waitpid(child, nullptr, 0);
    std::cerr << (message.empty() ? "Error: the node stopped during start-up" : message) << std::endl;
    return 1;
  }

  ::close(report[0]);
  ::setsid();
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  auto send = [&](const std::string& text) {
    if (report[1] < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(report[1], text.data(), text.size());
    ::close(report[1]);
    report[1] = -1;
  };
  try {
    serve([&] { send("ready"); });
    return 0;
  } catch (const std::exception& e) {
    send(std::string("Error: ") + e.what());
    return 1;
  }
}

}  // namespace

node_settings node_settings_from_environment() {
  node_settings settings;
  settings.mining.difficulty = _env_number("VIREZEDAD_DIFFICULTY", DEFAULT_DIFFICULTY, 1);
  settings.mining.cooldown_seconds = _env_number("VIREZEDAD_POF_COOLDOWN", 60, 0);
  settings.warmup_seconds = _env_number("VIREZEDAD_WARMUP_SECONDS", 0, 0);
  return settings;
}

node::node(std::filesystem::path network_dir, rpc_settings rpc, node_settings settings)
    : network_dir(_created(std::move(network_dir))),
      rpc(std::move(rpc)),
      settings(settings),
      log(this->network_dir / "debug.log"),
      blocks(this->network_dir / "chain.sqlite"),
      wallets(this->network_dir / "wallets") {}

void request_shutdown(node& state) {
  // Mining and batches look at this between their steps: they end now, not at the main
  // thread's next look.
  state.stopping = true;
  {
    std::lock_guard lock(state.shutdown_mutex);
    state.shutdown_requested = true;
  }
  state.shutdown_changed.notify_all();
}

bool wait_for_shutdown(node& state, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state.shutdown_mutex);
  return state.shutdown_changed.wait_for(lock, timeout, [&] { return state.shutdown_requested; });
}

namespace {

bool _holder_is_stopping(int fd) {
  char text[STOPPING_MARK.size()];
  return ::pread(fd, text, sizeof text, 0) == static_cast<ssize_t>(sizeof text) &&
         std::string_view(text, sizeof text) == STOPPING_MARK;
}

}  // namespace

int lock_data_directory(const std::filesystem::path& network_dir, std::chrono::milliseconds wait_for_stopping) {
  const auto file = network_dir / ".lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Cannot open " + file.string() + ": " + std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + wait_for_stopping;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (!_holder_is_stopping(fd) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      throw std::runtime_error("Cannot obtain a lock on data directory " + network_dir.parent_path().string() +
                               ". Virezedad is probably already running.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  _mark(fd, RUNNING_MARK);
  return fd;
}

void mark_data_directory_stopping(int lock_fd) { _mark(lock_fd, STOPPING_MARK); }

unsigned long raise_descriptor_limit() {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return 0;
  if (descriptors.rlim_cur < descriptors.rlim_max) {
    rlimit raised = descriptors;
    raised.rlim_cur = raised.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) descriptors = raised;
  }
  return static_cast<unsigned long>(descriptors.rlim_cur);
}

int run_virezedad(int argc, char** argv) {
  // Wallets, chain and log are nobody else's business.
  ::umask(077);
  command_line options;
  std::filesystem::path conf_file;
  rpc_settings rpc;
  node_settings settings;
  try {
    options = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (!options.testnet) throw std::runtime_error("The stand-in runs only the test chain: pass -testnet");
    // Absolute before -daemon detaches, so nothing depends on the working directory.
    options.datadir = std::filesystem::absolute(options.datadir);
    if (!std::filesystem::is_directory(options.datadir))
      throw std::runtime_error("Specified data directory \"" + options.datadir.string() + "\" does not exist.");
    conf_file = options.conf.is_absolute() ? options.conf : options.datadir / options.conf;
    rpc = rpc_settings_from_config(read_config_file(conf_file, options.testnet));
    settings = node_settings_from_environment();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }

  struct sigaction action {};
  action.sa_handler = _on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const auto serve = [&](const std::function<void()>& ready) { _serve(options, conf_file, rpc, settings, ready); };
  return options.daemon ? _run_in_background(serve) : _run_in_foreground(serve);
}

}  // namespace virezedad
