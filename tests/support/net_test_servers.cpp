/*
 * Test servers built on one base class. Each owns an io_context, a loopback acceptor on an
 * OS-chosen port and one thread running that context. The accept loop starts a Serve coroutine for
 * each connection, and each subclass implements Serve: a WebSocket echo with optional TLS and
 * optional rejection, a silent holder, or a CONNECT proxy. Counters and recorded lists are written
 * on the server thread and read by the test through atomics or a mutex. Each Impl destructor calls
 * Stop before its own members go, so no coroutine touches a destroyed field.
 */
#include "support/net_test_servers.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "net/ws_stream_connection.hpp"

namespace vantro::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// as_tuple delivers error codes as values instead of throwing them inside the coroutines.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// An io_context with an acceptor on 127.0.0.1:0 and one thread; the thread is stopped and
// joined first on destruction, so no session outlives the state it uses.
class ServerBase {
 public:
  // The acceptor is bound and listening once construction finishes, so port() is valid before Run.
  ServerBase() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  virtual ~ServerBase() = default;

  void Run() {
    asio::co_spawn(ioc_, AcceptLoop(), asio::detached);
    // All coroutines run on this single thread, so state touched only by them needs no lock.
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void Stop() {
    // stop abandons the pending coroutines, and the join guarantees that no handler runs after
    // Stop returns.
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Accepted connections inherit it from the listener.
  void SetReceiveBuffer(int bytes) {
    // This must be set before Run, because only connections accepted afterwards inherit it.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(bytes));
  }

 protected:
  virtual asio::awaitable<void> Serve(tcp::socket socket) = 0;
  asio::io_context ioc_;

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
      // An accept error, for example from a stopped context, ends the loop, and no further
      // connections are served.
      if (ec) co_return;
      // A failure to set TCP_NODELAY is ignored, and the connection is served anyway.
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(ioc_, Serve(std::move(socket)), asio::detached);
    }
  }

  tcp::acceptor acceptor_;
  std::thread thread_;
};

asio::awaitable<void> EchoLoop(net::WsConnection& ws) {
  // Messages of up to 64 MiB are accepted.
  ws.SetReadMessageMax(64 * 1024 * 1024);
  for (;;) {
    beast::flat_buffer buffer;
    bool binary = false;
    // A non-empty result from Read means the connection failed or closed, and the echo ends.
    if (co_await ws.Read(buffer, binary)) co_return;
    const auto data = buffer.cdata();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                              data.size());
    if (!binary) {
      const std::string text = beast::buffers_to_string(data);
      // For example, "close:4000" sends a close frame with code 4000 and stops echoing.
      if (text.starts_with("close:")) {
        (void)co_await ws.Close(static_cast<std::uint16_t>(std::stoi(text.substr(6))));
        co_return;
      }
    }
    // The message is echoed back with the same kind it arrived with, text or binary.
    if (co_await ws.Write(bytes, binary)) co_return;
  }
}

}  // namespace

std::uint16_t ClosedLoopbackPort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // The port is released when the acceptor is destroyed at return, so nothing is listening on it
  // then.
  return acceptor.local_endpoint().port();  // closed when the acceptor goes
}

// ---- WsEchoServer ----

struct WsEchoServer::Impl : ServerBase {
  explicit Impl(WsEchoOptions opts) : options(std::move(opts)) {
    // This is set before Run starts accepting, so every accepted socket inherits the fixed size.
    if (options.receive_buffer > 0) SetReceiveBuffer(options.receive_buffer);
    if (options.tls) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
      tls->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem);
    }
  }
  ~Impl() override { Stop(); }

  asio::awaitable<void> Upgrade(net::AnyStream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kUseTuple);
    if (ec) co_return;
    // With reject_status set, the server answers the upgrade request with that status and closes,
    // so upgrades() stays 0.
    if (options.reject_status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(options.reject_status),
                                            req.version()};
      res.set(http::field::connection, "close");
      res.body() = "no";
      res.prepare_payload();
      (void)co_await http::async_write(stream, res, kUseTuple);
      co_return;
    }
    auto ws = net::NewWsStreamConnection(std::move(stream));
    const net::WsServerSettings settings;
    if (co_await ws->Accept(req, settings)) co_return;
    // This counts only handshakes that Accept completed without error.
    upgrades.fetch_add(1);
    co_await EchoLoop(*ws);
  }

  asio::awaitable<void> Serve(tcp::socket socket) override {
    if (!tls) {
      co_await Upgrade(net::AnyStream(beast::tcp_stream(std::move(socket))));
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    // The handshake error is checked only after the SNI is recorded, so failed handshakes are
    // listed too.
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    // SSL_get_servername gives null when the client sent no SNI, and that is stored as "".
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(mu);
      server_names.emplace_back(sni != nullptr ? sni : "");
    }
    if (ec) co_return;
    co_await Upgrade(net::AnyStream(std::move(stream)));
  }

  WsEchoOptions options;
  std::optional<asio::ssl::context> tls;
  std::atomic<int> upgrades{0};
  mutable std::mutex mu;
  std::vector<std::string> server_names;  // guarded by mu
};

WsEchoServer::WsEchoServer(WsEchoOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  // Run starts in the constructor, so the server accepts connections as soon as the object exists.
  impl_->Run();
}
// Destroying impl_ runs Impl's destructor, which stops and joins the thread.
WsEchoServer::~WsEchoServer() = default;
std::uint16_t WsEchoServer::port() const {
  return impl_->port();
}
int WsEchoServer::upgrades() const {
  return impl_->upgrades.load();
}
std::vector<std::string> WsEchoServer::server_names() const {
  std::lock_guard lock(impl_->mu);
  return impl_->server_names;
}

// ---- SilentServer ----

struct SilentServer::Impl : ServerBase {
  ~Impl() override { Stop(); }

  asio::awaitable<void> Serve(tcp::socket socket) override {
    // This counts on accept, before any byte is read.
    accepted.fetch_add(1);
    // Wait for the peer to go away; never write a byte.
    char byte;
    for (;;) {
      // Reads one byte at a time and discards it; the coroutine ends on EOF or error.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), kUseTuple);
      if (ec) co_return;
    }
  }

  std::atomic<int> accepted{0};
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  impl_->Run();
}
SilentServer::~SilentServer() = default;
std::uint16_t SilentServer::port() const {
  return impl_->port();
}
int SilentServer::accepted() const {
  return impl_->accepted.load();
}

// ---- ConnectProxy ----

namespace {

asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), kUseTuple);
    if (ec) break;
    // async_write sends all n bytes before the next read.
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), kUseTuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Half-closing forwards the EOF to the other side while the opposite direction keeps flowing.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct ConnectProxy::Impl : ServerBase {
  Impl(std::uint16_t backend, int reject) : backend_port(backend), reject_status(reject) {}
  ~Impl() override { Stop(); }

  asio::awaitable<void> Serve(tcp::socket client) override {
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    // The request has an empty body, so bytes the client sent after the headers stay in buffer.
    auto [ec, n] = co_await http::async_read(client, buffer, req, kUseTuple);
    if (ec) co_return;
    Request seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    seen.host = std::string(req[http::field::host]);
    if (auto it = req.find(http::field::proxy_authorization); it != req.end()) {
      seen.authorization = std::string(it->value());
    }
    {
      std::lock_guard lock(mu);
      // Requests are recorded before any rejection, so rejected CONNECTs also show up in
      // requests().
      requests.push_back(seen);
    }
    if (reject_status != 0) {
      const auto status = static_cast<http::status>(reject_status);
      // For example, 407 gives "HTTP/1.1 407 Proxy Authentication Required" with a Basic challenge
      // and an empty body.
      const std::string answer = fmt::format(
          "HTTP/1.1 {} {}\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n",
          reject_status, std::string(http::obsolete_reason(status)));
      (void)co_await asio::async_write(client, asio::buffer(answer), kUseTuple);
      co_return;
    }
    tcp::socket upstream(ioc_);
    // The request target is ignored, and every tunnel goes to backend_port on loopback.
    auto [cec] = co_await upstream.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend_port), kUseTuple);
    // If the backend connect fails, the client is dropped without a reply.
    if (cec) co_return;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, w] = co_await asio::async_write(client, asio::buffer(ok), kUseTuple);
    if (wec) co_return;
    // Bytes the client sent right behind the CONNECT headers were already read into buffer, so
    // they are forwarded before pumping starts.
    if (buffer.size() != 0) {
      auto [fec, f] = co_await asio::async_write(upstream, buffer.data(), kUseTuple);
      if (fec) co_return;
    }
    // The && operator waits for both directions to finish, each ending when its source reaches EOF
    // or fails.
    co_await (Pump(client, upstream) && Pump(upstream, client));
  }

  const std::uint16_t backend_port;
  const int reject_status;
  mutable std::mutex mu;
  std::vector<Request> requests;  // guarded by mu
};

ConnectProxy::ConnectProxy(std::uint16_t backend_port, int reject_status)
    : impl_(std::make_unique<Impl>(backend_port, reject_status)) {
  impl_->Run();
}
ConnectProxy::~ConnectProxy() = default;
std::uint16_t ConnectProxy::port() const {
  return impl_->port();
}
std::vector<ConnectProxy::Request> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  // A copy is returned under the lock, so the caller reads it while the server thread keeps
  // appending.
  return impl_->requests;
}

}  // namespace vantro::testing
