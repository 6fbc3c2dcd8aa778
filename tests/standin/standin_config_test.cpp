/*
 * Checks how config text and command-line arguments become settings, using in-memory strings and
 * maps with no server running. Config text goes through parse_config, which picks the values for
 * the chosen network, and then rpc_settings_from_config, which turns them into credentials and a
 * port. Most tests walk a table of cases, and refused input must surface as std::runtime_error.
 */
#include <gtest/gtest.h>

#include <optional>

#include "virezedad/config.h"

namespace {

using virezedad::parse_config;

// The file the tool writes before each start, byte for byte.
const std::string TOOL_CONFIG =
    "[test]\n"
    "testnet=1\n"
    "server=1\n"
    "rpcuser=U\n"
    "rpcpassword=P\n"
    "rpcport=17870\n"
    "rpcbind=127.0.0.1\n"
    "rpcallowip=127.0.0.1\n"
    "port=17850\n"
    "listen=1\n"
    "discover=1\n"
    "\n"
    "# Este archivo se genera automáticamente en cada inicio.\n";

TEST(StandinConfig, ToolFileGivesItsCredentialsOnlyWithTestnet) {
  const auto settings = virezedad::rpc_settings_from_config(parse_config(TOOL_CONFIG, true));
  EXPECT_EQ(settings.user, "U");
  EXPECT_EQ(settings.password, "P");
  // The text also holds port=17850, so this shows that the RPC port comes from rpcport.
  EXPECT_EQ(settings.port, 17870);
  // Everything sits in [test]: without -testnet the node has no credentials and must refuse.
  EXPECT_THROW(virezedad::rpc_settings_from_config(parse_config(TOOL_CONFIG, false)), std::runtime_error);
}

TEST(StandinConfig, SectionsCommentsAndBlanks) {
  struct test_case {
    const char* text;
    bool testnet;
    // nullopt means the key is absent from the result; "rpcuser=" gives a present but empty string
    // instead.
    std::optional<std::string> rpcuser;
  };
  // Keys above any section header count on both networks, and a [test] value after them replaces
  // them under testnet. Blanks around section names, keys and values are dropped, as is a trailing
  // \r. A # starts a comment only at the front of a line, and the first = ends the key, so
  // "has#hash and = sign" survives whole.
  const std::vector<test_case> cases = {
      {"rpcuser=top\n", false, "top"},
      {"rpcuser=top\n", true, "top"},
      {"rpcuser=top\n[test]\nrpcuser=test\n", true, "test"},
      {"[test]\nrpcuser=test\n[main]\nrpcuser=main\n", true, "test"},
      {"[test]\nrpcuser=test\n", false, std::nullopt},
      {"[main]\nrpcuser=main\n", true, std::nullopt},
      {"[test]\nrpcuser=test\n[main]\n", false, std::nullopt},
      {"# rpcuser=commented\n  # rpcuser=indented comment\n", true, std::nullopt},
      {"  rpcuser  =  spaced  \r\n", true, "spaced"},
      {"rpcuser=has#hash and = sign", true, "has#hash and = sign"},
      {"rpcuser=\n", true, ""},
      {"\n\n[ test ]\nrpcuser=x", true, "x"},
  };
  for (const auto& c : cases) {
    const auto values = parse_config(c.text, c.testnet);
    const auto found = values.find("rpcuser");
    // The explicit optional gives both branches a common type, which nullopt and a plain string
    // lack.
    const std::optional<std::string> got =
        found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    EXPECT_EQ(got, c.rpcuser) << "config: " << c.text << " testnet=" << c.testnet;
  }
}

TEST(StandinConfig, MalformedLinesNameTheLine) {
  for (const std::string text : {"rpcuser", "ok=1\n[test", "=value", "ok=1\nok=2\njunk line\n"}) {
    try {
      parse_config(text, true);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("line"), std::string::npos) << e.what();
    }
  }
}

TEST(StandinConfig, RpcSettingsNeedCredentialsAndAValidPort) {
  struct test_case {
    virezedad::config_values values;
    std::optional<int> port;  // nullopt: refused
  };
  // Without rpcport the port is 17870. Both 0 and 65535 are accepted, while 65536 and -1 fall just
  // outside; an empty password is refused like a missing one.
  const std::vector<test_case> cases = {
      {{{"rpcuser", "u"}, {"rpcpassword", "p"}}, 17870},
      {{{"rpcuser", "u"}, {"rpcpassword", "p"}, {"rpcport", "0"}}, 0},
      {{{"rpcuser", "u"}, {"rpcpassword", "p"}, {"rpcport", "65535"}}, 65535},
      {{{"rpcpassword", "p"}}, std::nullopt},
      {{{"rpcuser", "u"}}, std::nullopt},
      {{{"rpcuser", "u"}, {"rpcpassword", ""}}, std::nullopt},
      {{{"rpcuser", "u"}, {"rpcpassword", "p"}, {"rpcport", "65536"}}, std::nullopt},
      {{{"rpcuser", "u"}, {"rpcpassword", "p"}, {"rpcport", "12ab"}}, std::nullopt},
      {{{"rpcuser", "u"}, {"rpcpassword", "p"}, {"rpcport", "-1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // This tests whether a port is expected, not its value, so the case expecting port 0 still
    // lands here.
    if (c.port) {
      EXPECT_EQ(virezedad::rpc_settings_from_config(c.values).port, *c.port);
    } else {
      EXPECT_THROW(virezedad::rpc_settings_from_config(c.values), std::runtime_error)
          << "rpcport=" << (c.values.contains("rpcport") ? c.values.at("rpcport") : "(none)");
    }
  }
}

TEST(StandinCommandLine, ToolLaunchLine) {
  const auto options = virezedad::parse_command_line(
      {"-datadir=/home/ana maría/KADRIM data", "-testnet", "-daemon", "-server=1", "-conf=verivore.conf"});
  EXPECT_EQ(options.datadir, "/home/ana maría/KADRIM data");
  EXPECT_EQ(options.conf, "verivore.conf");
  EXPECT_TRUE(options.testnet);
  EXPECT_TRUE(options.daemon);

  // A double dash works like a single one, and =0 turns a flag off.
  const auto foreground = virezedad::parse_command_line({"--datadir=d", "-testnet=1", "-daemon=0"});
  EXPECT_FALSE(foreground.daemon);
  EXPECT_EQ(foreground.conf, "virezedad.conf");
}

TEST(StandinCommandLine, RefusesWhatItDoesNotKnow) {
  // Cases about other arguments carry a valid -datadir, so its absence cannot be what causes the
  // refusal.
  const std::vector<std::vector<std::string>> cases = {
      {"-datadir=d", "-rpcuser=x"},
      {"-datadir=d", "testnet"},
      {"-datadir=d", "-testnet=yes"},
      {"-datadir="},
      {"-testnet"},
      {"-datadir=d", "-conf"},
  };
  for (const auto& args : cases) {
    EXPECT_THROW(virezedad::parse_command_line(args), std::runtime_error) << args.back();
  }
}

}  // namespace
