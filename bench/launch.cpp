// The real tool, as a user starts it: from the launch to its window mapped on
// the X server, less the fixed pause after the node's launch, against the
// smallest Qt Widgets program started the same way, the median of several
// launches of each; then the tool's CPU time
// while idle, with the follower off and on. Each runs in a network namespace
// of its own, so the tool's fixed node port never meets another node.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/bench.h"

extern char** environ;

namespace fs = std::filesystem;

namespace bench {
namespace {

// fork, then in the child: a new network namespace with its loopback up, the
// given HOME, and exec. Only system calls between fork and exec.
pid_t _spawn_isolated(const std::vector<std::string>& argv, const std::string& home) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (!text.starts_with("HOME=") && !text.starts_with("XDG_CONFIG_HOME=") && !text.starts_with("KADRIM_RPC_"))
      environment.push_back(text);
  }
  environment.push_back("HOME=" + home);
  std::vector<char*> args, env;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(126);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) ::_exit(126);
    request.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) ::_exit(126);
    ::close(fd);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  return pid;
}

std::string _window_name(xcb_connection_t* connection, xcb_window_t window) {
  const xcb_get_property_cookie_t cookie =
      xcb_get_property(connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
  if (reply == nullptr) return {};
  std::string name(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return name;
}

// Watches the X server's top-level windows: the moment a window of the given
// title is mapped, and its id.
class MapWatch {
 public:
  MapWatch() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("no X display (run under xvfb-run)");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
  }
  ~MapWatch() { xcb_disconnect(connection_); }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  // Waits for the map; gives its moment (now_ns) and sets *window.
  long long wait_mapped(const std::string& title, double limit_seconds, uint32_t* window) {
    const auto start = Clock::now();
    const int fd = xcb_get_file_descriptor(connection_);
    while (seconds_since(start) < limit_seconds) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const long long at = now_ns();
        const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
        const xcb_window_t which = mapped ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
        std::free(event);
        if (mapped && _window_name(connection_, which) == title) {
          *window = which;
          return at;
        }
      }
      pollfd ready{fd, POLLIN, 0};
      ::poll(&ready, 1, 20);
    }
    throw std::runtime_error("no window \"" + title + "\" was mapped");
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_;
};

double _cpu_seconds_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double _rss_mb_of(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident * ::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double _idle_cpu_pct(pid_t pid, double seconds) {
  const double before = _cpu_seconds_of(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return 100.0 * (_cpu_seconds_of(pid) - before) / seconds_since(start);
}

bool _holds_open(pid_t pid, const std::string& name) {
  std::error_code error;
  for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code ignored;
    if (fs::read_symlink(entry->path(), ignored).filename() == name) return true;
  }
  return false;
}

}  // namespace

LaunchFigures measure_launch_and_idle(const std::string& tool, const std::string& minimal, double idle_seconds,
                                     int launches) {
  LaunchFigures figures;
  figures.idle_seconds = idle_seconds;
  figures.launches = launches;
  std::unique_ptr<TempDir> minimal_home, tool_home;
  pid_t minimal_pid = -1, tool_pid = -1;
  // Ends the tool, then the node it launched: that node left its parent and
  // came to this process (a subreaper), so it is ended by its id.
  auto end_launches = [&] {
    for (pid_t pid : {minimal_pid, tool_pid}) end_process(pid);
    minimal_pid = tool_pid = -1;
    if (tool_home) {
      const auto start = Clock::now();
      while (seconds_since(start) < 3) {
        for (pid_t pid : children_with(tool_home->path())) end_process(pid);
        if (children_with(tool_home->path()).empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    minimal_home.reset();
    tool_home.reset();
  };
  try {
    MapWatch watch;
    uint32_t window = 0;
    // One launch is one sample of a noisy machine: the two programs are
    // launched in turn, each from a first run of its own, and the medians
    // are compared. Each launch waits until the one before has had time to
    // paint or end, so that neither starts beside the other's busy moments.
    // The last pair stays up for the idle figures.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    std::vector<double> minimal_ms, tool_ms;
    for (int launch = 0; launch < launches; ++launch) {
      if (launch > 0) end_launches();
      minimal_home = std::make_unique<TempDir>("kadrim-bench-minimal");
      tool_home = std::make_unique<TempDir>("kadrim-bench-tool");
      settle();
      long long spawned = now_ns();
      minimal_pid = _spawn_isolated({minimal}, minimal_home->path());
      minimal_ms.push_back((watch.wait_mapped("kadrim-bench-minimal", 30, &window) - spawned) / 1e6);
      settle();
      spawned = now_ns();
      tool_pid = _spawn_isolated({tool}, tool_home->path());
      tool_ms.push_back((watch.wait_mapped("KADRIM MINER TOOL", 60, &window) - spawned) / 1e6);
    }
    figures.minimal_ms = median(minimal_ms);
    figures.tool_ms = median(tool_ms);
    figures.tool_less_pause_ms = figures.tool_ms - 5000.0;

    std::this_thread::sleep_for(std::chrono::seconds(1));  // the first paints
    figures.minimal_cpu_pct = _idle_cpu_pct(minimal_pid, idle_seconds);
    figures.tool_rss_mb = _rss_mb_of(tool_pid);
    figures.tool_cpu_pct = _idle_cpu_pct(tool_pid, idle_seconds);

    // The follower's button, at the right end of the bottom bar; the
    // follower holds debug.log open while it runs.
    for (int y : {440, 436, 444, 430}) {
      const std::string click = "xdotool mousemove --window " + std::to_string(window) + " 640 " + std::to_string(y) +
                                " click 1 >/dev/null 2>&1";
      if (std::system(click.c_str()) != 0) throw std::runtime_error("xdotool failed");
      const auto start = Clock::now();
      while (!_holds_open(tool_pid, "debug.log") && seconds_since(start) < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (_holds_open(tool_pid, "debug.log")) break;
    }
    if (!_holds_open(tool_pid, "debug.log")) throw std::runtime_error("the follower did not start on a click");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    figures.tool_follow_cpu_pct = _idle_cpu_pct(tool_pid, idle_seconds);
    figures.ok = true;
  } catch (const std::exception& e) {
    figures.failure = e.what();
  }
  end_launches();
  return figures;
}

}  // namespace bench
