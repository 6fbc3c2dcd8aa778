#include "node/node.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/durations.h"
#include "base/write_all.h"
#include "rpc/rpc.h"
#include "ui/dialogs.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::mutex STATE_MUTEX;
std::string DAEMON_PATH;          // ORVA_DAEMON
std::atomic<pid_t> DAEMON_PID{0};  // CORE_PROCESS

std::string _system_cause(int error, const std::string& path) {
  return std::string(std::strerror(error)) + ": " + path;
}

bool _exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string _home_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') throw std::runtime_error("No se pudo encontrar el directorio HOME.");
  return home;
}

std::string _package_directory() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  fs::path directory = executable.parent_path();
  return _exists((directory / PACKAGE_MARKER).string()) ? directory.string() : std::string();
}

}  // namespace

std::string ORVA_DAEMON() {
  std::lock_guard lock(STATE_MUTEX);
  return DAEMON_PATH;
}

pid_t CORE_PROCESS() { return DAEMON_PID.load(); }

std::string joined_path(const std::string& base, const std::string& name) {
  size_t end = base.find_last_not_of('/');
  std::string trimmed = end == std::string::npos ? (base.empty() ? "" : "/") : base.substr(0, end + 1);
  if (name.empty()) return trimmed;
  return (fs::path(trimmed) / name).string();
}

std::string resource_path(const std::string& relative) {
  std::string base = _package_directory();
  if (base.empty()) {
    std::error_code error;
    base = fs::current_path(error).string();
    // The working directory may have been removed since the start.
    if (error) throw std::runtime_error("directorio de trabajo no disponible: " + error.message());
  }
  return joined_path(base, relative);
}

std::string obtener_data_dir() {
  std::string path = joined_path(_home_directory(), DATA_DIR_NAME);
  if (!_exists(path)) {
    console_line("→ Creando directorio: " + console_escape(path));
    std::error_code error;
    fs::create_directories(path, error);
    if (error && !fs::is_directory(path)) throw std::runtime_error(error.message() + ": " + path);
  }
  return path;
}

std::string auto_detect_binary_path() {
  std::string path = joined_path(resource_path("bin"), BIN_NAME);
  if (!_exists(path)) {
    throw std::runtime_error(std::string("Binario '") + BIN_NAME +
                             "' no encontrado en la ruta esperada.\n→ No se encontró en: " + path);
  }
  console_line("[OK] Binario encontrado en ruta local (bin/): " + console_escape(path));
  return path;
}

std::string verivore_conf_text(const std::string& user, const std::string& password) {
  std::ostringstream text;
  text << "[test]\n"
       << "testnet=1\n"
       << "server=1\n"
       << "rpcuser=" << user << "\n"
       << "rpcpassword=" << password << "\n"
       << "rpcport=" << RPC_PORT << "\n"
       << "rpcbind=127.0.0.1\n"
       << "rpcallowip=127.0.0.1\n"
       << "port=" << P2P_PORT << "\n"
       << "listen=1\n"
       << "discover=1\n"
       << "\n"
       << "# Este archivo se genera automáticamente en cada inicio.\n";
  return text.str();
}

namespace {

// The kernel's own bound on the links followed in one path lookup.
constexpr int LINK_HOPS_LIMIT = 40;

// Where a chain of symbolic links at `path` ends (each relative target taken
// from its link's directory), or `path` itself when no link stands there. The
// end may not exist yet. A chain that does not end within the kernel's bound
// (a loop) fails as the kernel would fail it.
std::string _link_end(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop <= LINK_HOPS_LIMIT; ++hop) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::error_code error;
    fs::path next = fs::read_symlink(current, error);
    if (error) throw std::runtime_error(error.message() + ": " + current);
    if (next.is_relative()) next = fs::path(current).parent_path() / next;
    current = next.string();
  }
  throw std::runtime_error(_system_cause(ELOOP, path));
}

}  // namespace

void write_private_file(const std::string& path, const std::string& content) {
  // A link at the file's place (a dotfiles set-up) is kept: the file it ends
  // at is written, and replaced within its own directory, since a rename
  // across directories (or file systems) would not be one step.
  const std::string target = _link_end(path);
  const std::string where = target == path ? path : target + " (destino del enlace " + path + ")";
  // The file holds a password: never write through anything that is not a
  // plain file, such as a device or a FIFO a link ends at.
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    throw std::runtime_error("no es un archivo regular: " + where);
  }
  const fs::path target_path(target);
  std::string temporary = (target_path.parent_path() / ("." + target_path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created with mode 0600 whatever the umask
  if (fd < 0) throw std::runtime_error(_system_cause(errno, where));
  try {
    if (int failure = write_all(fd, content); failure != 0) throw std::runtime_error(_system_cause(failure, where));
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ::fsync(fd) != 0) {
      throw std::runtime_error(_system_cause(errno, where));
    }
    if (::close(fd) != 0) {
      fd = -1;
      throw std::runtime_error(_system_cause(errno, where));
    }
    fd = -1;
    if (::rename(name.data(), target.c_str()) != 0) throw std::runtime_error(_system_cause(errno, where));
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(name.data());
    throw;
  }
}

void create_verivore_conf(const std::string& path) {
  try {
    RpcSettings settings = current_rpc_settings();
    write_private_file(path, verivore_conf_text(settings.user, settings.password));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("No se pudo escribir en el archivo de configuración: ") + e.what());
  }
  console_line("📝 Archivo de configuración listo en " + console_escape(path));
}

pid_t launch_virezedad_process(const std::string& executable, const std::string& data_dir) {
  std::vector<std::string> arguments = {executable, "-datadir=" + data_dir, "-testnet", "-daemon",
                                        "-server=1", std::string("-conf=") + CONF_NAME};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The credentials may have come from the environment: the node reads them
  // from its configuration file, and an environment would show them in
  // /proc/<pid>/environ for the node's whole life.
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("KADRIM_RPC_USER=") || text.starts_with("KADRIM_RPC_PASS=")) continue;
    environment.push_back(*entry);
  }
  environment.push_back(nullptr);

  // The tool's own handling of the ending signals is no business of the node.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, number);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    throw std::runtime_error("Fallo al lanzar el demonio en Linux: " + _system_cause(error, executable));
  }
  // The launched process ends as soon as the node has moved into the
  // background; collect its status so no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  console_line("[OK] Proceso VIREZedad iniciado en Linux (PID: " + std::to_string(pid) + ").");
  return pid;
}

bool launch_virezedad(const std::string& data_dir, const std::function<void()>& during_pause) {
  console_line("🚀 Iniciando VIREZedad en modo demonio y testnet...");
  try {
    DAEMON_PID = launch_virezedad_process(ORVA_DAEMON(), data_dir);
    arm_node_guard();
  } catch (const std::exception& e) {
    show_error("Error de Lanzamiento del Core", std::string("Fallo al lanzar el demonio: ") + e.what());
    return false;
  }
  // Cut short when the tool is asked to end: the caller then sees the signal.
  sleep_unless_ended(Pause::after_launch, during_pause);
  console_line("[OK] Señal de inicio enviada a VIREZedad.");
  return true;
}

bool hold_tool_lock(const std::string& data_dir) {
  const std::string path = joined_path(data_dir, TOOL_LOCK_NAME);
  // A second open of the file would be refused by our own lock.
  static std::mutex HELD_MUTEX;
  static std::set<std::string> HELD;
  std::lock_guard held_lock(HELD_MUTEX);
  if (HELD.contains(path)) return true;
  // Opened for the process's life and never closed: the lock goes with it.
  // Kept from the node (close-on-exec), so a node left behind never holds it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": " + path);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // The holder's process id, for the other tool's message.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)write_all(fd, pid);
    HELD.insert(path);
    return true;
  }
  const int failure = errno;
  if (failure != EWOULDBLOCK) {
    ::close(fd);
    throw std::runtime_error(std::string(std::strerror(failure)) + ": " + path);
  }
  char buffer[32] = {};
  const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  ::close(fd);
  std::string holder(buffer, got > 0 ? static_cast<size_t>(got) : 0);
  holder = holder.substr(0, holder.find('\n'));
  const bool is_pid = !holder.empty() && holder.find_first_not_of("0123456789") == std::string::npos;
  const std::string who = is_pid ? " (PID " + holder + ")" : "";
  console_line("❌ Otra herramienta ya usa el directorio de datos " + console_escape(data_dir) + who +
               "; ciérrala antes de abrir otra.");
  show_error("Herramienta ya abierta", "Otra herramienta ya usa el directorio de datos " + data_dir + who +
                                           ".\nDos herramientas compartirían un nodo, y al cerrar una se "
                                           "detendría el nodo de la otra. Ciérrala antes de abrir otra.");
  return false;
}

bool setup_and_launch_cli(const std::function<void()>& during_pause) {
  std::string data_dir;
  try {
    // Another tool's data directory exists, and its lock is there: a tool
    // that finds it taken must leave the settings, the files and the node
    // alone. A data directory made below is ours to lock once it exists.
    const std::string existing = joined_path(_home_directory(), DATA_DIR_NAME);
    std::error_code not_there;
    if (fs::is_directory(existing, not_there) && !hold_tool_lock(existing)) return false;
    use_rpc_settings(load_rpc_settings());
    data_dir = obtener_data_dir();
    if (!hold_tool_lock(data_dir)) return false;
    std::string conf_path = joined_path(data_dir, CONF_NAME);
    std::string daemon = auto_detect_binary_path();
    {
      std::lock_guard lock(STATE_MUTEX);
      DAEMON_PATH = daemon;
    }
    create_verivore_conf(conf_path);
  } catch (const std::exception& e) {
    show_error("Error de Configuración/Lanzamiento", std::string("Error crítico durante el setup: ") + e.what());
    return false;
  }
  return launch_virezedad(data_dir, during_pause);
}
