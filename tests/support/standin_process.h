#pragma once
// The built stand-in node as a process of its own, in the foreground on a
// data directory the caller prepared (its configuration file included, with
// "rpcport=0"). The node binds a free loopback port itself and writes it to
// "rpc.port" in its network directory; start gives that port. Used by the
// tests and by kadrim-bench; needs nothing but the standard library and POSIX.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

class StandinProcess {
 public:
  StandinProcess() = default;
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // Starts `executable` with "-datadir={datadir}" and `arguments`, its
  // environment this process's without any VIREZEDAD_* setting, plus
  // `environment` ("NAME=value"). Its standard output and error are appended
  // to `output` (or dropped when empty). Waits until the node has written
  // the port it bound to `port_file` (relative to datadir) and gives it.
  // Throws with why not: the node ended, or wrote no port within `limit`,
  // a bound that only catches a hang.
  int start(const std::string& executable, const std::filesystem::path& datadir,
            const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const std::filesystem::path& output, const std::filesystem::path& port_file = "testnet3/rpc.port",
            std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGTERM, then waits for the end; false when it had not ended within the limit.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGKILL and reap; nothing when no node runs.
  void kill_and_reap();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  // True once the process has ended (and is reaped), waiting at most limit.
  bool _reap(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int port_ = 0;
};
