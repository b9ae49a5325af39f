#include "config/legacy_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

#include "base/duration.hpp"
#include "base/files.hpp"
#include "base/go_text.hpp"

namespace vantro::config {
namespace {

// --- reading ---------------------------------------------------------------------------------

std::string kindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Scalar:
      return base::Quote(node.Scalar());
    default:
      return "nothing";
  }
}

Error valueError(const YAML::Node& node, const std::string& where, std::string_view wanted) {
  const std::string place = where.empty() ? "" : where + ": ";
  return Error(fmt::format("yaml: line {}: {}expected {}, got {}", node.Mark().line + 1, place,
                           wanted, kindOf(node)),
               ErrorKind::Invalid);
}

// A null value (a key with nothing after it) leaves the field as it was.
using FieldReader = std::function<Status(const YAML::Node& value, const std::string& where)>;

FieldReader text(std::string& out) {
  return [&out](const YAML::Node& value, const std::string& where) -> Status {
    if (value.IsNull()) return Ok();
    if (!value.IsScalar()) return std::unexpected(valueError(value, where, "a string"));
    out = value.Scalar();
    return Ok();
  };
}

FieldReader integer(std::int64_t& out) {
  return [&out](const YAML::Node& value, const std::string& where) -> Status {
    if (value.IsNull()) return Ok();
    std::int64_t n = 0;
    // A quoted value is text, even when it looks like a number.
    if (!value.IsScalar() || value.Tag() == "!" || !YAML::convert<std::int64_t>::decode(value, n)) {
      return std::unexpected(valueError(value, where, "an integer"));
    }
    out = n;
    return Ok();
  };
}

FieldReader duration(std::chrono::nanoseconds& out) {
  return [&out](const YAML::Node& value, const std::string& where) -> Status {
    if (value.IsNull()) return Ok();
    if (!value.IsScalar()) return std::unexpected(valueError(value, where, "a duration"));
    auto d = base::ParseDuration(value.Scalar());
    if (!d) {
      return Wrap(fmt::format("yaml: line {}: {}", value.Mark().line + 1, where),
                  std::move(d).error());
    }
    out = *d;
    return Ok();
  };
}

// Reads the known keys of a mapping; others are ignored. A key given twice is an error, since
// which of the two was meant cannot be known.
Status readMapping(const YAML::Node& node, const std::string& where,
                   const std::map<std::string_view, FieldReader>& fields) {
  if (node.IsNull()) return Ok();
  if (!node.IsMap()) return std::unexpected(valueError(node, where, "a mapping"));
  std::map<std::string, int> seen;  // key → line
  for (const auto& item : node) {
    if (!item.first.IsScalar()) continue;
    const std::string key = item.first.Scalar();
    auto field = fields.find(key);
    if (field == fields.end()) continue;
    const int line = item.first.Mark().line + 1;
    if (auto [it, fresh] = seen.emplace(key, line); !fresh) {
      return Failf("yaml: line {}: mapping key {} already defined at line {}", line,
                   base::Quote(key), it->second);
    }
    const std::string path = where.empty() ? key : where + "." + key;
    if (auto read = field->second(item.second, path); !read) return read;
  }
  return Ok();
}

Status readServer(const YAML::Node& node, ServerConfig& s) {
  return readMapping(node, "server",
                     {{"host", text(s.Host)},
                      {"port", integer(s.Port)},
                      {"tls_cert_file", text(s.TLSCertFile)},
                      {"tls_key_file", text(s.TLSKeyFile)},
                      {"read_timeout", duration(s.ReadTimeout)},
                      {"write_timeout", duration(s.WriteTimeout)},
                      {"idle_timeout", duration(s.IdleTimeout)}});
}

// The session token has no key: it only ever comes from the session store.
Status readClient(const YAML::Node& node, ClientConfig& c) {
  return readMapping(node, "client",
                     {{"server_url", text(c.ServerURL)},
                      {"reconnect_delay", duration(c.ReconnectDelay)},
                      {"max_reconnects", integer(c.MaxReconnects)},
                      {"ping_interval", duration(c.PingInterval)},
                      {"connection_timeout", duration(c.ConnectionTimeout)},
                      {"pool_size", integer(c.PoolSize)}});
}

Status readTunnels(const YAML::Node& node, const std::string& where,
                   std::vector<TunnelConfig>& out) {
  if (node.IsNull()) {
    out.clear();
    return Ok();
  }
  if (!node.IsSequence()) return std::unexpected(valueError(node, where, "a list"));
  std::vector<TunnelConfig> tunnels;
  for (std::size_t i = 0; i < node.size(); ++i) {
    TunnelConfig t;
    auto read = readMapping(node[i], fmt::format("{}[{}]", where, i),
                            {{"name", text(t.Name)},
                             {"local_addr", text(t.LocalAddr)},
                             {"remote_addr", text(t.RemoteAddr)},
                             {"protocol", text(t.Protocol)}});
    if (!read) return read;
    tunnels.push_back(std::move(t));
  }
  out = std::move(tunnels);
  return Ok();
}

Status readConfig(const std::string& content, Config& config) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    return Failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  try {
    return readMapping(
        root, "",
        {{"server",
          [&](const YAML::Node& v, const std::string&) { return readServer(v, config.Server); }},
         {"client",
          [&](const YAML::Node& v, const std::string&) { return readClient(v, config.Client); }},
         {"tunnels",
          [&](const YAML::Node& v, const std::string& where) {
            return readTunnels(v, where, config.Tunnels);
          }},
         {"log_level", text(config.LogLevel)}});
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.msg);
  }
}

// --- writing ---------------------------------------------------------------------------------

// Strings are always quoted, so that text such as "null", "123" or "yes" reads back as itself.
void emitText(YAML::Emitter& out, std::string_view key, const std::string& value) {
  out << YAML::Key << std::string(key) << YAML::Value << YAML::DoubleQuoted << value;
}

void emitDuration(YAML::Emitter& out, std::string_view key, std::chrono::nanoseconds value) {
  out << YAML::Key << std::string(key) << YAML::Value << base::FormatDuration(value);
}

void emitInteger(YAML::Emitter& out, std::string_view key, std::int64_t value) {
  out << YAML::Key << std::string(key) << YAML::Value << value;
}

std::string emitConfig(const Config& c, YAML::Emitter& out) {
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

Result<Config> LoadConfig(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) return Wrap("failed to read config file", std::move(content).error());
  Config config = DefaultConfig();
  if (auto read = readConfig(*content, config); !read) {
    return Wrap("failed to parse config file", std::move(read).error());
  }
  return config;
}

Status Config::SaveConfig(const std::string& path) const {
  std::string data;
  try {
    YAML::Emitter out;
    data = emitConfig(*this, out);
    if (!out.good()) return Wrap("failed to marshal config", Error(out.GetLastError()));
  } catch (const YAML::Exception& e) {
    return Wrap("failed to marshal config", Error(e.what()));
  }
  if (auto written = base::WriteOwnerOnly(path, data); !written) {
    return Wrap("failed to write config file", std::move(written).error());
  }
  return Ok();
}

Status Config::Validate() const {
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
