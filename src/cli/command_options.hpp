// The values each command hands to its driver once the command line is parsed.
#pragma once

#include <string>
#include <vector>

namespace vantro::cli {

// The root command's flags, valid before or after any subcommand.
struct GlobalOptions {
  std::string config;  // --config: legacy configuration file
  std::string server;  // --server
  bool verbose = false;
  int pool_size = 0;  // --pool-size; 0 = the command's default
  // Whether the flag was given at all (an explicit value may equal the default).
  bool server_changed = false;
  bool pool_size_changed = false;
  std::string log_format;  // --log-format: "text" or "json"
  bool log_format_changed = false;
};

struct TCPCommandOptions {
  std::string target;  // port or host:port
  std::string name;
  std::string subdomain;
  std::string domain;
  bool vpn = false;
  bool strict_subdomain = false;
  bool qr = false;           // a QR code of the link under the banner, on a terminal
  std::string metrics_addr;  // empty: no /metrics endpoint
};

struct HTTPCommandOptions {
  std::string upstream;  // URL, port or host:port
  std::string name;
  std::string subdomain;
  std::string domain;
  bool strict_subdomain = false;
  std::string inspector_addr;  // empty: no inspector
  std::string basic_auth_user;
  std::string basic_auth_password;
  std::string host;  // Host header override
  bool qr = false;
  std::string metrics_addr;  // empty: no /metrics endpoint
};

struct ServeCommandOptions {
  std::string directory;  // as the user typed it
  std::string name;
  std::string subdomain;
  std::string domain;
  std::string inspector_addr;  // empty: no inspector
  std::string basic_auth_user;
  std::string basic_auth_password;
  bool strict_subdomain = false;
  // Static file options as given; the static origin normalises them.
  bool spa = false;
  std::string cache_control;
  std::vector<std::string> precompressed;
  bool qr = false;
  std::string metrics_addr;  // empty: no /metrics endpoint
};

struct RunCommandOptions {
  std::string config_path;
  bool check = false;
  std::string metrics_addr;  // empty: metrics_addr of the file, if any
};

}  // namespace vantro::cli
