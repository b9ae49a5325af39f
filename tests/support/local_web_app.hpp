// The Node.js web app of tests/peers (HTTP routes and a WebSocket echo) as a child process on
// 127.0.0.1, for end-to-end tests of HTTP tunnels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace vantro::testing {

// The tests/peers directory (Node scripts and their node_modules).
std::string PeersDir();

class LocalWebApp {
 public:
  // Starts the app on `port` (0: any free port) and waits until it listens. Check ok().
  explicit LocalWebApp(std::uint16_t port = 0);
  ~LocalWebApp();

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string output() const;

  // Ends the app; its port then refuses connections.
  void Stop();

 private:
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
};

}  // namespace vantro::testing
