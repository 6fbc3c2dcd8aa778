#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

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

void _read_settings_file(const std::string& path, RpcSettings& settings) {
  std::ifstream file(path, std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with("rpcuser=")) settings.user = line.substr(8);
    if (line.starts_with("rpcpassword=")) settings.password = line.substr(12);
  }
}

void _check(const std::string& value, const char* what, bool is_user) {
  auto fail = [&](const std::string& why) {
    throw std::runtime_error(std::string("Credenciales RPC no válidas: ") + what + " " + why);
  };
  if (value.empty()) fail("está vacío.");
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
  std::string base;
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = _env("HOME");
    if (home == nullptr) throw std::runtime_error("No se pudo encontrar el directorio HOME.");
    base = std::string(home) + "/.config";
  }
  return base + "/kadrim-miner/rpc.conf";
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
    _read_settings_file(path, settings);
    if (settings.user.empty() || settings.password.empty()) {
      settings.user = "kadrim-" + _random_hex(6);
      settings.password = _random_hex(32);
      std::error_code error;
      fs::create_directories(fs::path(path).parent_path(), error);
      try {
        write_private_file(path, "# Credenciales RPC de KADRIM Miner Tool (generadas en el primer inicio).\n"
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
