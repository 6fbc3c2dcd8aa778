#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <vector>

#include "base/console.h"
#include "base/write_all.h"
#include "node/node.h"
#include "rpc/rpc.h"

namespace fs = std::filesystem;

namespace {

std::mutex SETTINGS_MUTEX;
RpcSettings SETTINGS;

std::string _random_hex(size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  size_t filled = 0;
  while (filled < bytes) {
    ssize_t got = ::getrandom(buffer.data() + filled, bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("No se pudieron generar las credenciales RPC: " + std::string(std::strerror(errno)));
    }
    filled += static_cast<size_t>(got);
  }
  static const char* HEX = "0123456789abcdef";
  std::string text;
  for (unsigned char b : buffer) {
    text += HEX[b >> 4];
    text += HEX[b & 0x0F];
  }
  return text;
}

const char* _env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::runtime_error _file_failure(const std::string& path, const std::string& why) {
  return std::runtime_error("El archivo de ajustes " + path + " " + why);
}

std::string _trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "key = value" lines, blanks around both tolerated; "#" lines are comments.
void _parse_settings(const std::string& text, RpcSettings& settings) {
  // Some editors start a UTF-8 file with a byte order mark; it is no part of
  // the first key.
  constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  size_t start = text.starts_with(BYTE_ORDER_MARK) ? BYTE_ORDER_MARK.size() : 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string content = _trimmed(line);
    if (content.empty() || content.front() == '#') continue;
    size_t equals = content.find('=');
    if (equals == std::string::npos) continue;
    std::string key = _trimmed(content.substr(0, equals));
    std::string value = _trimmed(content.substr(equals + 1));
    if (key == "rpcuser") settings.user = value;
    if (key == "rpcpassword") settings.password = value;
  }
}

// The file holds the password and is the user's own: never follow a link at
// its place, never wait on a FIFO or a device, never read without bound, and
// keep it to its owner. Gives nothing when no file is there.
std::optional<std::string> _read_settings_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw _file_failure(path, "es un enlace simbólico; debe ser un archivo regular.");
    throw _file_failure(path, std::string("no se pudo abrir: ") + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw _file_failure(path, std::string("no se pudo leer: ") + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw _file_failure(path, "no es un archivo regular.");
  // Whoever owns the file can change the credentials, as with an ssh key:
  // only the user's own file or root's is trusted. Checked before the mode is
  // tightened, so a file of someone else's is left as it is.
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    throw _file_failure(path, "pertenece a otro usuario (uid " + std::to_string(info.st_uid) +
                                  "); solo se usa si su dueño es el usuario actual o root.");
  }
  if (info.st_size > SETTINGS_FILE_LIMIT) {
    throw _file_failure(path, "es demasiado grande (más de " + std::to_string(SETTINGS_FILE_LIMIT / 1024) + " KiB).");
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    if (::fchmod(fd, S_IRUSR | S_IWUSR) == 0) {
      console_error("⚠️ El archivo de ajustes " + path +
                    " era accesible para otros usuarios; sus permisos pasan a 0600 (solo su dueño).");
    } else {
      console_error("⚠️ El archivo de ajustes " + path + " es accesible para otros usuarios y no se pudo restringir: " +
                    std::strerror(errno));
    }
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw _file_failure(path, std::string("no se pudo leer: ") + std::strerror(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    // It may grow while it is read.
    if (text.size() > static_cast<size_t>(SETTINGS_FILE_LIMIT)) {
      throw _file_failure(path, "es demasiado grande (más de " + std::to_string(SETTINGS_FILE_LIMIT / 1024) + " KiB).");
    }
  }
  return text;
}

// The first run: a new file, created only where none is, mode 0600.
void _create_settings_file(const std::string& path, const std::string& content) {
  std::error_code error;
  fs::create_directories(fs::path(path).parent_path(), error);
  if (error) throw std::runtime_error(error.message() + ": " + fs::path(path).parent_path().string());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": " + path);
  int failure = write_all(fd, content);
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    // Only what this run created goes: a half-written file would hold no usable pair.
    ::unlink(path.c_str());
    throw std::runtime_error(std::string(std::strerror(failure)) + ": " + path);
  }
}

void _check(const std::string& value, const char* what, bool is_user) {
  auto fail = [&](const std::string& why) {
    throw std::runtime_error(std::string("Credenciales RPC no válidas: ") + what + " " + why);
  };
  if (value.empty()) fail("está vacío.");
  // Longer ones make an Authorization header that nodes refuse.
  if (value.size() > RPC_CREDENTIAL_LIMIT) {
    fail("es demasiado largo (más de " + std::to_string(RPC_CREDENTIAL_LIMIT) + " bytes).");
  }
  if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    fail("contiene un salto de línea (CR/LF) o un carácter NUL.");
  }
  // The node's configuration reader takes "#" as the start of a comment and
  // trims blanks around values: such a value would not reach it unchanged.
  if (value.find('#') != std::string::npos) fail("contiene \"#\".");
  if (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t') {
    fail("empieza o termina con espacios.");
  }
  if (is_user && value.find(':') != std::string::npos) fail("contiene \":\".");
}

}  // namespace

std::string settings_file_path() {
  const char* config = _env("XDG_CONFIG_HOME");
  fs::path base;
  if (config != nullptr && config[0] == '/') {
    base = joined_path(config, "");  // a trailing "/" adds no second one
  } else {
    const char* home = _env("HOME");
    if (home == nullptr) throw std::runtime_error("No se pudo encontrar el directorio HOME.");
    base = joined_path(home, ".config");
  }
  return (base / "kadrim-miner" / "rpc.conf").string();
}

void validate_rpc_settings(const RpcSettings& settings) {
  _check(settings.user, "el usuario", true);
  _check(settings.password, "la contraseña", false);
}

RpcSettings load_rpc_settings() {
  const char* env_user = _env("KADRIM_RPC_USER");
  const char* env_pass = _env("KADRIM_RPC_PASS");
  // Values from the environment are checked before anything is written.
  if (env_user != nullptr) _check(env_user, "el usuario", true);
  if (env_pass != nullptr) _check(env_pass, "la contraseña", false);

  RpcSettings settings;
  if (env_user == nullptr || env_pass == nullptr) {
    std::string path = settings_file_path();
    if (std::optional<std::string> text = _read_settings_file(path)) {
      // The user's own file: used as it is, never rewritten.
      _parse_settings(*text, settings);
      if (env_user == nullptr && settings.user.empty()) {
        throw _file_failure(path, "no tiene un valor para \"rpcuser\" (una línea rpcuser = ...).");
      }
      if (env_pass == nullptr && settings.password.empty()) {
        throw _file_failure(path, "no tiene un valor para \"rpcpassword\" (una línea rpcpassword = ...).");
      }
    } else {
      settings.user = "kadrim-" + _random_hex(6);
      settings.password = _random_hex(32);
      try {
        _create_settings_file(path, "# Credenciales RPC de KADRIM Miner Tool (generadas en el primer inicio).\n"
                                    "rpcuser=" + settings.user + "\n" + "rpcpassword=" + settings.password + "\n");
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string("No se pudo guardar el archivo de ajustes: ") + e.what());
      }
    }
  }
  if (env_user != nullptr) settings.user = env_user;
  if (env_pass != nullptr) settings.password = env_pass;
  validate_rpc_settings(settings);
  return settings;
}

void use_rpc_settings(const RpcSettings& settings) {
  set_rpc_credentials(settings.user, settings.password);
  std::lock_guard lock(SETTINGS_MUTEX);
  SETTINGS = settings;
}

RpcSettings current_rpc_settings() {
  std::lock_guard lock(SETTINGS_MUTEX);
  return SETTINGS;
}
