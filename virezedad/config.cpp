/*
 * Gathers settings from command-line arguments and from key=value configuration text, throwing
 * std::runtime_error on input it cannot accept. Configuration text first becomes a map of plain
 * strings, with the test section laid over the top-level keys. The RPC settings are then picked
 * from that map and checked, so a key nobody looks up passes silently, while an unknown
 * command-line option is refused.
 */
#include "virezedad/config.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace virezedad {
namespace {

std::string_view _trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  // Blank text has no first character to keep, and substr would throw on npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// An empty value counts as true, so a bare -testnet switches the option on just as -testnet=1
// does.
bool _bool_option(std::string_view name, std::string_view value) {
  if (value.empty() || value == "1") return true;
  if (value == "0") return false;
  throw std::runtime_error("Invalid value for -" + std::string(name) + ": '" + std::string(value) +
                           "' (expected 0 or 1)");
}

}  // namespace

// args must leave out the program's own name, which would be refused as a token without a dash.
// When an option is repeated, the last one wins.
command_line parse_command_line(const std::vector<std::string>& args) {
  command_line result;
  for (const std::string& arg : args) {
    std::string_view option = arg;
    if (!option.starts_with('-')) throw std::runtime_error("Command line contains unexpected token '" + arg + "'");
    option.remove_prefix(option.starts_with("--") ? 2 : 1);
    const auto eq = option.find('=');
    // Without '=', eq is npos and substr takes the whole option as the name. Only the first '='
    // splits, so a path may contain more of them.
    const std::string_view name = option.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : option.substr(eq + 1);
    if (name == "datadir" || name == "conf") {
      if (value.empty()) throw std::runtime_error("-" + std::string(name) + " needs a value");
      (name == "datadir" ? result.datadir : result.conf) = std::filesystem::path(value);
    } else if (name == "testnet") {
      result.testnet = _bool_option(name, value);
    } else if (name == "daemon") {
      result.daemon = _bool_option(name, value);
    } else if (name == "server") {
      // The stand-in always serves RPC; the option is accepted because the tool passes it.
      _bool_option(name, value);
    } else {
      throw std::runtime_error("Invalid parameter -" + std::string(name));
    }
  }
  // Checked after the loop, so -datadir may stand anywhere among the arguments.
  if (result.datadir.empty()) throw std::runtime_error("-datadir=<dir> is required");
  return result;
}

config_values parse_config(std::string_view text, bool testnet) {
  config_values top, test_section;
  std::string section;
  int line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = _trim(text.substr(0, end));
    // A last line without a newline uses up all the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    // Only whole-line comments: a generated password may contain '#'.
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      if (!line.ends_with(']'))
        throw std::runtime_error("Config file parse error on line " + std::to_string(line_number) + ": " +
                                 std::string(line));
      // Stays in force until the next heading; an empty heading "[]" leads back to the top-level
      // keys.
      section = _trim(line.substr(1, line.size() - 2));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || _trim(line.substr(0, eq)).empty())
      throw std::runtime_error("Config file parse error on line " + std::to_string(line_number) + ": " +
                               std::string(line) + " (expected key=value)");
    std::string key(_trim(line.substr(0, eq)));
    std::string value(_trim(line.substr(eq + 1)));
    // Lines of other sections, and of [test] when not on testnet, must still be well formed, but
    // their values are dropped.
    if (section.empty()) {
      top[std::move(key)] = std::move(value);
    } else if (section == "test" && testnet) {
      test_section[std::move(key)] = std::move(value);
    }
  }
  // Merged only at the end, so a [test] value beats the top-level one wherever either stands in
  // the file.
  for (auto& [key, value] : test_section) top[key] = value;
  return top;
}

config_values read_config_file(const std::filesystem::path& file, bool testnet) {
  // Binary mode may leave a '\r' at the end of each line; _trim removes it.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read configuration file " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return parse_config(text.str(), testnet);
}

rpc_settings rpc_settings_from_config(const config_values& values) {
  rpc_settings result;
  const auto user = values.find("rpcuser");
  const auto password = values.find("rpcpassword");
  if (user == values.end() || user->second.empty() || password == values.end() || password->second.empty())
    throw std::runtime_error("rpcuser and rpcpassword must be set in the configuration file");
  result.user = user->second;
  result.password = password->second;
  // Without an rpcport key the port keeps the default of rpc_settings.
  if (const auto port = values.find("rpcport"); port != values.end()) {
    const std::string& text = port->second;
    int number = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Parsing must use up the whole text: "8332x" stops at the 'x' and is refused, as are an empty
    // value and a number too big for int.
    if (error != std::errc{} || end != text.data() + text.size() || number < 0 || number > 65535)
      throw std::runtime_error("Invalid rpcport '" + text + "'");
    result.port = number;
  }
  return result;
}

}  // namespace virezedad
