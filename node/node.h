#pragma once
// The node's data directory, the resource base, the configuration file and
// the launch of the node daemon.
#include <sys/types.h>

#include <functional>
#include <string>

constexpr const char* BIN_NAME = "virezedad";
constexpr int P2P_PORT = 17850;
constexpr const char* CONF_NAME = "verivore.conf";
constexpr const char* DATA_DIR_NAME = ".verivore";
// A file of this name beside the tool's executable marks the self-contained
// package; its resources then live in that directory.
constexpr const char* PACKAGE_MARKER = "kadrim-miner.package";

// Bounds on what the user supplies: the settings file is read whole, and a
// longer user name or password makes an Authorization header nodes refuse.
constexpr long SETTINGS_FILE_LIMIT = 64 * 1024;
constexpr size_t RPC_CREDENTIAL_LIMIT = 1024;

// Beside the node's own lock: held by the tool for its whole life, so that
// two tools never share one data directory (and one node).
constexpr const char* TOOL_LOCK_NAME = "kadrim-miner.lock";

std::string ORVA_DAEMON();
pid_t CORE_PROCESS();

// base and name joined by one separator, whatever separators base ends with
// ("/home/x/" and ".verivore" give "/home/x/.verivore"); base alone, without
// its trailing separators, when name is empty.
std::string joined_path(const std::string& base, const std::string& name);
std::string resource_path(const std::string& relative);
std::string obtener_data_dir();
std::string auto_detect_binary_path();
std::string verivore_conf_text(const std::string& user, const std::string& password);
void create_verivore_conf(const std::string& path);
// The node gets the tool's environment without the credential variables.
pid_t launch_virezedad_process(const std::string& executable, const std::string& data_dir);
// `during_pause` runs on the calling thread within the fixed pause that
// follows the node's launch (see sleep_for); it must not throw.
bool launch_virezedad(const std::string& data_dir, const std::function<void()>& during_pause = {});
// The set-up of the start-up: the tool's lock on the data directory, the
// settings, the data directory, the executable and the configuration file,
// then the launch.
// False after a dialog (and, when another tool holds the data directory, one
// console line) when the tool cannot go on.
bool setup_and_launch_cli(const std::function<void()>& during_pause = {});
// Takes the tool's lock on `data_dir` (TOOL_LOCK_NAME in it), held until the
// process ends, without waiting. Gives false when another live tool holds it;
// throws when the lock cannot be taken for another reason. A lock of a tool
// that has ended is free: the kernel lets it go with the process.
bool hold_tool_lock(const std::string& data_dir);

// The node guard: a small process that asks the node to stop when the tool
// ends without having done so itself: killed, crashed, or ended by a lost
// display from inside the toolkit. It reads a pipe from the tool; the pipe
// closes whenever the tool's process ends, however it ends.
// start_node_guard forks it, so it must run while the process has one thread;
// stop_node is what the guard then runs (the shutdown's lines and request).
void start_node_guard(const std::function<void()>& stop_node);
// The node has been launched: the guard learns the endpoint and credentials,
// and from now on stops the node if the tool ends without disarming it.
void arm_node_guard();
// The tool has sent the stop itself, or leaves the node running on purpose:
// the guard ends without a word.
void disarm_node_guard();

// RPC credentials: KADRIM_RPC_USER / KADRIM_RPC_PASS override the settings
// file; on the first run, when there is no file, a fresh pair is generated
// and stored (mode 0600). A file that exists is never rewritten: one without
// a usable value, or that is not a small regular file, fails the set-up.
struct RpcSettings {
  std::string user;
  std::string password;
};
std::string settings_file_path();
RpcSettings load_rpc_settings();
// Makes these the credentials of the configuration file and of every call.
void use_rpc_settings(const RpcSettings& settings);
RpcSettings current_rpc_settings();
// Refuses what would break the configuration file or Basic authentication.
void validate_rpc_settings(const RpcSettings& settings);

// Writes the whole file next to its final place and renames it over, mode
// 0600, so a failure midway never leaves a half-written file. A symbolic
// link at `path` stays: the file its chain ends at is the one replaced (and
// created when missing, in a directory that exists).
void write_private_file(const std::string& path, const std::string& content);
