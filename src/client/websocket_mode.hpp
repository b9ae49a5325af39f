// The raw connection to an HTTP tunnel's upstream for a visitor's WebSocket upgrade. Included
// only by the client's own sources and tests.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/http_options.hpp"
#include "client/local_conn.hpp"
#include "client/tunnel_client.hpp"

namespace vantro::client {

// Plain TCP for "http", TLS 1.2+ with the upstream's host name for SNI and verification for
// "https"; the whole dial, handshake included, within `timeout`, and cut short by `ctx`.
boost::asio::awaitable<Result<LocalStream>> dialWebSocketUpstream(
    const websocketUpstream& upstream, const TLSClientTemplate& tls_template,
    std::shared_ptr<base::Context> ctx, std::chrono::nanoseconds timeout);

}  // namespace vantro::client
