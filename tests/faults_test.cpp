// Faults and hostile input: a node that misbehaves on the wire or goes away,
// start-up under an odd HOME or with the node's port taken, wallet names that
// are hard to put in a URL, logs that are huge, endless or not files at all,
// and the window closed or driven hard while workers run. Each test says what
// must still hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/startup.h"
#include "base/durations.h"
#include "mining/mining.h"
#include "monitor/log_reader.h"
#include "monitor/tail.h"
#include "node/node.h"
#include "rpc/rpc.h"
#include "support/fake_node.h"
#include "support/gui_helpers.h"
#include "support/helpers.h"
#include "support/tool_test.h"
#include "ui/dialogs.h"
#include "ui/pane/log_pane.h"
#include "ui/ui.h"
#include "wallets/wallets.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// Helpers

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string http_reply(const std::string& status_line, const std::string& body) {
  return status_line + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A loopback server that speaks raw TCP, for what an HTTP library would not
// let a test do: drip a reply, hang up without one, or send any status line.
// Each connection's request is read whole, then `serve` gets the socket and
// the request's body; the connection is closed after it.
class RawServer {
 public:
  using Serve = std::function<void(int fd, const std::string& body)>;

  explicit RawServer(Serve serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
      throw std::runtime_error("RawServer: bind/listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { _accept_loop(); });
    set_rpc_url(url());
  }
  ~RawServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  // The node dies: its port refuses every new connection from now on.
  void kill() {
    killed_ = true;
    ::shutdown(listener_, SHUT_RDWR);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Each request's target and body, in order.
  std::vector<std::pair<std::string, std::string>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void _accept_loop() {
    while (!stopping_ && !killed_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string target, body;
      if (_read_request(fd, target, body)) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back({target, body});
        }
        serve_(fd, body);
      }
      ::close(fd);
    }
  }
  static bool _read_request(int fd, std::string& target, std::string& body) {
    std::string data;
    char buffer[4096];
    size_t header_end = std::string::npos;
    size_t wanted = 0;
    for (;;) {
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          std::string headers = data.substr(0, header_end);
          for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const size_t at = headers.find("content-length:");
          if (at != std::string::npos) wanted = std::stoul(headers.substr(at + 15));
        }
      }
      if (header_end != std::string::npos && data.size() >= header_end + 4 + wanted) {
        // "POST {target} HTTP/1.1": the target exactly as sent.
        const size_t first = data.find(' ');
        target = data.substr(first + 1, data.find(' ', first + 1) - first - 1);
        body = data.substr(header_end + 4, wanted);
        return true;
      }
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      data.append(buffer, static_cast<size_t>(got));
    }
  }

  Serve serve_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> requests_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> killed_{false};
  std::thread thread_;
};

std::string method_of(const std::string& body) {
  try {
    return ojson::parse(body).value("method", "");
  } catch (...) {
    return "";
  }
}

// The outcome of one call, as a test compares it.
struct Outcome {
  enum Kind { value, absent, rpc_failure, exchange_failure } kind;
  std::string text;  // the value's text or the failure's text
};

Outcome outcome_of_call(const std::string& method) {
  try {
    std::optional<ojson> value = call_rpc(method);
    // The value is also written the way log lines write it: that must not
    // fail on any value the client accepted.
    if (value) return {Outcome::value, value_text(value)};
    return {Outcome::absent, ""};
  } catch (const RpcError& e) {
    return {Outcome::rpc_failure, e.what()};
  } catch (const RpcExchangeError& e) {
    return {Outcome::exchange_failure, e.what()};
  }
}

// A real message box that nothing has answered: what it shows, then OK.
struct SeenBox {
  QString title;
  QString text;
  Qt::TextFormat format = Qt::AutoText;
  Qt::TextFormat label_format = Qt::AutoText;
  QString label_text;
};

// Polls for the modal message box and presses OK on it; `seen` gets what it showed.
void answer_next_box(QTimer& timer, SeenBox& seen) {
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&timer, &seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    timer.stop();
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.format = box->textFormat();
    if (auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
      seen.label_format = label->textFormat();
      seen.label_text = label->text();
    }
    box->button(QMessageBox::Ok)->click();
  });
  timer.start();
}

// ---------------------------------------------------------------------------
// The node misbehaving on the wire

class NodeFaults : public ToolTest {
 protected:
  void SetUp() override { shorten_durations(); }
};

// A node that keeps the connection alive with one byte at a time never
// stretches a call past its limit: the limit is on the whole exchange.
TEST_F(NodeFaults, ADrippingNodeEndsEveryCallAtItsLimit) {
  RawServer node([](int fd, const std::string&) {
    const std::string reply = http_reply("HTTP/1.1 200 OK", R"({"result": 1, "error": null})");
    for (char byte : reply) {
      if (!send_all(fd, std::string_view(&byte, 1))) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // The whole reply takes seconds; a limit per read would let it through.
  set_duration(Pause::rpc_call, 500ms);
  set_duration(Pause::stop_request, 300ms);

  clear_requested_waits();
  const Outcome call = outcome_of_call("getblockcount");
  EXPECT_EQ(call.kind, Outcome::exchange_failure);
  EXPECT_NE(call.text.find("timed out"), std::string::npos) << call.text;
  EXPECT_EQ(requested_waits(), (std::vector<RequestedWait>{{Pause::rpc_call, WaitKind::limit, 500ms}}));

  clear_requested_waits();
  try {
    send_stop_request();
    ADD_FAILURE() << "the stop request got a reply";
  } catch (const RpcExchangeError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  EXPECT_EQ(requested_waits(), (std::vector<RequestedWait>{{Pause::stop_request, WaitKind::limit, 300ms}}));
  EXPECT_TRUE(take_answered_dialogs().empty());
}

// However deep a reply nests, reading it and writing its value as a log line
// ends in a value or a failure, never in a crash.
TEST_F(NodeFaults, DeeplyNestedRepliesGiveAValueOrAFailure) {
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += R"({"a": )";
    text += "1";
    return text + std::string(depth, '}');
  };
  struct Case {
    const char* name;
    std::string body;
  };
  const size_t DEPTH = 200000;
  const std::vector<Case> cases = {
      {"result of nested lists", R"({"result": )" + arrays(DEPTH) + R"(, "error": null})"},
      {"result of nested objects", R"({"result": )" + objects(DEPTH) + R"(, "error": null})"},
      {"nested error message", R"({"result": null, "error": {"code": -1, "message": )" + arrays(DEPTH) + "}}"},
      {"nested error code", R"({"result": null, "error": {"code": )" + objects(DEPTH) + R"(, "message": "m"}})"},
      {"nested error that is not an object", R"({"result": null, "error": )" + arrays(DEPTH) + "}"},
      {"unbalanced nesting", std::string(DEPTH, '[')},
  };
  FakeNode node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.status("m", 200, c.body);
    const Outcome outcome = outcome_of_call("m");
    EXPECT_NE(outcome.kind, Outcome::absent);
    if (outcome.kind == Outcome::rpc_failure) {
      EXPECT_TRUE(outcome.text.starts_with("Error RPC: "));
    }
  }
  EXPECT_TRUE(take_answered_dialogs().empty());
}

// A body that is not UTF-8 is not JSON: a failure of the exchange whose text
// says so, never a value with broken text. Under an HTTP error status the
// body is not read at all.
TEST_F(NodeFaults, ABodyThatIsNotUtf8IsAFailureOfTheExchange) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Latin-1 in the result", 200, "{\"result\": \"ca\xf1" "a\", \"error\": null}"},
      {"Latin-1 in the message", 200, "{\"error\": {\"code\": -1, \"message\": \"a\xe9\"}}"},
      {"overlong slash", 200, "{\"result\": \"\xc0\xaf\", \"error\": null}"},
      {"a UTF-8 surrogate", 200, "{\"result\": \"\xed\xa0\x80\", \"error\": null}"},
      {"escaped lone surrogate", 200, R"({"result": "\udc80", "error": null})"},
      {"UTF-16 body", 200, std::string("\xff\xfe{\0}\0", 6)},
      {"raw bytes", 200, std::string("\x00\x01\xff\xfe", 4)},
  };
  FakeNode node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.status("m", c.status, c.body);
    const Outcome outcome = outcome_of_call("m");
    EXPECT_EQ(outcome.kind, Outcome::exchange_failure) << outcome.text;
    EXPECT_TRUE(outcome.text.starts_with("Respuesta del nodo no es JSON válido: ")) << outcome.text;
  }
  node.status("m", 500, "\xff\xfe<b>\x80</b>");
  queue_dialog_answer();
  EXPECT_EQ(outcome_of_call("m").kind, Outcome::absent);
  auto dialogs = take_answered_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].text, "Error HTTP 500: Internal Server Error");
}

// Whatever type "code" has, the failure keeps the form
// "Error RPC: {message} (Código: {code})" with the code as plain text.
TEST_F(NodeFaults, ACodeOfAnyTypeIsWrittenAsPlainText) {
  struct Case {
    const char* name;
    std::string code_json;
    std::string code_text;
  };
  const std::vector<Case> cases = {
      {"text", R"("no es un número")", "no es un número"},
      {"text of digits", R"("-18")", "-18"},
      {"text with markup and quotes", R"("<a href=\"x\">\"q\"</a>")", "<a href=\"x\">\"q\"</a>"},
      {"empty text", R"("")", ""},
      {"float", "1.5", "1.5"},
      {"integral float", "-18.0", "-18.0"},
      {"float with exponent", "1e30", "1e+30"},
      {"largest unsigned", "18446744073709551615", "18446744073709551615"},
      {"smallest signed", "-9223372036854775808", "-9223372036854775808"},
      {"integer beyond 64 bits", "123456789012345678901234567890", "123456789012345678901234567890"},
      {"negative integer beyond 64 bits", "-98765432109876543210", "-98765432109876543210"},
  };
  FakeNode node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.status("m", 200, R"({"result": null, "error": {"code": )" + c.code_json + R"(, "message": "m"}})");
    const Outcome outcome = outcome_of_call("m");
    ASSERT_EQ(outcome.kind, Outcome::rpc_failure) << outcome.text;
    const std::string prefix = "Error RPC: m (Código: ";
    ASSERT_TRUE(outcome.text.starts_with(prefix) && outcome.text.ends_with(")")) << outcome.text;
    const std::string code = outcome.text.substr(prefix.size(), outcome.text.size() - prefix.size() - 1);
    EXPECT_EQ(code, c.code_text);
  }
  // The node's digits are those of the "code" the reader kept: the last one.
  node.status("m", 200,
              R"({"error": {"code": 1, "code": 98765432109876543210, "message": "m", "data": {"code": 5}},)"
              R"( "result": [{"error": {"code": 7}}]})");
  EXPECT_EQ(outcome_of_call("m").text, "Error RPC: m (Código: 98765432109876543210)");
  // A number beyond any double is refused by the reader as a whole.
  node.status("m", 200, R"({"result": null, "error": {"code": 1e400, "message": "m"}})");
  EXPECT_EQ(outcome_of_call("m").kind, Outcome::exchange_failure);
}

// A 401 is the authentication dialog and no value, whatever the body says;
// a body claiming a result is never taken as one.
TEST_F(NodeFaults, UnauthorizedWithOrWithoutABodyIsTheDialogAndNoValue) {
  const std::vector<std::string> bodies = {
      "",
      "Unauthorized",
      R"({"result": 5, "error": null})",
      R"({"result": null, "error": {"code": -1, "message": "no"}})",
      "<html><body><a href=\"http://x\">login</a></body></html>",
      "\xff\xfe\x80",
  };
  FakeNode node;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    node.status("m", 401, body);
    queue_dialog_answer();
    EXPECT_EQ(outcome_of_call("m").kind, Outcome::absent);
    auto dialogs = take_answered_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, DialogKind::error);
    EXPECT_EQ(dialogs[0].title, "Error RPC");
    EXPECT_EQ(dialogs[0].text, "Error 401: Autenticación Fallida. Revisa credenciales.");
  }
}

// Text from the node that looks like HTML reaches a real dialog as the
// characters it is: no bold, no link, no image.
TEST_F(NodeFaults, MarkupFromTheNodeIsShownLiterallyInARealDialog) {
  const std::string markup = R"(<b>x</b><a href="http://evil.example/">clic</a><img src="file:///etc/passwd">)";
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string title;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"message of a failed load",
       [&] {
         FakeNode node;
         node.answer("listwallets", ojson::array());
         node.fail("loadwallet", -4, markup);
         _perform_wallet_load("w");
       },
       "Error de Carga", "No se pudo cargar la wallet: Error RPC: " + markup + " (Código: -4)"},
      {"reason phrase of an HTTP error",
       [&] {
         RawServer node([&](int fd, const std::string&) { send_all(fd, http_reply("HTTP/1.1 503 " + markup, "")); });
         call_rpc("getblockcount");
       },
       "Error RPC", "Error HTTP 503: " + markup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTimer timer;
    SeenBox seen;
    answer_next_box(timer, seen);
    c.act();
    EXPECT_EQ(seen.title.toStdString(), c.title);
    EXPECT_EQ(seen.text.toStdString(), c.text);
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_EQ(seen.label_format, Qt::PlainText);
    EXPECT_EQ(seen.label_text.toStdString(), c.text);
  }
}

// ---------------------------------------------------------------------------
// The node going away in the middle of a mining run

const std::string WALLET = "minero";
const std::string STOP_LINE = "⛔ Minado detenido.\n";
const std::string END_LINE = "⛔ Bucle de minería terminado.\n";
const std::string NO_BLOCK_LINE = "🔄 Sin bloque encontrado/turno PoF. Esperando...\n";
const std::string NONE_LINE = "❌ Fallo al minar. Respuesta negativa de PoF: None\n";
const std::string CONNECTION_PREFIX = "[!] ERROR DE CONEXIÓN O INESPERADO: Fallo de comunicación con el nodo: ";

class MiningFaults : public ToolTest {
 protected:
  void SetUp() override {
    shorten_durations();
    set_active_gui_wallet(WALLET);
  }
};

// The run goes on reporting each round's outcome after the node has gone,
// the window answers its buttons, and closing it still shuts down.
TEST_F(MiningFaults, TheNodeGoingAwayMidRunLeavesTheRunReportingAndTheWindowUsable) {
  struct Case {
    const char* name;
    bool hang_up;  // false: the node's port refuses; true: each call is cut off without a reply
    std::string line;
  };
  const std::vector<Case> cases = {
      {"killed between calls", false, NONE_LINE},
      {"dies during each call", true, CONNECTION_PREFIX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> rounds{0};
    std::atomic<bool> dead{false};
    auto node = std::make_unique<RawServer>([&](int fd, const std::string& body) {
      if (dead) return;  // hung up: closed without a reply
      const std::string method = method_of(body);
      if (method == "getnewaddress") {
        send_all(fd, http_reply("HTTP/1.1 200 OK", R"({"result": "tb1qaddr", "error": null})"));
      } else {
        ++rounds;
        send_all(fd, http_reply("HTTP/1.1 200 OK", R"({"result": [], "error": null})"));
      }
    });
    OpenWindow window;
    auto* start = window.find<QPushButton>("startMiningButton");
    auto* stop = window.find<QPushButton>("stopMiningButton");
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return rounds >= 2; }));
    if (c.hang_up) dead = true;
    else node->kill();
    ASSERT_TRUE(wait_until([&] { return count_of(window.text(), c.line) >= 3; })) << window.text();
    EXPECT_TRUE(mining_active());

    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_TRUE(start->isEnabled());
    ASSERT_TRUE(wait_until([&] { return window.text().ends_with(END_LINE); })) << window.text();
    EXPECT_EQ(count_of(window.text(), STOP_LINE), 1);

    testing::internal::CaptureStdout();
    window.root()->close();
    const bool closed = wait_until([&] { return window.destroyed(); });
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closed);
    EXPECT_NE(console.find("   ⚠️ No se pudo contactar al nodo para detenerlo: "), std::string::npos) << console;
    EXPECT_TRUE(console.ends_with("   ✅ Cerrando aplicación.\n")) << console;
  }
}

// ---------------------------------------------------------------------------
// Start-up under an odd HOME, and with the node's port taken

class StartupFaults : public ToolTest {
 protected:
  void SetUp() override {
    shorten_durations();
    set_duration(Pause::probe_retry, 10ms);
    setenv("KADRIM_RPC_USER", "kadrim", 1);
    setenv("KADRIM_RPC_PASS", "p4ss", 1);
  }
  // A node that writes the arguments it got, one a line, and exits.
  std::string install_recording_node() { return tool_.install_recording_node(home.path() + "/args"); }

  ToolDirectory tool_{home.path() + "/tool"};
  const std::string& base_ = tool_.path();
};

// HOME's characters reach the node as one argument, byte for byte, and no
// shell ever sees them: the command text in it runs nowhere.
TEST_F(StartupFaults, HomeWithBlanksQuotesAndCommandTextIsPassedAsOneArgument) {
  const std::string odd = home.path() + "/a b \"c\" 'd' $(touch pwned) `touch pwned2` ; touch pwned3 *";
  fs::create_directories(odd);
  setenv("HOME", odd.c_str(), 1);
  const std::string node = install_recording_node();

  testing::internal::CaptureStdout();
  const bool launched = setup_and_launch_cli();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(launched);
  const std::string args_file = home.path() + "/args";
  ASSERT_TRUE(wait_until([&] { return read_file(args_file).find("-conf=") != std::string::npos; }));
  EXPECT_EQ(read_file(args_file),
            node + "\n-datadir=" + odd + "/.verivore\n-testnet\n-daemon\n-server=1\n-conf=verivore.conf\n");
  EXPECT_TRUE(fs::is_regular_file(odd + "/.verivore/verivore.conf"));
  for (const std::string& where : {base_, odd, home.path(), odd + "/.verivore"})
    for (const char* marker : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(where + "/" + marker)) << where;
}

// Another program holds the node's port, so the launched node cannot serve
// and the probe talks to that program. The user sees what that program
// answers: five authentication dialogs and the start-up failure line when
// it answers 401, or its failure on standard error when it hangs up. Either
// way the tool ends with status 1 and no window.
TEST_F(StartupFaults, ANodePortHeldByAnotherProgramEndsTheStartUp) {
  write_file(base_ + "/bin/virezedad", "#!/bin/sh\nexit 0\n", 0755);
  const std::string failed_line = "❌ FALLO: El Core se lanzó, pero la conexión RPC falló.\n";

  {
    SCOPED_TRACE("answers 401");
    FakeNode holder;
    holder.otherwise([](const FakeRequest&) { return FakeReply{401, "", {}}; });
    for (int i = 0; i < 5; ++i) queue_dialog_answer();
    testing::internal::CaptureStdout();
    const int status = run_startup_sequence();
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(console.ends_with(failed_line)) << console;
    auto dialogs = take_answered_dialogs();
    ASSERT_EQ(dialogs.size(), 5u);
    for (const auto& dialog : dialogs) EXPECT_EQ(dialog.text, "Error 401: Autenticación Fallida. Revisa credenciales.");
    EXPECT_EQ(holder.methods(), std::vector<std::string>(5, "getblockcount"));
    // The window built during the pause went unseen with the start-up.
    for (QWidget* widget : QApplication::topLevelWidgets()) EXPECT_NE(widget->objectName(), "mainWindow");
  }
  {
    SCOPED_TRACE("hangs up");
    RawServer holder([](int, const std::string&) {});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = run_startup_sequence();
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(console.find(failed_line), std::string::npos) << console;
    EXPECT_TRUE(errors.starts_with("Fallo de comunicación con el nodo: ")) << errors;
    EXPECT_TRUE(take_answered_dialogs().empty());
  }
}

// ---------------------------------------------------------------------------
// Wallet names that are hard to put in a URL

// Every name reaches the node under its own wallet endpoint, each byte but
// the unreserved ones percent-encoded, and travels in the body unchanged.
class WalletNameFaults : public ToolTest {};

TEST_F(WalletNameFaults, EveryNameReachesItsOwnEndpointAndKeepsItsText) {
  struct Case {
    const char* label;
    std::string name;
    std::string path;
    // The name as the console shows it, where it differs.
    std::optional<std::string> console = std::nullopt;
  };
  const std::string long_name(300, 'w');
  const std::string long_accented = [] {
    std::string name;
    for (int i = 0; i < 150; ++i) name += "ñ";
    return name;
  }();
  const std::vector<Case> cases = {
      {"one blank", " ", "/wallet/%20"},
      {"blank inside", "a b", "/wallet/a%20b"},
      {"slash", "a/b", "/wallet/a%2Fb"},
      {"dot segment", "../x", "/wallet/..%2Fx"},
      {"two dots", "..", "/wallet/.."},
      {"one dot", ".", "/wallet/."},
      {"query", "a?b", "/wallet/a%3Fb"},
      {"fragment", "a#b", "/wallet/a%23b"},
      {"percent", "%", "/wallet/%25"},
      {"already encoded", "a%2Fb", "/wallet/a%252Fb"},
      {"plus", "+", "/wallet/%2B"},
      {"non-ASCII", "ñandú", "/wallet/%C3%B1and%C3%BA"},
      {"300 characters", long_name, "/wallet/" + long_name},
      {"300 bytes of accents", long_accented, "/wallet/" + [] {
         std::string path;
         for (int i = 0; i < 150; ++i) path += "%C3%B1";
         return path;
       }()},
      {"tab, CR, LF", "a\tb\rc\nd", "/wallet/a%09b%0Dc%0Ad", "a\tb\\x0dc\\x0ad"},
      {"escape and DEL", "x\x1b[31m\x7f", "/wallet/x%1B%5B31m%7F", "x\\x1b[31m\\x7f"},
      {"a terminal title and a fake line", "x\x1b]0;owned\x07\n[OK] fake",
       "/wallet/x%1B%5D0%3Bowned%07%0A%5BOK%5D%20fake", "x\\x1b]0;owned\\x07\\x0a[OK] fake"},
      {"quotes and backslash", "\"'\\", "/wallet/%22%27%5C"},
  };
  shorten_durations();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A raw server: it sees the request target exactly as sent, whatever bytes it holds.
    RawServer node([&](int fd, const std::string& body) {
      const std::string method = method_of(body);
      ojson result = method == "listwallets"  ? ojson::array()
                     : method == "loadwallet" ? ojson{{"name", c.name}, {"warning", ""}}
                                              : ojson("tb1qaddr");
      send_all(fd, http_reply("HTTP/1.1 200 OK", FakeNode::result_reply(result).body));
    });
    queue_dialog_answer();  // "Wallet Cargada"
    testing::internal::CaptureStdout();
    _perform_wallet_load(c.name);
    const std::string console = testing::internal::GetCapturedStdout();

    const auto requests = node.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(method_of(requests[1].second), "loadwallet");
    EXPECT_EQ(requests[1].first, "/");
    EXPECT_EQ(ojson::parse(requests[1].second)["params"], ojson::array({c.name}));
    for (unsigned char byte : requests[1].second) EXPECT_TRUE(byte >= 0x20 && byte < 0x80) << int(byte);
    EXPECT_EQ(method_of(requests[2].second), "getnewaddress");
    EXPECT_EQ(requests[2].first, c.path);
    EXPECT_EQ(ACTIVE_GUI_WALLET(), c.name);
    EXPECT_EQ(console, "Dirección de '" + c.console.value_or(c.name) + "': tb1qaddr\n");
    auto dialogs = take_answered_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text, "La wallet '" + c.name + "' ha sido cargada con éxito.");
  }
}

// ---------------------------------------------------------------------------
// Logs that are huge, endless, or not files at all

using FollowerFaults = FollowerWindow;

// A 2 GB log (sparse: it costs no disk) is not read at the start: nothing
// written before the click is shown, only what comes after it.
TEST_F(FollowerFaults, ATwoGigabyteLogIsFollowedFromItsEnd) {
  {
    const int fd = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "old line\n", 9, 0), 9);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
  }
  click();
  ASSERT_TRUE(tailing_active());
  // The worker's first poll comes after its move to the end.
  ASSERT_TRUE(wait_until([] { return times_requested(Pause::tail_poll) >= 1; }));
  append_bytes(log_path(), "new line\n");
  ASSERT_TRUE(wait_until([&] { return shown_since_start(pane()) == "new line\n"; })) << shown_since_start(pane()).size();
  EXPECT_EQ(pane().find("old line"), std::string::npos);
}

// A FIFO at the log's place has no writer: opening and reading it must never
// hold the UI thread (the clicks return), and what a writer later sends is
// shown; the stop closes it.
TEST_F(FollowerFaults, AFifoAtTheLogPathNeverHoldsTheUiThread) {
  ASSERT_EQ(::mkfifo(log_path().c_str(), 0644), 0);
  click();
  ASSERT_TRUE(tailing_active());
  ASSERT_TRUE(wait_until([&] { return descriptors_on(log_path()) == 1; }));

  std::thread writer([path = log_path()] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string line = "por la tubería\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  });
  writer.join();
  ASSERT_TRUE(wait_until([&] { return shown_since_start(pane()) == "por la tubería\n"; }));
  click();
  EXPECT_FALSE(tailing_active());
  ASSERT_TRUE(wait_until([&] { return descriptors_on(log_path()) == 0; }));
}

// ---------------------------------------------------------------------------
// Closing the window while workers are busy, and driving the controls hard

class ShutdownFaults : public ToolTest {
 protected:
  void SetUp() override {
    shorten_durations();
    set_active_gui_wallet(WALLET);
    fs::create_directories(home.path() + "/.verivore/testnet3");
    node.answer("getnewaddress", "tb1qaddr");
    node.answer("stop", "stopping");
    // The server's own threads all exist once it has served a request, so
    // the thread count taken after this counts only the workers.
    httplib::Client("127.0.0.1", node.port()).Get("/");
  }
  std::string log_path() const { return home.path() + "/.verivore/testnet3/debug.log"; }
  // Closes through the window's close request; it must end in the window's destruction.
  void close_window(OpenWindow& window) {
    testing::internal::CaptureStdout();
    window.root()->close();
    EXPECT_TRUE(wait_until([&] { return window.destroyed(); }));
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(console.ends_with("   ✅ Cerrando aplicación.\n")) << console;
  }
  // Every worker started since `baseline` was taken has ended.
  // Qt and the sanitizer runtimes may start a few helper threads of their own
  // meanwhile; a hundred workers left behind would be far more than these.
  void expect_workers_ended(int baseline) {
    constexpr int RUNTIME_THREADS = 4;
    // A loaded sanitizer build may need a while to finish a hundred workers.
    EXPECT_TRUE(wait_until([&] { return thread_count() <= baseline + RUNTIME_THREADS; }))
        << thread_count() << " > " << baseline << ": " << thread_names();
  }

  FakeNode node;
};

// After the window is gone the worker still appends to its pane: the UI queue
// must drop those pieces instead of touching a pane that no longer exists.
TEST_F(ShutdownFaults, ClosingDuringAMiningCallEndsTheWindowAndThenTheWorker) {
  std::atomic<int> arrived{0};
  node.on("generatetoaddress", [&](const FakeRequest&) {
    ++arrived;
    return FakeReply{200, R"({"result": [], "error": null})", 300ms};
  });
  OpenWindow window;
  const int baseline = thread_count();
  QTest::mouseClick(window.find<QPushButton>("startMiningButton"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return arrived >= 1; }));
  close_window(window);
  EXPECT_FALSE(mining_active());
  expect_workers_ended(baseline);
  EXPECT_EQ(arrived, 1);
}

// The mining worker waits on an error dialog when the close request comes:
// the window goes, the dialog is still answered, and the worker then ends.
// After the window is gone the worker still appends to its pane: the UI queue
// must drop those pieces instead of touching a pane that no longer exists.
TEST_F(ShutdownFaults, ClosingWhileTheWorkerWaitsOnItsDialog) {
  node.status("generatetoaddress", 500);
  auto window = std::make_unique<OpenWindow>();
  const int baseline = thread_count();
  QTimer timer;
  timer.setInterval(5);
  QElapsedTimer since_close;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    if (!since_close.isValid()) {
      since_close.start();
      window->root()->close();
      return;
    }
    if (!window->destroyed() && since_close.elapsed() < 300) return;
    timer.stop();
    box->button(QMessageBox::Ok)->click();
  });
  timer.start();
  testing::internal::CaptureStdout();
  QTest::mouseClick(window->find<QPushButton>("startMiningButton"), Qt::LeftButton);
  EXPECT_TRUE(wait_until([&] { return window->destroyed() && !timer.isActive(); }));
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(console.ends_with("   ✅ Cerrando aplicación.\n")) << console;
  EXPECT_FALSE(mining_active());
  expect_workers_ended(baseline);
  const auto methods = node.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "generatetoaddress"), 1);
}

// The follower goes on after the window is closed (the close does not stop
// it); what it reads for the closed window is dropped, and a later stop ends it.
TEST_F(ShutdownFaults, ClosingWhileTheFollowerReadsABusyLog) {
  append_bytes(log_path(), "earlier\n");
  auto window = std::make_unique<OpenWindow>();
  std::atomic<bool> writing{true};
  QTest::mouseClick(window->find<QPushButton>("tailButton"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return descriptors_on(log_path()) == 1; }));
  std::thread writer([&, path = log_path()] {
    for (int i = 0; writing; ++i) {
      append_bytes(path, "línea " + std::to_string(i) + "\n");
      std::this_thread::sleep_for(200us);
    }
  });
  ASSERT_TRUE(wait_until([&] { return window->text().find("línea ") != std::string::npos; }));
  close_window(*window);
  pump_events(100ms);
  writing = false;
  writer.join();
  EXPECT_TRUE(tailing_active());

  window = std::make_unique<OpenWindow>();
  QTest::mouseClick(window->find<QPushButton>("tailButton"), Qt::LeftButton);
  EXPECT_FALSE(tailing_active());
  EXPECT_TRUE(wait_until([&] { return descriptors_on(log_path()) == 0; }));
}

// A hundred quick Start/Stop rounds of both workers: no crash, no hang, the
// controls end stopped, every worker ends and no log descriptor stays open.
TEST_F(ShutdownFaults, StartingAndStoppingAHundredTimesQuickly) {
  set_duration(Pause::tail_stop_check, 1ms);
  node.answer("generatetoaddress", ojson::array());
  append_bytes(log_path(), "earlier\n");
  {
    OpenWindow window;
    const int baseline = thread_count();
    auto* start = window.find<QPushButton>("startMiningButton");
    auto* stop = window.find<QPushButton>("stopMiningButton");
    auto* tail = window.find<QPushButton>("tailButton");
    for (int round = 0; round < 100; ++round) {
      QTest::mouseClick(start, Qt::LeftButton);
      QTest::mouseClick(tail, Qt::LeftButton);
      if (round % 10 == 0) append_bytes(log_path(), "round " + std::to_string(round) + "\n");
      QTest::mouseClick(stop, Qt::LeftButton);
      QTest::mouseClick(tail, Qt::LeftButton);
    }
    EXPECT_FALSE(mining_active());
    EXPECT_FALSE(tailing_active());
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_EQ(tail->text().toStdString(), "START SCANNING LOGFILE");
    expect_workers_ended(baseline);
    EXPECT_TRUE(wait_until([&] { return descriptors_on(log_path()) == 0; }));
    pump_events(50ms);
    const std::string text = window.text();
    EXPECT_EQ(count_of(text, "🚀 Minado PoF iniciado para wallet: minero...\n"), 100);
    EXPECT_EQ(count_of(text, STOP_LINE), 100);
    EXPECT_EQ(count_of(text, TAIL_START), 100);
    EXPECT_EQ(count_of(text, TAIL_STOP), 100);
    close_window(window);
  }
}

}  // namespace
