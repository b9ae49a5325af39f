// Opening client WebSocket connections: ws and wss (TLS 1.2+, verified, SNI), handshake
// time-out, and HTTP(S)_PROXY / NO_PROXY through an HTTP CONNECT tunnel.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/ws_connection.hpp"

namespace vantro::net {

struct DialerSettings {
  std::chrono::nanoseconds HandshakeTimeout{std::chrono::seconds(10)};
  bool UseEnvironmentProxy = true;  // HTTPS_PROXY / HTTP_PROXY / NO_PROXY (and lower-case forms)
  std::string ExtraCAFile;          // PEM trusted in addition to the system store (tests)
};

// Opens one WebSocket to `url` ("ws://host:port/path?query" or "wss://..."). Fails on a bad URL,
// a refused or failed connection, TLS verification failure, a non-101 answer, the handshake
// time-out, or cancellation of `ctx` (then the error has kind Cancelled). `executor` must be that
// of an event loop run by one thread: the connection lives there without a strand.
boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> DialWebSocket(
    boost::asio::any_io_executor executor, std::string url, DialerSettings settings,
    std::shared_ptr<base::Context> ctx);

}  // namespace vantro::net
