// A WebSocket connection over a TCP or TLS stream that is already connected, before its
// handshake. The client side calls Handshake, the server side Accept; after that it is an
// ordinary WsConnection. Beast's WebSocket code is compiled once, behind this header, for both
// sides and both stream kinds.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.hpp"
#include "net/any_stream.hpp"
#include "net/ws_connection.hpp"

namespace vantro::net {

struct WsServerSettings {
  std::chrono::nanoseconds HandshakeTimeout{};  // zero: none
  std::chrono::nanoseconds IdleTimeout{};       // silence this long ends the connection; zero: none
  std::string ServerName;                       // the handshake reply's Server header
};

class WsStreamConnection : public WsConnection {
 public:
  // Client side: asks for the upgrade of `target` on `host` (the Host header as written in the
  // URL). Fails with "websocket: bad handshake ..." on any answer but 101.
  virtual boost::asio::awaitable<Status> Handshake(std::string host, std::string target,
                                                   std::string user_agent) = 0;
  // The HTTP status of the answer to Handshake: 101, another when refused, 0 when none came.
  virtual int HandshakeStatus() const = 0;

  // Server side: answers the upgrade request `req`, already read from the stream.
  virtual boost::asio::awaitable<boost::system::error_code> Accept(
      const boost::beast::http::request<boost::beast::http::string_body>& req,
      const WsServerSettings& settings) = 0;
};

// The connection lives on the stream's executor, which must be an event loop of one thread.
std::shared_ptr<WsStreamConnection> NewWsStreamConnection(AnyStream stream);

}  // namespace vantro::net
