// Command line and Bitcoin-style configuration file.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace virezedad {

struct command_line {
  std::filesystem::path datadir;
  std::filesystem::path conf = "virezedad.conf";
  bool testnet = false;
  bool daemon = false;
};

// args excludes argv[0]. Throws std::runtime_error on an unknown or malformed option.
command_line parse_command_line(const std::vector<std::string>& args);

using config_values = std::map<std::string, std::string>;

// Keys before any section always apply; keys of [test] apply (and win) with testnet;
// other sections are ignored. Throws std::runtime_error naming the bad line.
config_values parse_config(std::string_view text, bool testnet);
config_values read_config_file(const std::filesystem::path& file, bool testnet);

struct rpc_settings {
  std::string user;
  std::string password;
  int port = 17870;
};

// Throws when rpcuser or rpcpassword is missing: the stand-in has no cookie file.
rpc_settings rpc_settings_from_config(const config_values& values);

}  // namespace virezedad
