#include "net/ws_dialer.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "net/proxy.hpp"
#include "net/tcp_dial.hpp"
#include "net/tls_context.hpp"
#include "net/ws_stream_connection.hpp"

namespace vantro::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// The dial's event loop. It has one thread, which keeps the dial's and the connection's
// operations in order: no strand is needed.
using Loop = asio::any_io_executor;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool secure = false;
  std::string host;         // without brackets: resolving, SNI, certificate check
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // host[:port] as written in the URL
  std::string path;         // path and query
};

Result<Target> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Failf("parse {}: {}", url, parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::ws) {
    t.secure = false;
  } else if (u.scheme_id() == boost::urls::scheme::wss) {
    t.secure = true;
  } else {
    return Fail("malformed ws or wss URL", ErrorKind::Invalid);
  }
  t.host = u.host_address();
  if (t.host.empty()) return Fail("malformed ws or wss URL", ErrorKind::Invalid);
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.secure ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_path();
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) {
    t.path += '?';
    t.path += u.encoded_query();
  }
  return t;
}

// Ends a dial in progress when its time is up or its context is cancelled, by cancelling the
// resolver and closing the socket. It and the dial both run on the dial's loop, so `finished_`
// and `reason_` need no lock and an abort can never reach a connection already handed out.
class DialGuard : public std::enable_shared_from_this<DialGuard> {
 public:
  enum class Reason { None, TimedOut, Cancelled };

  explicit DialGuard(Loop loop) : loop_(loop), timer_(loop) {}

  void Start(std::chrono::nanoseconds timeout, const std::shared_ptr<base::Context>& ctx,
             std::function<void()> abort) {
    abort_ = std::move(abort);
    if (timeout > std::chrono::nanoseconds::zero()) {
      // A huge setting means "no limit" in practice; clamp it so now() + timeout cannot overflow.
      timer_.expires_after(
          std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365)));
      timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->Fire(Reason::TimedOut);
      });
    }
    if (ctx) {
      sub_ = ctx->OnCancel([weak = weak_from_this(), loop = loop_] {
        asio::post(loop, [weak] {
          if (auto self = weak.lock()) self->Fire(Reason::Cancelled);
        });
      });
    }
  }

  // On the loop, after the last step. The failure to report if an abort came first.
  std::optional<Error> Finish() {
    finished_ = true;
    timer_.cancel();
    sub_.Unsubscribe();
    return Failure();
  }

  // On the loop: the error an abort caused, if one has fired.
  std::optional<Error> Failure() const {
    switch (reason_) {
      case Reason::TimedOut:
        return Error("websocket handshake timed out", ErrorKind::Timeout);
      case Reason::Cancelled:
        return base::Context::CanceledError();
      case Reason::None:
        break;
    }
    return std::nullopt;
  }

 private:
  void Fire(Reason reason) {
    if (finished_ || reason_ != Reason::None) return;
    reason_ = reason;
    abort_();
  }

  Loop loop_;
  asio::steady_timer timer_;
  std::function<void()> abort_;
  base::Context::Subscription sub_;
  bool finished_ = false;
  Reason reason_ = Reason::None;
};

// Resolves and connects `stream` to host:port, with Nagle off (frames are written whole).
asio::awaitable<Status> ConnectTcp(beast::tcp_stream& stream, tcp::resolver& resolver,
                                   const std::string& host, const std::string& port,
                                   DialGuard& guard) {
  auto [rec, results] = co_await resolver.async_resolve(host, port, kUseTuple);
  if (auto e = guard.Failure()) co_return std::unexpected(*e);
  if (rec) co_return Failf("dial tcp: lookup {}: {}", host, ErrorText(rec));
  auto [cec, endpoint] = co_await stream.async_connect(results, kUseTuple);
  (void)endpoint;
  if (auto e = guard.Failure()) co_return std::unexpected(*e);
  if (cec) co_return Failf("dial tcp {}: {}", JoinHostPort(host, port), ErrorText(cec));
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return Ok();
}

// Asks the proxy for a tunnel to the target with CONNECT and checks for a 2xx answer.
asio::awaitable<Status> ProxyConnect(beast::tcp_stream& stream, const ProxyEndpoint& proxy,
                                     const Target& t, DialGuard& guard) {
  const std::string target = JoinHostPort(t.host, t.port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!proxy.authorization.empty()) {
    request += fmt::format("Proxy-Authorization: {}\r\n", proxy.authorization);
  }
  request += "\r\n";
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), kUseTuple);
  (void)written;
  if (auto e = guard.Failure()) co_return std::unexpected(*e);
  if (wec) co_return Failf("proxy CONNECT {}: {}", proxy.Address(), ErrorText(wec));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body, whatever its headers say
  auto [rec, read] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
  (void)read;
  if (auto e = guard.Failure()) co_return std::unexpected(*e);
  if (rec) co_return Failf("proxy CONNECT {}: {}", proxy.Address(), ErrorText(rec));
  const auto& res = parser.get();
  if (res.result_int() / 100 != 2) {
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    co_return Failf("proxy CONNECT {}: {} {}", proxy.Address(), res.result_int(), reason);
  }
  // The tunnel's first bytes come from the server only after we speak; anything already here
  // would be lost to the layers above.
  if (buffer.size() != 0) {
    co_return Failf("proxy CONNECT {}: unexpected data after the response", proxy.Address());
  }
  co_return Ok();
}

// What the guard closes when the dial is aborted: the bare socket, then the connection.
struct DialState {
  beast::tcp_stream* stream = nullptr;
  std::shared_ptr<WsStreamConnection> conn;

  void Abort() {
    if (conn) {
      conn->CloseNow();  // on the loop: closes at once
    } else if (stream) {
      boost::system::error_code ignored;
      stream->socket().close(ignored);
    }
  }
};

asio::awaitable<Status> Establish(Loop loop, const Target& t,
                                  const std::optional<ProxyEndpoint>& proxy,
                                  const std::shared_ptr<asio::ssl::context>& tls,
                                  tcp::resolver& resolver, DialGuard& guard, DialState& state) {
  // The bare streams live in this frame: the guard must not reach them once it is gone.
  struct Forget {
    DialState& state;
    ~Forget() { state.stream = nullptr; }
  } forget{state};
  beast::tcp_stream tcp_stream(loop);
  state.stream = &tcp_stream;
  if (proxy) {
    auto connected = co_await ConnectTcp(tcp_stream, resolver, proxy->host, proxy->port, guard);
    if (!connected) {
      if (connected.error().kind() != ErrorKind::Generic) co_return connected;
      co_return Wrap("proxyconnect tcp", connected.error());
    }
    auto tunnel = co_await ProxyConnect(tcp_stream, *proxy, t, guard);
    if (!tunnel) co_return tunnel;
  } else {
    auto connected = co_await ConnectTcp(tcp_stream, resolver, t.host, t.port, guard);
    if (!connected) co_return connected;
  }

  if (tls) {
    // The SSL object takes its own reference to the shared context.
    beast::ssl_stream<beast::tcp_stream> secure(std::move(tcp_stream), *tls);
    state.stream = &beast::get_lowest_layer(secure);
    SSL* ssl = secure.native_handle();
    auto prepared = PrepareTlsClient(ssl, t.host);
    if (!prepared) co_return prepared;
    auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::client, kUseTuple);
    if (auto e = guard.Failure()) co_return std::unexpected(*e);
    if (ec) co_return std::unexpected(TlsHandshakeError(ec, ssl));
    state.conn = NewWsStreamConnection(AnyStream(std::move(secure)));
  } else {
    state.conn = NewWsStreamConnection(AnyStream(std::move(tcp_stream)));
  }

  auto upgraded = co_await state.conn->Handshake(t.host_header, t.path, "vantro");
  if (auto e = guard.Failure()) co_return std::unexpected(*e);
  co_return upgraded;
}

asio::awaitable<Result<std::shared_ptr<WsConnection>>> DialOnLoop(
    Loop loop, Target target, std::optional<ProxyEndpoint> proxy,
    std::shared_ptr<asio::ssl::context> tls, std::chrono::nanoseconds timeout,
    std::shared_ptr<base::Context> ctx) {
  tcp::resolver resolver(loop);
  DialState state;
  auto guard = std::make_shared<DialGuard>(loop);
  guard->Start(timeout, ctx, [&resolver, &state] {
    resolver.cancel();
    state.Abort();
  });
  auto established = co_await Establish(loop, target, proxy, tls, resolver, *guard, state);
  // No suspension between the last step and Finish, so an abort either came before (and is
  // reported) or never touches this connection.
  auto aborted = guard->Finish();
  if (aborted || !established) {
    state.Abort();
    co_return std::unexpected(aborted ? *aborted : established.error());
  }
  co_return std::shared_ptr<WsConnection>(std::move(state.conn));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WsConnection>>> DialWebSocket(
    asio::any_io_executor executor, std::string url, DialerSettings settings,
    std::shared_ptr<base::Context> ctx) {
  try {
    auto target = ParseTarget(url);
    if (!target) co_return std::unexpected(target.error());

    std::optional<ProxyEndpoint> proxy;
    if (settings.UseEnvironmentProxy) {
      auto chosen =
          ProxyFor(ProxyEnvironment::FromProcess(), target->secure, target->host, target->port);
      if (!chosen) co_return std::unexpected(chosen.error());
      proxy = std::move(*chosen);
    }
    if (ctx && ctx->Cancelled()) co_return std::unexpected(base::Context::CanceledError());

    std::shared_ptr<asio::ssl::context> tls;
    if (target->secure) {
      auto made = ClientTlsContext(settings.ExtraCAFile);
      if (!made) co_return std::unexpected(made.error());
      tls = std::move(*made);
    }
    co_return co_await asio::co_spawn(executor,
                                      DialOnLoop(executor, std::move(*target), std::move(proxy),
                                                 std::move(tls), settings.HandshakeTimeout, ctx),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return Failf("websocket dial: {}", e.what());
  }
}

}  // namespace vantro::net
