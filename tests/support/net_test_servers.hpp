// Small real servers on 127.0.0.1 (port 0) for WebSocket dialer tests, each run by its own
// thread: a WebSocket echo server (plain or TLS), a server that accepts and never answers, and
// an HTTP CONNECT proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantro::testing {

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t ClosedLoopbackPort();

struct TlsServerIdentity {
  std::string cert_pem;
  std::string key_pem;
};

struct WsEchoOptions {
  std::optional<TlsServerIdentity> tls;
  int reject_status = 0;  // non-zero: answer every upgrade request with this HTTP status
  // Non-zero: each connection's receive buffer, fixed (no autotuning), so that a test knows
  // how much a client can write before the server reads.
  int receive_buffer = 0;
};

// Echoes every message with its own kind (text or binary). The text message "close:<code>"
// makes it send a close frame with that code instead.
class WsEchoServer {
 public:
  explicit WsEchoServer(WsEchoOptions options = {});
  ~WsEchoServer();
  std::uint16_t port() const;
  int upgrades() const;  // WebSocket handshakes completed
  // The server name (SNI) of every TLS handshake attempted, "" when the client sent none.
  std::vector<std::string> server_names() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Accepts TCP connections and holds them open without a word.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::uint16_t port() const;
  int accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Tunnels every CONNECT to 127.0.0.1:<backend_port>, whatever host the client names (so tests
// can use names nobody resolves), and records each request. With `reject_status` non-zero it
// answers every CONNECT with that status instead.
class ConnectProxy {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string host;
    std::optional<std::string> authorization;  // Proxy-Authorization, when sent
  };

  explicit ConnectProxy(std::uint16_t backend_port, int reject_status = 0);
  ~ConnectProxy();
  std::uint16_t port() const;
  std::vector<Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantro::testing
