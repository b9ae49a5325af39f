/*
 * Reads and writes the legacy YAML configuration. Reading parses the text into a document and
 * hands each known key to a field reader through ReadDocument, ReadMapping and ReadList. These
 * fill the Config in place over its defaults and ignore unknown keys at every level. Writing first
 * checks that every text field is valid UTF-8, then emits all fields, with text double-quoted and
 * durations formatted. SaveConfig writes that text with owner-only permissions. The session token
 * has no key on either path.
 */
#include "config/legacy_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/duration.hpp"
#include "base/files.hpp"
#include "base/go_text.hpp"
#include "config/yaml_fields.hpp"

namespace vantro::config {
namespace {

// --- reading ---------------------------------------------------------------------------------

Status readServer(const YAML::Node& node, const std::string& where, ServerConfig& s) {
  return ReadMapping(node, where,
                     {{"host", TextField(s.Host)},
                      {"port", IntegerField(s.Port)},
                      {"tls_cert_file", TextField(s.TLSCertFile)},
                      {"tls_key_file", TextField(s.TLSKeyFile)},
                      {"read_timeout", DurationField(s.ReadTimeout)},
                      {"write_timeout", DurationField(s.WriteTimeout)},
                      {"idle_timeout", DurationField(s.IdleTimeout)}},
                     UnknownKeys::Ignore);
}

// The session token has no key: it only ever comes from the session store.
Status readClient(const YAML::Node& node, const std::string& where, ClientConfig& c) {
  return ReadMapping(node, where,
                     {{"server_url", TextField(c.ServerURL)},
                      {"reconnect_delay", DurationField(c.ReconnectDelay)},
                      {"max_reconnects", IntegerField(c.MaxReconnects)},
                      {"ping_interval", DurationField(c.PingInterval)},
                      {"connection_timeout", DurationField(c.ConnectionTimeout)},
                      {"pool_size", IntegerField(c.PoolSize)}},
                     UnknownKeys::Ignore);
}

Status readTunnels(const YAML::Node& node, const std::string& where,
                   std::vector<TunnelConfig>& out) {
  std::vector<TunnelConfig> tunnels;
  // Items go into a local vector, each added before its mapping is read, so a failure anywhere
  // leaves out unchanged.
  auto read = ReadList(node, where, [&tunnels](const YAML::Node& item, const std::string& at) {
    TunnelConfig& t = tunnels.emplace_back();
    return ReadMapping(item, at,
                       {{"name", TextField(t.Name)},
                        {"local_addr", TextField(t.LocalAddr)},
                        {"remote_addr", TextField(t.RemoteAddr)},
                        {"protocol", TextField(t.Protocol)}},
                       UnknownKeys::Ignore);
  });
  if (!read) return read;
  out = std::move(tunnels);
  return Ok();
}

// The text is parsed into its root node first, so a YAML syntax error returns before any field is
// touched.
Status readConfig(const std::string& content, Config& config) {
  auto root = ParseYamlDocument(content, LaterDocuments::Ignore);
  if (!root) return std::unexpected(std::move(root).error());
  return ReadDocument(
      *root,
      {{"server", [&](const YAML::Node& v,
                      const std::string& where) { return readServer(v, where, config.Server); }},
       {"client", [&](const YAML::Node& v,
                      const std::string& where) { return readClient(v, where, config.Client); }},
       {"tunnels", [&](const YAML::Node& v,
                       const std::string& where) { return readTunnels(v, where, config.Tunnels); }},
       {"log_level", TextField(config.LogLevel)}},
      UnknownKeys::Ignore);
}

// --- writing ---------------------------------------------------------------------------------

// Strings are always quoted, so that text such as "null", "123" or "yes" reads back as itself.
void emitText(YAML::Emitter& out, std::string_view key, const std::string& value) {
  out << YAML::Key << std::string(key) << YAML::Value << YAML::DoubleQuoted << value;
}

// yaml-cpp writes each byte that is not UTF-8 as U+FFFD: such text cannot be saved as it is.
Status checkText(std::string_view key, std::string_view value) {
  // Walks the text one rune at a time; an empty value passes.
  for (std::string_view rest = value; !rest.empty();) {
    const auto decoded = base::DecodeRune(rest);
    // DecodeRune reports an invalid byte as U+FFFD with width 1. A genuine U+FFFD in the text is
    // three bytes wide and passes.
    if (decoded.rune == U'\uFFFD' && decoded.width == 1) {
      return Failf("{}: text is not valid UTF-8", key);
    }
    rest.remove_prefix(decoded.width);
  }
  return Ok();
}

Status checkTexts(const Config& c) {
  // These are all the fields written with emitText, and the failure names the first bad key.
  for (const auto& [key, value] :
       {std::pair<std::string_view, const std::string&>{"host", c.Server.Host},
        {"tls_cert_file", c.Server.TLSCertFile},
        {"tls_key_file", c.Server.TLSKeyFile},
        {"server_url", c.Client.ServerURL},
        {"log_level", c.LogLevel}}) {
    if (auto ok = checkText(key, value); !ok) return ok;
  }
  for (const auto& t : c.Tunnels) {
    for (const auto& [key, value] :
         {std::pair<std::string_view, const std::string&>{"name", t.Name},
          {"local_addr", t.LocalAddr},
          {"remote_addr", t.RemoteAddr},
          {"protocol", t.Protocol}}) {
      // Tunnel errors name only the key, not which tunnel.
      if (auto ok = checkText(key, value); !ok) return ok;
    }
  }
  return Ok();
}

void emitDuration(YAML::Emitter& out, std::string_view key, std::chrono::nanoseconds value) {
  out << YAML::Key << std::string(key) << YAML::Value << base::FormatDuration(value);
}

void emitInteger(YAML::Emitter& out, std::string_view key, std::int64_t value) {
  out << YAML::Key << std::string(key) << YAML::Value << value;
}

std::string emitConfig(const Config& c, YAML::Emitter& out) {
  // Keys are written in a fixed order, with every field present even when it holds its default.
  out << YAML::BeginMap;
  out << YAML::Key << "server" << YAML::Value << YAML::BeginMap;
  emitText(out, "host", c.Server.Host);
  emitInteger(out, "port", c.Server.Port);
  emitText(out, "tls_cert_file", c.Server.TLSCertFile);
  emitText(out, "tls_key_file", c.Server.TLSKeyFile);
  emitDuration(out, "read_timeout", c.Server.ReadTimeout);
  emitDuration(out, "write_timeout", c.Server.WriteTimeout);
  emitDuration(out, "idle_timeout", c.Server.IdleTimeout);
  out << YAML::EndMap;

  out << YAML::Key << "client" << YAML::Value << YAML::BeginMap;
  emitText(out, "server_url", c.Client.ServerURL);
  emitDuration(out, "reconnect_delay", c.Client.ReconnectDelay);
  emitInteger(out, "max_reconnects", c.Client.MaxReconnects);
  emitDuration(out, "ping_interval", c.Client.PingInterval);
  emitDuration(out, "connection_timeout", c.Client.ConnectionTimeout);
  emitInteger(out, "pool_size", c.Client.PoolSize);
  out << YAML::EndMap;

  out << YAML::Key << "tunnels" << YAML::Value;
  // With no tunnels, the sequence is written in flow style, as "tunnels: []".
  if (c.Tunnels.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& t : c.Tunnels) {
    out << YAML::BeginMap;
    emitText(out, "name", t.Name);
    emitText(out, "local_addr", t.LocalAddr);
    emitText(out, "remote_addr", t.RemoteAddr);
    emitText(out, "protocol", t.Protocol);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;

  emitText(out, "log_level", c.LogLevel);
  out << YAML::EndMap;
  // An emitter error yields an empty string, and MarshalConfig checks good() again to report it.
  // The trailing newline ends the file's last line.
  return out.good() ? std::string(out.c_str()) + "\n" : std::string();
}

}  // namespace

std::string ServerConfig::GetServerAddr() const {
  return fmt::format("{}:{}", Host, Port);
}

bool ServerConfig::IsSecure() const {
  return !TLSCertFile.empty() && !TLSKeyFile.empty();
}

Config DefaultConfig() {
  return Config{};
}

Result<Config> ParseConfig(const std::string& content) {
  Config config = DefaultConfig();
  // Parsing starts from DefaultConfig, so keys absent from the file keep their defaults.
  if (auto read = readConfig(content, config); !read) {
    return Wrap("failed to parse config file", std::move(read).error());
  }
  return config;
}

Result<Config> LoadConfig(const std::string& path) {
  // A read failure is wrapped here; the content then takes the same path as ParseConfig.
  auto content = base::ReadFile(path);
  if (!content) return Wrap("failed to read config file", std::move(content).error());
  return ParseConfig(*content);
}

Result<std::string> MarshalConfig(const Config& config) {
  // The UTF-8 check runs first because the emitter would replace bad bytes instead of failing.
  if (auto ok = checkTexts(config); !ok) return Wrap("failed to marshal config", ok.error());
  try {
    YAML::Emitter out;
    std::string data = emitConfig(config, out);
    // out.good() being false means emitConfig returned an empty string, and the emitter's last
    // error explains why.
    if (!out.good()) return Wrap("failed to marshal config", Error(out.GetLastError()));
    return data;
  } catch (const YAML::Exception& e) {
    return Wrap("failed to marshal config", Error(e.what()));
  }
}

Status Config::SaveConfig(const std::string& path) const {
  auto data = MarshalConfig(*this);
  if (!data) return std::unexpected(std::move(data).error());
  // Marshalling errors are returned unwrapped because MarshalConfig already prefixes them; only
  // write failures get a prefix here.
  if (auto written = base::WriteOwnerOnly(path, *data); !written) {
    return Wrap("failed to write config file", std::move(written).error());
  }
  return Ok();
}

Status Config::Validate() const {
  // Checks run in order and return the first failure. They check the port from 1 to 65535, then
  // the server URL and session token. Then, for each tunnel counted from 0, they check for a local
  // address and the protocol "tcp" exactly.
  if (Server.Port < 1 || Server.Port > 65535) return Failf("invalid server port: {}", Server.Port);
  if (Client.ServerURL.empty()) return Fail("server URL is required");
  if (Client.SessionToken.empty()) return Fail("session token is required");
  for (std::size_t i = 0; i < Tunnels.size(); ++i) {
    if (Tunnels[i].LocalAddr.empty()) return Failf("tunnel {}: local address is required", i);
    if (Tunnels[i].Protocol != "tcp") return Failf("tunnel {}: only tcp protocol is supported", i);
  }
  return Ok();
}

}  // namespace vantro::config
