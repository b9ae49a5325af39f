// The legacy configuration file: defaults, lenient reading, errors, validation and saving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/legacy_config.hpp"
#include "support/net_temp_dir.hpp"

namespace vantro::config {
namespace {

using namespace std::chrono_literals;
using testing::ModeOf;
using testing::ScopedTempDir;

void ExpectClientEq(const config::ClientConfig& a, const config::ClientConfig& b) {
  EXPECT_EQ(a.ServerURL, b.ServerURL);
  EXPECT_EQ(a.SessionToken, b.SessionToken);
  EXPECT_EQ(a.ReconnectDelay, b.ReconnectDelay);
  EXPECT_EQ(a.MaxReconnects, b.MaxReconnects);
  EXPECT_EQ(a.PingInterval, b.PingInterval);
  EXPECT_EQ(a.ConnectionTimeout, b.ConnectionTimeout);
  EXPECT_EQ(a.PoolSize, b.PoolSize);
}

void ExpectConfigEq(const Config& a, const Config& b) {
  EXPECT_EQ(a.Server, b.Server);
  ExpectClientEq(a.Client, b.Client);
  EXPECT_EQ(a.Tunnels, b.Tunnels);
  EXPECT_EQ(a.LogLevel, b.LogLevel);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LegacyConfigTest, DefaultsAreTheDocumentedValues) {
  const Config c = DefaultConfig();
  EXPECT_EQ(c.Server.Host, "0.0.0.0");
  EXPECT_EQ(c.Server.Port, 8443);
  EXPECT_EQ(c.Server.ReadTimeout, 30s);
  EXPECT_EQ(c.Server.WriteTimeout, 30s);
  EXPECT_EQ(c.Server.IdleTimeout, 120s);
  EXPECT_EQ(c.Server.TLSCertFile, "");
  EXPECT_EQ(c.Client.ServerURL, "");
  EXPECT_EQ(c.Client.ReconnectDelay, 5s);
  EXPECT_EQ(c.Client.MaxReconnects, 0);
  EXPECT_EQ(c.Client.PingInterval, 30s);
  EXPECT_EQ(c.Client.ConnectionTimeout, 10s);
  EXPECT_EQ(c.Client.PoolSize, 0);
  EXPECT_TRUE(c.Tunnels.empty());
  EXPECT_EQ(c.LogLevel, "");
}

TEST(LegacyConfigTest, LoadsOverTheDefaults) {
  struct Case {
    std::string name;
    std::string yaml;
    std::function<void(Config&)> expect;  // applied to the defaults gives the wanted record
  };
  const std::vector<Case> cases = {
      {"empty file", "", [](Config&) {}},
      {"comments only", "# nothing here\n", [](Config&) {}},
      {"only ping interval", "client:\n  ping_interval: 15s\n",
       [](Config& c) { c.Client.PingInterval = 15s; }},
      {"session token keys ignored",
       "client:\n  session_token: abc\n  token: abc\n  SessionToken: abc\n", [](Config&) {}},
      {"unknown keys ignored",
       "extra: 1\nserver:\n  color: [1, 2]\ntunnels:\n  - name: a\n    weird: {x: y}\n",
       [](Config& c) {
         c.Tunnels = {{"a", "", "", ""}};
       }},
      {"empty sections keep defaults", "server:\nclient: ~\ntunnels:\nlog_level:\n",
       [](Config&) {}},
      {"every key",
       "server:\n  host: 127.0.0.1\n  port: 9000\n  tls_cert_file: c.pem\n  tls_key_file: k.pem\n"
       "  read_timeout: 1m\n  write_timeout: 2s\n  idle_timeout: 1h30m\n"
       "client:\n  server_url: https://edge.example\n  reconnect_delay: 250ms\n"
       "  max_reconnects: 7\n  ping_interval: 15s\n  connection_timeout: 1000000000\n"
       "  pool_size: 3\n"
       "tunnels:\n  - name: ssh\n    local_addr: 127.0.0.1:22\n    remote_addr: \"2222\"\n"
       "    protocol: tcp\n  - local_addr: :80\n"
       "log_level: debug\n",
       [](Config& c) {
         c.Server = {"127.0.0.1", 9000, "c.pem", "k.pem", 1min, 2s, 90min};
         c.Client.ServerURL = "https://edge.example";
         c.Client.ReconnectDelay = 250ms;
         c.Client.MaxReconnects = 7;
         c.Client.PingInterval = 15s;
         c.Client.ConnectionTimeout = 1s;  // a bare integer counts nanoseconds
         c.Client.PoolSize = 3;
         c.Tunnels = {{"ssh", "127.0.0.1:22", "2222", "tcp"}, {"", ":80", "", ""}};
         c.LogLevel = "debug";
       }},
  };
  ScopedTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = LoadConfig(dir.WriteFile("config.yaml", c.yaml));
    ASSERT_TRUE(loaded) << loaded.error().message();
    Config want = DefaultConfig();
    c.expect(want);
    ExpectConfigEq(*loaded, want);
  }
}

TEST(LegacyConfigTest, BadFilesFailWithTheReason) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"server: [\n", "failed to parse config file: yaml: line "},
      {"- a\n",
       "failed to parse config file: yaml: line 1, column 1: expected a mapping, got a list"},
      {"server:\n  port: abc\n",
       "failed to parse config file: yaml: line 2, column 9: server.port: expected an integer, got "
       "\"abc\""},
      {"server:\n  port: \"8443\"\n",
       "failed to parse config file: yaml: line 2, column 9: server.port: expected an integer, got "
       "\"8443\""},
      {"client:\n  pool_size: 1.5\n",
       "failed to parse config file: yaml: line 2, column 14: client.pool_size: expected an "
       "integer, got "
       "\"1.5\""},
      {"client:\n  ping_interval: soon\n",
       "failed to parse config file: yaml: line 2, column 18: client.ping_interval: time: invalid "
       "duration "
       "\"soon\""},
      {"client: 5\n",
       "failed to parse config file: yaml: line 1, column 9: client: expected a mapping, got "
       "\"5\""},
      {"tunnels:\n  name: a\n",
       "failed to parse config file: yaml: line 2, column 3: tunnels: expected a list, got a "
       "mapping"},
      {"tunnels:\n  - [a]\n",
       "failed to parse config file: yaml: line 2, column 5: tunnels[0]: expected a mapping, got a "
       "list"},
      {"log_level: [a]\n",
       "failed to parse config file: yaml: line 1, column 12: log_level: expected a string, got a "
       "list"},
      {"server:\n  port: 1\n  port: 2\n",
       "failed to parse config file: yaml: line 3, column 3: mapping key \"port\" already defined "
       "at line 2, column 3"},
  };
  ScopedTempDir dir;
  for (const auto& c : cases) {
    auto loaded = LoadConfig(dir.WriteFile("config.yaml", c.yaml));
    ASSERT_FALSE(loaded) << c.yaml;
    EXPECT_TRUE(loaded.error().message().starts_with(c.error))
        << c.yaml << "\n got: " << loaded.error().message();
  }
}

TEST(LegacyConfigTest, UnreadableFileFailsWithTheOSReason) {
  ScopedTempDir dir;
  const std::string missing = dir.path() + "/missing.yaml";
  auto loaded = LoadConfig(missing);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "failed to read config file: open " + missing + ": no such file or directory");
  EXPECT_TRUE(loaded.error().Is(ErrorKind::NotExist));

  auto directory = LoadConfig(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(),
            "failed to read config file: read " + dir.path() + ": is a directory");
}

TEST(LegacyConfigTest, ValidateStopsAtTheFirstFailure) {
  auto valid = [] {
    Config c = DefaultConfig();
    c.Client.ServerURL = "https://edge.example";
    c.Client.SessionToken = "token";
    c.Tunnels = {{"a", "127.0.0.1:22", "", "tcp"}};
    return c;
  };
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;  // "" when valid
  };
  const std::vector<Case> cases = {
      {"valid", [](Config&) {}, ""},
      {"port 1", [](Config& c) { c.Server.Port = 1; }, ""},
      {"port 65535", [](Config& c) { c.Server.Port = 65535; }, ""},
      {"no tunnels", [](Config& c) { c.Tunnels.clear(); }, ""},
      {"port 0", [](Config& c) { c.Server.Port = 0; }, "invalid server port: 0"},
      {"port 65536", [](Config& c) { c.Server.Port = 65536; }, "invalid server port: 65536"},
      {"port first",
       [](Config& c) {
         c.Server.Port = -1;
         c.Client.ServerURL.clear();
       },
       "invalid server port: -1"},
      {"no server URL", [](Config& c) { c.Client.ServerURL.clear(); }, "server URL is required"},
      {"no token", [](Config& c) { c.Client.SessionToken.clear(); }, "session token is required"},
      {"no local address",
       [](Config& c) {
         c.Tunnels.push_back({"b", "", "", "tcp"});
       },
       "tunnel 1: local address is required"},
      {"empty protocol", [](Config& c) { c.Tunnels[0].Protocol.clear(); },
       "tunnel 0: only tcp protocol is supported"},
      {"other protocol", [](Config& c) { c.Tunnels[0].Protocol = "TCP"; },
       "tunnel 0: only tcp protocol is supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = valid();
    c.change(config);
    auto status = config.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST(LegacyConfigTest, ServerAddressAndTLS) {
  ServerConfig s;
  EXPECT_EQ(s.GetServerAddr(), "0.0.0.0:8443");
  EXPECT_FALSE(s.IsSecure());
  s.TLSCertFile = "c.pem";
  EXPECT_FALSE(s.IsSecure());
  s.TLSKeyFile = "k.pem";
  EXPECT_TRUE(s.IsSecure());
  s.TLSCertFile.clear();
  EXPECT_FALSE(s.IsSecure());
}

TEST(LegacyConfigTest, SaveWritesOwnerOnlyAndReadsBack) {
  ScopedTempDir dir;
  Config c = DefaultConfig();
  c.Server.IdleTimeout = 90s;
  c.Client.ServerURL = "https://edge.example";
  c.Client.SessionToken = "secret-token";
  c.Client.PoolSize = 2;
  c.Tunnels = {{"null", "127.0.0.1:22", "123", "tcp"}, {"", "", "", ""}};
  c.LogLevel = "yes";

  // Replacing a file that others could read narrows it as well.
  const std::string path = dir.WriteFile("config.yaml", "old: content\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto saved = c.SaveConfig(path);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(ModeOf(path), 0600u);

  const std::string text = ReadAll(path);
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  EXPECT_EQ(text.find("old"), std::string::npos) << text;
  EXPECT_NE(text.find("idle_timeout: 1m30s"), std::string::npos) << text;
  // Keys in the documented order.
  std::size_t at = 0;
  for (const char* key : {"server:",
                          "host:",
                          "port:",
                          "tls_cert_file:",
                          "tls_key_file:",
                          "read_timeout:",
                          "write_timeout:",
                          "idle_timeout:",
                          "client:",
                          "server_url:",
                          "reconnect_delay:",
                          "max_reconnects:",
                          "ping_interval:",
                          "connection_timeout:",
                          "pool_size:",
                          "tunnels:",
                          "name:",
                          "local_addr:",
                          "remote_addr:",
                          "protocol:",
                          "log_level:"}) {
    const auto next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " after " << at << " in\n" << text;
    at = next;
  }

  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  Config want = c;
  want.Client.SessionToken.clear();  // never stored
  ExpectConfigEq(*loaded, want);

  const std::string fresh = dir.path() + "/fresh.yaml";
  ASSERT_TRUE(DefaultConfig().SaveConfig(fresh));
  EXPECT_EQ(ModeOf(fresh), 0600u);
  auto defaults = LoadConfig(fresh);
  ASSERT_TRUE(defaults) << defaults.error().message();
  ExpectConfigEq(*defaults, DefaultConfig());
}

// The YAML writer would put U+FFFD in place of such bytes; saving refuses them instead, and leaves
// the file as it was.
TEST(LegacyConfigTest, SaveRefusesTextThatIsNotUTF8) {
  ScopedTempDir dir;
  const std::string path = dir.WriteFile("config.yaml", "log_level: debug\n");
  Config c = DefaultConfig();
  c.Tunnels = {{"s\xffh", "127.0.0.1:22", "", "tcp"}};
  auto saved = c.SaveConfig(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "failed to marshal config: name: text is not valid UTF-8");
  EXPECT_EQ(ReadAll(path), "log_level: debug\n");

  c.Tunnels[0].Name = "caf\xc3\xa9 \xef\xbf\xbd";  // valid UTF-8, U+FFFD itself included
  ASSERT_TRUE(c.SaveConfig(path));
  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Tunnels[0].Name, c.Tunnels[0].Name);
}

TEST(LegacyConfigTest, SaveIntoAMissingDirectoryFails) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/no/such/config.yaml";
  auto saved = DefaultConfig().SaveConfig(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "failed to write config file: open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace vantro::config
