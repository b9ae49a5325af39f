// Visitors of an HTTP tunnel who upgrade to a WebSocket arrive as a raw byte stream ("connect"
// on the HTTP tunnel). The client opens a raw connection to the upstream, plain TCP or TLS as
// the upstream's scheme says, and from then on forwards it like any TCP connection: the bytes
// are passed through untouched, the upgrade request included.
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context_async.hpp"
#include "base/go_text.hpp"
#include "base/spawn.hpp"
#include "client/client_async.hpp"
#include "client/local_conn.hpp"
#include "client/tcp_forwarder.hpp"
#include "client/websocket_mode.hpp"
#include "client/websocket_tap.hpp"
#include "net/tcp_dial.hpp"
#include "net/tls_context.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<LocalStream>> dialUpstream(std::string scheme, std::string dial_addr,
                                                  std::string tls_server_name,
                                                  TLSClientTemplate tls_template,
                                                  std::chrono::nanoseconds timeout) {
  if (scheme != "http" && scheme != "https") {
    co_return Failf("unsupported HTTP upstream scheme {}", base::Quote(scheme));
  }
  // The template is copied; the copy is checked and tightened, never the original.
  TLSClientTemplate settings = tls_template;
  if (scheme == "https" && settings.InsecureSkipVerify) {
    co_return Fail("HTTPS upstream certificate verification cannot be disabled");
  }
  auto socket = co_await net::DialTCP(dial_addr, timeout);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  if (scheme == "http") co_return LocalStream(std::move(*socket));

  auto context = net::ClientTlsContext(settings.CAFile);  // TLS 1.2 at the least
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto tls = std::make_unique<TLSSocket>(std::move(*socket), **context);
  SSL* ssl = tls->native_handle();
  if (settings.MinVersion > TLS1_2_VERSION) SSL_set_min_proto_version(ssl, settings.MinVersion);
  if (auto prepared = net::PrepareTlsClient(ssl, tls_server_name); !prepared) {
    co_return std::unexpected(std::move(prepared.error()));
  }
  auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client,
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(net::TlsHandshakeError(ec, ssl));
  co_return LocalStream(std::move(tls));
}

}  // namespace

asio::awaitable<Result<LocalStream>> dialWebSocketUpstream(const websocketUpstream& upstream,
                                                           const TLSClientTemplate& tls_template,
                                                           std::shared_ptr<base::Context> ctx,
                                                           std::chrono::nanoseconds timeout) {
  // One limit for the whole dial, handshake included; the client's end cuts it short.
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Named rather than a conditional inside the co_await: g++ 12 destroys such a temporary
  // twice, which drops a reference that is not its own.
  std::shared_ptr<base::Context> cancel = ctx ? ctx : base::Context::Background();
  auto outcome = co_await (dialUpstream(upstream.scheme, upstream.dialAddr, upstream.tlsServerName,
                                        tls_template, timeout) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           base::AsyncWaitCancelled(cancel));
  switch (outcome.index()) {
    case 0:
      co_return std::move(std::get<0>(outcome));
    case 1:
      co_return Failf("dial {}: i/o timeout", upstream.dialAddr);
    default:
      co_return std::unexpected(base::Context::CanceledError());
  }
}

void TunnelClient::dialUpgrade(std::string tunnel_id, std::string connection_id,
                               std::shared_ptr<localConn> lc, httpTunnelRuntime runtime) {
  if (Inspector) lc->tap = std::make_shared<WebSocketTap>(Inspector, InspectorTunnelName);
  auto executor = lc->executor;
  base::Spawn(
      executor, "local WebSocket dial",
      Async::dialWebSocketLocal(weak_from_this(), std::move(tunnel_id), std::move(connection_id),
                                std::move(lc), std::move(runtime)));
}

asio::awaitable<void> TunnelClient::Async::dialWebSocketLocal(std::weak_ptr<TunnelClient> weak,
                                                              std::string tunnel_id,
                                                              std::string connection_id,
                                                              std::shared_ptr<localConn> lc,
                                                              httpTunnelRuntime runtime) {
  TLSClientTemplate tls_template;
  std::shared_ptr<base::Context> ctx;
  std::chrono::nanoseconds timeout{};
  if (auto c = weak.lock()) {
    tls_template = c->rawHTTPTLSConfig;
    ctx = c->ctx;
    timeout = c->timings_.LocalDialTimeout;
  } else {
    lc->close();
    co_return;
  }
  auto dialled = co_await dialWebSocketUpstream(runtime.websocket, tls_template, ctx, timeout);
  std::weak_ptr<TcpForwarder> forwarder;
  if (auto c = weak.lock()) forwarder = c->life_.watch(c->forwarder_.get());
  co_await TcpForwarder::finishDial(std::move(forwarder), std::move(dialled), runtime.healthKey,
                                    std::move(tunnel_id), std::move(connection_id), std::move(lc));
}

}  // namespace vantro::client
