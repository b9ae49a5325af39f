// The older client/server configuration file. Only its client section takes effect in this
// program (the single-tunnel commands' --config); the rest is kept so the format reads and writes
// whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/client_config.hpp"

namespace vantro::config {

struct ServerConfig {
  std::string Host = "0.0.0.0";                                     // host
  std::int64_t Port = 8443;                                         // port
  std::string TLSCertFile;                                          // tls_cert_file
  std::string TLSKeyFile;                                           // tls_key_file
  std::chrono::nanoseconds ReadTimeout{std::chrono::seconds(30)};   // read_timeout
  std::chrono::nanoseconds WriteTimeout{std::chrono::seconds(30)};  // write_timeout
  std::chrono::nanoseconds IdleTimeout{std::chrono::seconds(120)};  // idle_timeout

  // "host:port"
  std::string GetServerAddr() const;
  // True when both a certificate and a key file are named.
  bool IsSecure() const;

  bool operator==(const ServerConfig&) const = default;
};

struct TunnelConfig {
  std::string Name;        // name
  std::string LocalAddr;   // local_addr
  std::string RemoteAddr;  // remote_addr
  std::string Protocol;    // protocol; no default

  bool operator==(const TunnelConfig&) const = default;
};

struct Config {
  ServerConfig Server;                          // server
  ClientConfig Client = DefaultClientConfig();  // client
  std::vector<TunnelConfig> Tunnels;            // tunnels
  std::string LogLevel;                         // log_level

  // Checks the server port, the client's server URL and session token, and every tunnel;
  // stops at the first failure.
  Status Validate() const;

  // Writes the whole record (never the session token) as YAML, owner read/write only.
  Status SaveConfig(const std::string& path) const;
};

// The defaults LoadConfig starts from.
Config DefaultConfig();

// Reads the file over the defaults. Keys the format does not define are ignored; a value of the
// wrong type is an error. The session token is never read from the file. Does not validate.
Result<Config> LoadConfig(const std::string& path);

// LoadConfig's reading, from the file's text.
Result<Config> ParseConfig(const std::string& content);

// The YAML text SaveConfig writes.
Result<std::string> MarshalConfig(const Config& config);

}  // namespace vantro::config
