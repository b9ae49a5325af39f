#include "edge/edge_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/duration.hpp"
#include "base/go_text.hpp"
#include "base/logger.hpp"
#include "base/loop_group.hpp"
#include "base/spawn.hpp"
#include "edge/account_api.hpp"
#include "edge/account_store.hpp"
#include "edge/edge_config.hpp"
#include "edge/edge_http_exchanges.hpp"
#include "edge/edge_http_policy.hpp"
#include "edge/edge_http_visitor.hpp"
#include "edge/edge_metrics.hpp"
#include "edge/edge_registry.hpp"
#include "edge/edge_slot.hpp"
#include "edge/edge_tcp_tunnels.hpp"
#include "edge/release_site.hpp"
#include "net/metrics_endpoint.hpp"
#include "net/ws_stream_connection.hpp"
#include "protocol/binary_frames.hpp"

namespace vantro::edge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using protocol::MessageType;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// A batch of gathered frames is flushed at this size even while more are queued.
constexpr std::size_t kMaxWriteBatchBytes = 256 * 1024;
constexpr const char* kServerName = "vantro-edge";

Clock::duration ToClock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

// The Host header as a bare, lowercase name: no port, no trailing dot.
std::string HostOf(std::string_view host) {
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  std::string out(host);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.ends_with('.')) out.pop_back();
  return out;
}

std::string_view PathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::string ExpiryText(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return "tunnel expired";
  return "tunnel expired after " + base::FormatDuration(d);
}

}  // namespace

struct EdgeServer::Impl {
  Impl(EdgeOptions options, std::string domain, std::vector<std::string> custom_domains,
       std::unique_ptr<AccountStore> account_store)
      : opts(std::move(options)),
        domain(domain),
        custom_domains(custom_domains),
        accounts(std::move(account_store)),
        registry(domain, *accounts, std::move(custom_domains)),
        loops(std::make_unique<base::LoopGroup>(
            opts.Loops > 0 ? opts.Loops : base::DefaultLoopCount(), "EDGE")),
        timer_strand(asio::make_strand(loops->at(0))) {}

  ~Impl() { Stop(); }

  Status Open(const HostPort& listen);
  void Launch();
  void Stop();
  void doStop();

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> ServeConnection(tcp::socket socket);
  asio::awaitable<void> ServeHTTP(net::AnyStream stream, std::string peer,
                                  asio::ip::address visitor);
  // Answers a release file request; false when the connection is to end.
  asio::awaitable<bool> ServeRelease(net::AnyStream& stream, const std::string& path,
                                     const http::request<http::string_body>& req);
  asio::awaitable<void> ServeControl(net::AnyStream stream, http::request<http::string_body> req,
                                     std::string peer);

  std::optional<std::uint64_t> ReserveControl();
  void ControlOpened(ControlConn& conn);
  void ControlEnded(std::uint64_t id, const std::string& reason);
  std::shared_ptr<ControlConn> Find(std::uint64_t id) const;

  void HandleIncoming(ControlConn& conn, std::string_view data);
  asio::awaitable<void> HandleFrame(ControlConn& conn, std::string_view frame);
  // The live slot of the client next in turn; with `near`, one on that loop when the client has
  // one there, so that a visitor and its slot share a thread.
  std::shared_ptr<ControlConn> PickSlot(const std::string& client_id, std::uint64_t turn,
                                        const asio::io_context* near = nullptr) const;
  void HandleAuth(ControlConn& conn, const protocol::Message& msg);
  void HandleCreate(ControlConn& conn, const protocol::Message& msg);
  void HandleDestroy(ControlConn& conn, const protocol::Message& msg);
  void OpenTcpListener(CreateOutcome& outcome);
  // A tunnel is gone (destroyed, expired, released): its visitors and requests end with it.
  void TunnelEnded(const std::string& tunnel_id);

  template <class T>
  void Reply(ControlConn& conn, MessageType type, const std::string& id, const T* payload);
  void ReplyError(ControlConn& conn, const std::string& id, std::string message);
  template <class T>
  Status Push(std::uint64_t conn_id, MessageType type, const T& payload);
  Status PushFrame(std::uint64_t conn_id, OutFrame frame);

  void ScheduleExpiry(const std::string& tunnel_id, std::chrono::nanoseconds d);
  void CancelExpiry(const std::string& tunnel_id);
  Status ExpireNow(const std::string& tunnel_id, const std::string& message);

  const EdgeOptions opts;
  const std::string domain;
  const std::vector<std::string> custom_domains;
  Faults faults;
  std::unique_ptr<AccountStore> accounts;
  Registry registry;
  std::unique_ptr<AccountApi> account_api;  // set by Open
  std::optional<asio::ssl::context> tls;
  // Every connection lives on one loop: a control connection on the loop that accepted it, a
  // TCP visitor on the loop of the slot that carries it.
  std::unique_ptr<base::LoopGroup> loops;
  asio::any_io_executor timer_strand;
  std::unique_ptr<tcp::acceptor> acceptor;
  tcp::endpoint bound;
  std::unique_ptr<TcpTunnels> tcp_tunnels;          // set by Open
  std::unique_ptr<HttpExchanges> http_exchanges;    // set by Open
  std::unique_ptr<HttpVisitorContext> visitor_ctx;  // set by Open
  PolicyGate policy;
  std::unique_ptr<EdgeMetrics> metrics;                    // with MetricsAddr only
  std::unique_ptr<net::MetricsEndpoint> metrics_endpoint;  // set by Open, with metrics
  std::string metrics_bound;
  bool launched = false;
  std::once_flag stop_once;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                                        // guarded by mu
  bool accepting = false;                                       // guarded by mu
  int control_live = 0;                                         // guarded by mu; reserved or open
  std::uint64_t next_conn = 0;                                  // guarded by mu
  std::map<std::uint64_t, std::shared_ptr<ControlConn>> conns;  // guarded by mu
  std::map<std::string, std::shared_ptr<asio::steady_timer>> expiry;  // guarded by mu
  std::map<std::string, int> auth_attempts;  // guarded by mu; only while FailAuthFrom is set

  std::atomic<std::uint64_t> push_counter{0};
  std::array<std::atomic<std::uint64_t>, 13> received{};  // by message type; [12]: unknown types
  std::array<std::atomic<std::uint64_t>, 8> frames{};     // by binary frame type
};

namespace {

class WsConn final : public ControlConn {
 public:
  WsConn(EdgeServer::Impl& server, std::uint64_t id, std::shared_ptr<net::WsStreamConnection> ws,
         std::string peer)
      : ControlConn(id, ws->executor(), std::move(peer)),
        server_(server),
        ws_(std::move(ws)),
        deadline_(executor_) {}

  asio::awaitable<void> Run(http::request<http::string_body> req) {
    auto self = shared();
    const auto& t = server_.opts.Timings;
    ws_->SetReadMessageMax(kMaxMessageBytes);
    // Named, not a temporary: g++ 12 mishandles temporaries with members that own memory inside
    // a co_await expression.
    const net::WsServerSettings settings{.HandshakeTimeout = t.RequestTimeout,
                                         .IdleTimeout = t.IdleTimeout,
                                         .ServerName = kServerName};
    auto ec = co_await ws_->Accept(req, settings);
    std::string reason;
    if (ec) {
      reason = "handshake failed: " + ec.message();
    } else {
      accepted_ = true;
      server_.ControlOpened(*this);
      base::Spawn(executor_, "edge control writer", WriteLoop(self));
      base::Spawn(executor_, "edge control write watchdog", WriteWatchdog(self));
      // A close asked for during the handshake waits for it: the stream takes no close frame
      // while the handshake reply may still be on its way out.
      if (close_requested_)
        base::Spawn(executor_, "edge control close", CloseWith(self, close_code_));
      reason = co_await ReadLoop();
    }
    ended_ = true;
    out_.Close();
    deadline_.cancel();
    ws_->CloseNow();
    server_.ControlEnded(id_, reason);
  }

  void RequestClose(std::uint16_t code) override {
    asio::post(executor_, [self = shared(), code] {
      if (self->close_requested_ || self->ended_) return;
      self->close_requested_ = true;
      self->close_code_ = code;
      if (self->accepted_)
        base::Spawn(self->executor_, "edge control close", CloseWith(self, code));
    });
  }

  bool SendNow(OutFrame& frame) override {
    // The loop's own thread first: the writer's state belongs to it.
    if (!base::LoopOf(executor_).get_executor().running_in_this_thread()) return false;
    if (!writer_idle_ || ended_ || frame.NotBefore != Clock::time_point{} || out_.Ready()) {
      return false;
    }
    const auto bytes = frame.View();
    // The server side does not mask: the payload is only read.
    const std::span payload(static_cast<std::uint8_t*>(const_cast<void*>(bytes.data())),
                            bytes.size());
    switch (ws_->TrySendNow(payload, frame.Binary)) {
      case net::WsConnection::SendNow::NotNow:
        return false;
      case net::WsConnection::SendNow::FlushDue: {
        OutFrame flush;
        flush.FlushOnly = true;
        // The queue was empty a moment ago, so there is room; when it is closing, the
        // connection is over anyway.
        (void)out_.TryOffer(std::move(flush));
        return true;
      }
      case net::WsConnection::SendNow::Sent:
        return true;
    }
    return false;
  }

  void Drop() override {
    asio::post(executor_, [self = shared()] {
      self->dropped_ = true;
      self->ws_->CloseNow();
    });
  }

 private:
  std::shared_ptr<WsConn> shared() { return std::static_pointer_cast<WsConn>(shared_from_this()); }

  // Coroutines started with co_spawn take their owner as a parameter: it is copied into the
  // frame at once, before the first resumption.
  static asio::awaitable<void> CloseWith(std::shared_ptr<WsConn> self, std::uint16_t code) {
    co_await self->ws_->Close(code);
  }

  // Returns why the connection ended.
  asio::awaitable<std::string> ReadLoop() {
    beast::flat_buffer buffer;
    buffer.reserve(kReadBufferBytes);
    for (;;) {
      // Not reading also means no pongs: Beast answers pings only inside a read.
      while (server_.faults.StopReading.load() && !dropped_ && ws_->IsOpen()) {
        asio::steady_timer pause(executor_, 20ms);
        co_await pause.async_wait(kTuple);
      }
      if (dropped_) co_return "dropped";
      if (const std::size_t burst = server_.faults.ReadBurstBytes.load();
          burst > 0 && burst_read_ >= burst) {
        burst_read_ = 0;
        asio::steady_timer pause(executor_, server_.faults.ReadBurstPause.load());
        co_await pause.async_wait(kTuple);
      }
      buffer.clear();
      bool binary = false;
      const auto ec = co_await ws_->Read(buffer, binary);
      burst_read_ += buffer.size();
      if (ec) {
        if (dropped_) co_return "dropped";
        if (ec == websocket::error::closed) {
          co_return fmt::format("closed with code {}", ws_->PeerCloseCode().value_or(0));
        }
        if (ec == beast::error::timeout) co_return "idle time-out";
        co_return ec.message();
      }
      const auto data = buffer.cdata();
      const std::string_view message(static_cast<const char*>(data.data()), data.size());
      if (binary && protocol::IsBinaryFrame(protocol::AsBytes(message))) {
        // May wait a little for a slow visitor; `buffer` stays untouched meanwhile.
        co_await server_.HandleFrame(*this, message);
      } else {
        server_.HandleIncoming(*this, message);
      }
    }
  }

  // `self` keeps the connection alive for as long as the loop runs. Everything queued leaves in
  // one write: frames are gathered under the cork until the queue runs dry (or the batch is
  // large), then flushed together.
  asio::awaitable<void> WriteLoop([[maybe_unused]] std::shared_ptr<WsConn> self) {
    bool corked = false;
    const auto flush = [&]() -> asio::awaitable<bool> {
      corked = false;
      write_started_ = Clock::now();
      const error_code ec = co_await ws_->Flush();
      write_started_ = {};
      co_return !ec;
    };
    for (;;) {
      auto frame = out_.TryReceive();
      if (!frame) {
        if (corked) {
          const bool flushed = co_await flush();
          if (!flushed) break;
          continue;
        }
        ws_->Trim();
        // While asleep here, frames may go past this task (SendNow).
        writer_idle_ = true;
        frame = co_await out_.Receive();
        writer_idle_ = false;
      }
      if (!frame || ended_) break;
      if (frame->FlushOnly) {
        // What a frame sent past the queue left behind; it goes before anything queued after.
        corked = false;
        const bool flushed = co_await flush();
        if (!flushed) break;
        continue;
      }
      if (frame->NotBefore != Clock::time_point{} && frame->NotBefore > Clock::now()) {
        if (corked) {
          const bool flushed = co_await flush();
          if (!flushed) break;
        }
        asio::steady_timer hold(executor_, frame->NotBefore);
        co_await hold.async_wait(kTuple);
        if (ended_) break;
      }
      if (!corked) {
        ws_->Cork();
        corked = true;
      }
      write_started_ = Clock::now();
      const auto bytes = frame->View();
      const auto ec = co_await ws_->Write(
          {static_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, frame->Binary);
      write_started_ = {};
      if (ec) break;
      if (ws_->Corked() >= kMaxWriteBatchBytes) {
        const bool flushed = co_await flush();
        if (!flushed) break;
      }
    }
    ws_->CloseNow();
  }

  // A peer that stops reading must not pin this connection for ever. One timer for the life of
  // the connection rather than one per frame, which would cost two timer updates per message:
  // a write still under way after the write time-out when the watchdog looks ends it.
  static asio::awaitable<void> WriteWatchdog(std::shared_ptr<WsConn> self) {
    const auto limit = ToClock(self->server_.opts.Timings.WriteTimeout);
    const auto period = std::max<Clock::duration>(limit / 4, 1ms);
    while (!self->ended_) {
      self->deadline_.expires_after(period);
      auto [ec] = co_await self->deadline_.async_wait(kTuple);
      (void)ec;  // cancelled only when the connection ends
      if (self->ended_) break;
      if (self->write_started_ != Clock::time_point{} &&
          Clock::now() - self->write_started_ >= limit) {
        self->ws_->CloseNow();
        break;
      }
    }
  }

  EdgeServer::Impl& server_;
  std::shared_ptr<net::WsStreamConnection> ws_;
  asio::steady_timer deadline_;  // the write watchdog's
  // Touched only on the connection's loop.
  Clock::time_point write_started_{};  // of the write under way; zero when none is
  bool accepted_ = false;              // the handshake is over
  bool close_requested_ = false;
  std::uint16_t close_code_ = 0;  // of the close asked for
  bool dropped_ = false;
  bool ended_ = false;
  bool writer_idle_ = false;    // the writer is waiting for work (SendNow may go past it)
  std::size_t burst_read_ = 0;  // bytes read since the last pause of the burst fault
};

}  // namespace

// ---- listener ----------------------------------------------------------------------------

Status EdgeServer::Impl::Open(const HostPort& listen) {
  if (!opts.TLSCertFile.empty()) {
    error_code ec;
    tls.emplace(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1,
                     ec);
    if (!ec) tls->use_certificate_chain_file(opts.TLSCertFile, ec);
    if (ec) return Failf("TLS certificate {}: {}", base::Quote(opts.TLSCertFile), ec.message());
    tls->use_private_key_file(opts.TLSKeyFile, asio::ssl::context::pem, ec);
    if (ec) return Failf("TLS key {}: {}", base::Quote(opts.TLSKeyFile), ec.message());
  }

  error_code ec;
  tcp::resolver resolver(loops->at(0));
  auto results = resolver.resolve(listen.Host, std::to_string(listen.Port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Failf("listen on {}: {}", opts.Listen, ec ? ec.message() : "no address");
  }
  const tcp::endpoint endpoint = results.begin()->endpoint();
  acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(loops->at(0)));
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) bound = acceptor->local_endpoint(ec);
  if (ec) return Failf("listen on {}: {}", opts.Listen, ec.message());

  const auto& t = opts.Timings;
  VisitorTimings visitor_timings{.QueueWait = ToClock(t.VisitorQueueWait),
                                 .SlotSendWait = ToClock(t.WriteTimeout),
                                 .DrainTimeout = ToClock(t.WriteTimeout)};
  // TCP visitors move to their slot's loop once picked (they are all accepted on their
  // listener's); an HTTP visitor's request goes to a slot on the visitor's own loop if any.
  auto pick = [this](const std::string& client_id, std::uint64_t turn) {
    return PickSlot(client_id, turn);
  };
  auto pick_near = [this](const std::string& client_id, std::uint64_t turn) {
    return PickSlot(client_id, turn, loops->current());
  };
  tcp_tunnels = std::make_unique<TcpTunnels>(*loops, bound.address(), visitor_timings, pick);
  http_exchanges = std::make_unique<HttpExchanges>(ToClock(t.VisitorQueueWait));
  visitor_ctx.reset(
      new HttpVisitorContext{.registry = registry,
                             .exchanges = *http_exchanges,
                             .tcp = *tcp_tunnels,
                             .policy = policy,
                             .pick_slot = pick_near,
                             .timings = {.ReadTimeout = ToClock(t.RequestTimeout),
                                         .WriteTimeout = ToClock(t.WriteTimeout),
                                         .SlotSendWait = ToClock(t.WriteTimeout),
                                         .ResponseTimeout = ToClock(t.HTTPResponseTimeout)},
                             .server_name = kServerName});
  account_api = std::make_unique<AccountApi>(
      *accounts, registry,
      [this](const std::string& tunnel_id) {
        return tcp_tunnels->OpenVisitors(tunnel_id) + http_exchanges->InFlight(tunnel_id);
      },
      custom_domains, domain, tls.has_value(), opts.Accounts);
  if (!opts.MetricsAddr.empty()) {
    metrics = std::make_unique<EdgeMetrics>();
    tcp_tunnels->metrics = metrics.get();
    visitor_ctx->metrics = metrics.get();
    metrics_endpoint = std::make_unique<net::MetricsEndpoint>([this] {
      return metrics->Text({.tunnels = registry.Tunnels(),
                            .slots = registry.Slots(),
                            .openVisitors = tcp_tunnels->OpenVisitors(),
                            .requestsInFlight = http_exchanges->InFlight()});
    });
    auto served = metrics_endpoint->Serve(opts.MetricsAddr, loops.get());
    if (!served) return std::unexpected(std::move(served.error()));
    metrics_bound = std::move(*served);
  }
  return Ok();
}

void EdgeServer::Impl::Launch() {
  {
    std::lock_guard lock(mu);
    accepting = true;
  }
  base::Spawn(acceptor->get_executor(), "edge accept loop", AcceptLoop());
  loops->Run();
  launched = true;
}

asio::awaitable<void> EdgeServer::Impl::AcceptLoop() {
  for (;;) {
    // Connections take turns over the loops. A loop runs on one thread, which keeps each
    // connection's operations in order without a strand.
    asio::any_io_executor strand = loops->next().get_executor();
    auto [ec, socket] = co_await acceptor->async_accept(strand, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
      base::Logf("[EDGE] accept failed: {}", ec.message());
      // Out of descriptors and the like: pause rather than spin.
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    base::Spawn(strand, "edge connection", ServeConnection(std::move(socket)));
  }
  {
    std::lock_guard lock(mu);
    accepting = false;
  }
  cv.notify_all();
}

asio::awaitable<void> EdgeServer::Impl::ServeConnection(tcp::socket socket) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? std::string("unknown peer") : EndpointText(remote);
  // Without a known address no network can be checked: the unspecified address fits no range
  // anybody would allow.
  const asio::ip::address visitor = ec ? asio::ip::address() : remote.address();
  beast::tcp_stream stream(std::move(socket));
  if (!tls) {
    co_await ServeHTTP(net::AnyStream(std::move(stream)), std::move(peer), visitor);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
  beast::get_lowest_layer(secure).expires_after(ToClock(opts.Timings.RequestTimeout));
  auto [hec] = co_await secure.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hec) co_return;  // scanners and plain-HTTP clients; nothing worth a log line
  co_await ServeHTTP(net::AnyStream(std::move(secure)), std::move(peer), visitor);
}

// Reads requests one after another (keep-alive). The head comes first: a visitor's request to a
// tunnel is streamed from there, whatever its size; the edge's own pages read the rest whole.
// Only the control upgrade and a visitor's WebSocket upgrade leave this loop for good.
asio::awaitable<void> EdgeServer::Impl::ServeHTTP(net::AnyStream stream, std::string peer,
                                                  asio::ip::address visitor) {
  const auto request_timeout = ToClock(opts.Timings.RequestTimeout);
  const auto write_timeout = ToClock(opts.Timings.WriteTimeout);
  // Request bodies are read through this buffer; Beast reads no more than it can hold.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(16 * 1024);
    head.body_limit(boost::none);  // each road below sets its own
    stream.Lowest().expires_after(request_timeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, head, kTuple);
    if (hec) break;

    const std::string host = HostOf(head.get()[http::field::host]);
    const auto tunnel = registry.LookupHost(host);
    if (tunnel) {
      const auto outcome =
          co_await ServeTunnelRequest(*visitor_ctx, stream, buffer, head, *tunnel, visitor);
      if (outcome == VisitorOutcome::HandedOver) co_return;
      if (outcome == VisitorOutcome::KeepAlive) continue;
      break;
    }

    const bool public_name = registry.IsPublicName(host);
    const bool account_route = !public_name && AccountApi::Handles(PathOf(head.get().target()));
    // The head was read without a limit, so a declared length is checked here; the parser's
    // limit then catches chunked bodies.
    const auto declared = head.content_length();
    const bool too_large = account_route && declared && *declared > kMaxAccountBodyBytes;
    http::request_parser<http::string_body> parser(std::move(head));
    parser.body_limit(account_route ? kMaxAccountBodyBytes : kMaxMessageBytes);
    error_code ec;
    if (!too_large) {
      auto [rec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      ec = rec;
    }
    if (too_large || (ec == http::error::body_limit && account_route)) {
      // Said once, then the connection ends: the rest of the body is never read.
      http::response<http::string_body> res{http::status::payload_too_large,
                                            parser.get().version()};
      res.set(http::field::server, kServerName);
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"message":"request body too large"})";
      res.keep_alive(false);
      res.prepare_payload();
      stream.Lowest().expires_after(write_timeout);
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      (void)wec;
      break;
    }
    if (ec) break;
    http::request<http::string_body> req = parser.release();

    if (account_route) {
      auto res = account_api->Handle(req, visitor.to_string());
      if (req.method() == http::verb::head) res.body().clear();
      stream.Lowest().expires_after(write_timeout);
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec || !res.keep_alive()) break;
      continue;
    }
    if (!public_name && PathOf(req.target()) == "/ws" && websocket::is_upgrade(req)) {
      stream.Lowest().expires_never();
      co_await ServeControl(std::move(stream), std::move(req), std::move(peer));
      co_return;
    }

    const bool read_only = req.method() == http::verb::get || req.method() == http::verb::head;
    if (!public_name && read_only) {
      if (auto release = ReleaseFilePath(opts.ReleasesDir, req.target())) {
        const bool keep_alive = co_await ServeRelease(stream, *release, req);
        if (!keep_alive) break;
        continue;
      }
    }
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (!public_name && read_only && PathOf(req.target()) == "/version" &&
        !opts.SiteVersion.empty()) {
      // The release site's version reply, so that update checks can run against this edge.
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = nlohmann::json{{"version", opts.SiteVersion}}.dump();
    } else if (public_name) {
      // Clients probe their own public names for this marker to notice a lost tunnel.
      res.set("X-Vantro-Edge", "no-tunnel");
      res.body() = fmt::format("no tunnel is bound to {}\n", host);
    } else {
      res.body() = "404 page not found\n";
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    stream.Lowest().expires_after(write_timeout);
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  co_await stream.Shutdown(request_timeout);
}

asio::awaitable<bool> EdgeServer::Impl::ServeRelease(net::AnyStream& stream,
                                                     const std::string& path,
                                                     const http::request<http::string_body>& req) {
  stream.Lowest().expires_after(ToClock(opts.Timings.WriteTimeout));
  error_code ec;
  http::file_body::value_type file;
  // Only regular files: a directory of that name is not a release.
  std::error_code fec;
  if (std::filesystem::is_regular_file(path, fec)) {
    file.open(path.c_str(), beast::file_mode::scan, ec);
  }
  if (fec || ec || !file.is_open()) {
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    co_return !wec && res.keep_alive();
  }
  const std::uint64_t size = file.size();
  const std::int64_t cut = faults.CutReleaseBinariesAt.load();
  const bool binary = !path.ends_with("/SHA256SUMS") && !path.ends_with("/SHA256SUMS.sig");
  if (cut >= 0 && binary && req.method() == http::verb::get) {
    // The whole length announced, a part of the bytes sent, then the connection ends.
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "application/octet-stream");
    res.content_length(size);
    res.body().resize(std::min<std::uint64_t>(size, static_cast<std::uint64_t>(cut)));
    file.file().read(res.body().data(), res.body().size(), ec);
    http::serializer<false, http::string_body> sr{res};
    auto [wec, wn] = co_await http::async_write(stream, sr, kTuple);
    (void)wec;
    co_return false;
  }
  http::response<http::file_body> res{http::status::ok, req.version()};
  res.set(http::field::server, kServerName);
  res.set(http::field::content_type, "application/octet-stream");
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    res.content_length(size);
    http::response<http::empty_body> head{res.base()};
    auto [wec, wn] = co_await http::async_write(stream, head, kTuple);
    co_return !wec && res.keep_alive();
  }
  res.body() = std::move(file);
  res.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
  co_return !wec && res.keep_alive();
}

asio::awaitable<void> EdgeServer::Impl::ServeControl(net::AnyStream stream,
                                                     http::request<http::string_body> req,
                                                     std::string peer) {
  auto id = ReserveControl();
  if (!id) {
    // A refused upgrade is a failed dial for the client, which is what the cap is for.
    base::Logf("[EDGE] refused control connection from {}: connection cap reached", peer);
    http::response<http::string_body> res{http::status::service_unavailable, req.version()};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "too many connections\n";
    res.keep_alive(false);
    res.prepare_payload();
    stream.Lowest().expires_after(ToClock(opts.Timings.WriteTimeout));
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    (void)ec;
    co_await stream.Shutdown(ToClock(opts.Timings.RequestTimeout));
    co_return;
  }
  auto conn = std::make_shared<WsConn>(*this, *id, net::NewWsStreamConnection(std::move(stream)),
                                       std::move(peer));
  {
    std::lock_guard lock(mu);
    conns[*id] = conn;
  }
  co_await conn->Run(std::move(req));
}

std::optional<std::uint64_t> EdgeServer::Impl::ReserveControl() {
  std::lock_guard lock(mu);
  if (stopping) return std::nullopt;
  const int cap = faults.MaxConnections.load();
  if (cap > 0 && control_live >= cap) return std::nullopt;
  ++control_live;
  return ++next_conn;
}

void EdgeServer::Impl::ControlOpened(ControlConn& conn) {
  registry.ConnectionOpened(conn.id());
  base::Logf("[EDGE] connection {} from {} opened", conn.id(), conn.peer());
}

void EdgeServer::Impl::ControlEnded(std::uint64_t id, const std::string& reason) {
  // The connection's place under the cap is given back first: whoever sees it gone from Slots()
  // may dial again at once.
  {
    std::lock_guard lock(mu);
    conns.erase(id);
    --control_live;
  }
  tcp_tunnels->SlotEnded(id);
  http_exchanges->SlotEnded(id);
  auto released = registry.ConnectionClosed(id);
  for (const auto& t : released) {
    TunnelEnded(t.Info.TunnelID);
    base::Logf("[EDGE] tunnel {} ({}) released: client {} has no connection left", t.Info.TunnelID,
               t.Info.SubDomain, t.Info.ClientID);
  }
  cv.notify_all();
  base::Logf("[EDGE] connection {} ended: {}", id, reason);
}

std::shared_ptr<ControlConn> EdgeServer::Impl::Find(std::uint64_t id) const {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  return it == conns.end() ? nullptr : it->second;
}

// Round robin over the client's authenticated connections, skipping any that is closing.
std::shared_ptr<ControlConn> EdgeServer::Impl::PickSlot(const std::string& client_id,
                                                        std::uint64_t turn,
                                                        const asio::io_context* near) const {
  const auto ids = registry.ClientConnections(client_id);
  std::shared_ptr<ControlConn> elsewhere;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto conn = Find(ids[(turn + i) % ids.size()]);
    if (!conn || conn->Closing()) continue;
    if (!near || &base::LoopOf(conn->executor()) == near) return conn;
    if (!elsewhere) elsewhere = conn;
  }
  return elsewhere;
}

// ---- control messages --------------------------------------------------------------------

asio::awaitable<void> EdgeServer::Impl::HandleFrame(ControlConn& conn, std::string_view frame) {
  const auto type = static_cast<std::uint8_t>(frame[0]);
  ++frames[type];
  if (type == protocol::FrameDataForward || type == protocol::FrameConnectionEvent) {
    co_await tcp_tunnels->HandleFrame(conn.id(), frame);
  } else if (type == protocol::FrameHTTPResponseStart || type == protocol::FrameHTTPResponseChunk) {
    co_await http_exchanges->HandleFrame(conn.id(), frame);
  }
  // Request frames travel only from the edge to clients: dropped.
}

void EdgeServer::Impl::HandleIncoming(ControlConn& conn, std::string_view data) {
  auto msg = protocol::DecodeMessage(data);
  if (!msg) {
    ReplyError(conn, "", "invalid message: " + msg.error().message());
    return;
  }
  const auto type = static_cast<std::int64_t>(msg->Type);
  ++received[type >= 0 && type <= 11 ? type : 12];

  auto decodes = [&](auto& payload) {
    auto status = protocol::UnmarshalData(*msg, payload);
    if (!status) {
      ReplyError(conn, msg->ID,
                 fmt::format("invalid {} payload: {}", protocol::String(msg->Type),
                             status.error().message()));
    }
    return status.has_value();
  };

  switch (msg->Type) {
    case MessageType::AuthRequest:
      HandleAuth(conn, *msg);
      return;
    case MessageType::HealthCheck: {
      // Answered before authentication too: it asks only whether the edge is alive.
      protocol::HealthCheckData ping;
      if (decodes(ping))
        Reply<protocol::HealthCheckData>(conn, MessageType::HealthCheckResponse, msg->ID, nullptr);
      return;
    }
    case MessageType::TunnelCreate:
    case MessageType::TunnelDestroy:
    case MessageType::DataForward:
    case MessageType::ConnectionEvent:
      if (!registry.IsAuthenticated(conn.id())) {
        ReplyError(conn, msg->ID, "not authenticated");
        return;
      }
      break;
    default:
      ReplyError(conn, msg->ID,
                 fmt::format("unexpected message type {} ({})", type, protocol::String(msg->Type)));
      return;
  }

  switch (msg->Type) {
    case MessageType::TunnelCreate:
      HandleCreate(conn, *msg);
      return;
    case MessageType::TunnelDestroy:
      HandleDestroy(conn, *msg);
      return;
    case MessageType::DataForward: {
      protocol::DataForwardData payload;
      decodes(payload);  // clients carry streams in binary frames only: dropped
      return;
    }
    case MessageType::ConnectionEvent: {
      protocol::ConnectionEventData payload;
      decodes(payload);
      return;
    }
    default:
      return;
  }
}

void EdgeServer::Impl::HandleAuth(ControlConn& conn, const protocol::Message& msg) {
  if (faults.NeverAnswerAuth.load()) return;
  protocol::AuthRequestData req;
  if (auto status = protocol::UnmarshalData(msg, req); !status) {
    ReplyError(conn, msg.ID, "invalid AuthRequest payload: " + status.error().message());
    return;
  }
  const std::string masked = MaskToken(req.SessionToken);
  protocol::AuthResponseData reply;
  bool refused = false;
  if (const int fail_from = faults.FailAuthFrom.load(); fail_from > 0) {
    int attempt = 0;
    {
      std::lock_guard lock(mu);
      attempt = ++auth_attempts[req.ClientID];
    }
    if (attempt >= fail_from) {
      refused = true;
      registry.NoteClaim(conn.id(), req.ClientID);
      reply.Message = "authentication refused (injected fault)";
    }
  }
  if (!refused) reply = registry.Authenticate(conn.id(), req);
  if (reply.Success) {
    base::Logf("[EDGE] connection {} authenticated client {} (token {})", conn.id(), req.ClientID,
               masked);
  } else {
    base::Logf("[EDGE] connection {} authentication failed for client {}: {} (token {})", conn.id(),
               req.ClientID, reply.Message, masked);
  }
  Reply(conn, MessageType::AuthResponse, msg.ID, &reply);
}

void EdgeServer::Impl::HandleCreate(ControlConn& conn, const protocol::Message& msg) {
  if (faults.NeverAnswerTunnelCreate.load()) return;
  protocol::TunnelCreateData req;
  if (auto status = protocol::UnmarshalData(msg, req); !status) {
    ReplyError(conn, msg.ID, "invalid TunnelCreate payload: " + status.error().message());
    return;
  }
  auto outcome = registry.CreateTunnel(conn.id(), req);
  OpenTcpListener(outcome);
  // The reply goes first, so that an expiry notice can never overtake it.
  Reply(conn, MessageType::TunnelCreateResponse, msg.ID, &outcome.Reply);
  if (!outcome.Tunnel) {
    base::Logf("[EDGE] connection {}: tunnel refused: {}", conn.id(), outcome.Reply.Message);
    return;
  }
  const auto& t = *outcome.Tunnel;
  base::Logf("[EDGE] tunnel {} created for client {}: {} {} -> {}", t.Info.TunnelID,
             t.Info.ClientID, t.Info.Protocol,
             t.Info.CustomDomain.empty() ? t.Info.SubDomain
                                         : t.Info.SubDomain + ", " + t.Info.CustomDomain,
             t.Info.LocalAddr);
  if (t.Duration.count() > 0) ScheduleExpiry(t.Info.TunnelID, t.Duration);
}

void EdgeServer::Impl::OpenTcpListener(CreateOutcome& outcome) {
  if (!outcome.Tunnel || outcome.Tunnel->Info.Protocol != "tcp") return;
  const std::string id = outcome.Tunnel->Info.TunnelID;
  auto addr = tcp_tunnels->Open(id, outcome.Tunnel->Info.ClientID);
  if (!addr) {
    (void)registry.RemoveTunnel(id);
    outcome.Reply = {};
    outcome.Reply.Message = addr.error().message();
    outcome.Tunnel.reset();
    return;
  }
  // The client's last connection may have closed meanwhile, taking the tunnel with it.
  if (!registry.SetRemoteAddr(id, *addr)) tcp_tunnels->CloseTunnel(id);
  outcome.Reply.RemoteAddr = *addr;
  outcome.Tunnel->Info.RemoteAddr = *addr;
}

void EdgeServer::Impl::TunnelEnded(const std::string& tunnel_id) {
  CancelExpiry(tunnel_id);
  tcp_tunnels->CloseTunnel(tunnel_id);
  http_exchanges->CloseTunnel(tunnel_id);
  policy.ForgetTunnel(tunnel_id);
}

void EdgeServer::Impl::HandleDestroy(ControlConn& conn, const protocol::Message& msg) {
  protocol::TunnelDestroyData req;
  if (auto status = protocol::UnmarshalData(msg, req); !status) {
    ReplyError(conn, msg.ID, "invalid TunnelDestroy payload: " + status.error().message());
    return;
  }
  auto outcome = registry.DestroyTunnel(conn.id(), req.TunnelID);
  if (outcome.Tunnel) {
    TunnelEnded(req.TunnelID);
    base::Logf("[EDGE] tunnel {} destroyed by its client", req.TunnelID);
  }
  Reply(conn, MessageType::TunnelDestroyResponse, msg.ID, &outcome.Reply);
}

template <class T>
void EdgeServer::Impl::Reply(ControlConn& conn, MessageType type, const std::string& id,
                             const T* payload) {
  protocol::Message msg = protocol::NewMessage(type, id);
  if (payload) {
    auto with = protocol::NewMessage(type, id, *payload);
    if (!with) {
      base::Logf("[EDGE] connection {}: cannot encode {}: {}", conn.id(), protocol::String(type),
                 with.error().message());
      return;
    }
    msg = std::move(*with);
  }
  auto frame = OutFrame::FromText(protocol::EncodeMessage(msg), false,
                                  Clock::now() + faults.ReplyDelay.load());
  if (!conn.Enqueue(std::move(frame))) {
    // A thousand unread replies: the client has stopped reading; it cannot be served.
    base::Logf("[EDGE] connection {}: send queue full, dropping the connection", conn.id());
    conn.Drop();
  }
}

void EdgeServer::Impl::ReplyError(ControlConn& conn, const std::string& id, std::string message) {
  protocol::ErrorResponseData err{400, std::move(message), ""};
  Reply(conn, MessageType::ErrorResponse, id, &err);
}

Status EdgeServer::Impl::PushFrame(std::uint64_t conn_id, OutFrame frame) {
  auto conn = Find(conn_id);
  if (!conn) return Failf("no control connection {}", conn_id);
  if (!conn->Enqueue(std::move(frame))) {
    return Failf("connection {}: {}", conn_id, conn->Closing() ? "closing" : "send queue full");
  }
  return Ok();
}

template <class T>
Status EdgeServer::Impl::Push(std::uint64_t conn_id, MessageType type, const T& payload) {
  auto msg = protocol::NewMessage(type, fmt::format("edge_{}", ++push_counter), payload);
  if (!msg) return std::unexpected(std::move(msg).error());
  return PushFrame(conn_id, OutFrame::FromText(protocol::EncodeMessage(*msg)));
}

// ---- expiry ------------------------------------------------------------------------------

void EdgeServer::Impl::ScheduleExpiry(const std::string& tunnel_id, std::chrono::nanoseconds d) {
  auto timer = std::make_shared<asio::steady_timer>(timer_strand, ToClock(d));
  // The registry decides: a tunnel destroyed meanwhile is simply no longer there to expire.
  timer->async_wait([this, timer, tunnel_id](error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(mu);
      auto it = expiry.find(tunnel_id);
      if (it != expiry.end() && it->second == timer) expiry.erase(it);
    }
    (void)ExpireNow(tunnel_id, "");
  });
  std::lock_guard lock(mu);
  if (!stopping) expiry[tunnel_id] = std::move(timer);
}

void EdgeServer::Impl::CancelExpiry(const std::string& tunnel_id) {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mu);
    auto it = expiry.find(tunnel_id);
    if (it == expiry.end()) return;
    timer = std::move(it->second);
    expiry.erase(it);
  }
  asio::post(timer_strand, [timer] { timer->cancel(); });
}

Status EdgeServer::Impl::ExpireNow(const std::string& tunnel_id, const std::string& message) {
  auto removed = registry.RemoveTunnel(tunnel_id);
  if (!removed) return Failf("unknown tunnel {}", base::Quote(tunnel_id));
  TunnelEnded(tunnel_id);
  const std::string text = message.empty() ? ExpiryText(removed->Tunnel.Duration) : message;
  base::Logf("[EDGE] tunnel {} ({}) ended: {}", tunnel_id, removed->Tunnel.Info.SubDomain, text);
  if (!removed->NotifyConnection) return Ok();
  return Push(*removed->NotifyConnection, MessageType::TunnelExpired,
              protocol::TunnelExpiredData{tunnel_id, text});
}

// ---- stop --------------------------------------------------------------------------------

void EdgeServer::Impl::Stop() {
  std::call_once(stop_once, [this] { doStop(); });
}

void EdgeServer::Impl::doStop() {
  if (metrics_endpoint) metrics_endpoint->Close();
  std::vector<std::shared_ptr<ControlConn>> open;
  std::map<std::string, std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(mu);
    stopping = true;
    for (const auto& [id, conn] : conns) open.push_back(conn);
    timers.swap(expiry);
  }
  if (acceptor) {
    asio::post(acceptor->get_executor(), [this] {
      error_code ignored;
      acceptor->close(ignored);
    });
  }
  for (const auto& [id, timer] : timers) asio::post(timer_strand, [timer] { timer->cancel(); });
  timers.clear();
  if (tcp_tunnels) tcp_tunnels->Stop();
  if (http_exchanges) http_exchanges->Stop();
  for (const auto& conn : open) conn->RequestClose(websocket::close_code::going_away);
  open.clear();

  if (launched) {
    std::unique_lock lock(mu);
    const auto idle = [this] { return !accepting && control_live == 0; };
    if (!cv.wait_for(lock, opts.Timings.StopGrace, idle)) {
      // Close handshakes that did not finish in time: drop what is left.
      for (const auto& [id, conn] : conns) open.push_back(conn);
      lock.unlock();
      for (const auto& conn : open) conn->Drop();
      open.clear();  // no connection may outlive the io_context below
      lock.lock();
      cv.wait_for(lock, std::chrono::milliseconds(500), idle);
    }
  }
  loops->Stop();
  {
    std::lock_guard lock(mu);
    conns.clear();
  }
  if (tcp_tunnels) tcp_tunnels->Release();
  if (http_exchanges) http_exchanges->Release();
  acceptor.reset();
  timer_strand = {};  // a strand must not outlive its io_context
  // Destroys whatever coroutines are still suspended, while everything they refer to lives.
  loops.reset();
}

// ---- public face -------------------------------------------------------------------------

EdgeServer::EdgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EdgeServer::~EdgeServer() {
  Stop();
}

Result<std::unique_ptr<EdgeServer>> EdgeServer::Start(EdgeOptions options) {
  auto domain = NormalizeHostName(options.Domain);
  if (!domain) return Failf("invalid domain {}", base::Quote(options.Domain));
  std::vector<std::string> customs;
  for (const auto& d : options.CustomDomains) {
    auto name = NormalizeHostName(d);
    if (!name) return Failf("invalid custom domain {}", base::Quote(d));
    customs.push_back(std::move(*name));
  }
  if (options.TLSCertFile.empty() != options.TLSKeyFile.empty()) {
    return Fail("TLS needs both a certificate file and a key file");
  }
  for (const auto& grant : options.Tokens) {
    if (grant.Token.empty()) return Fail("a token must not be empty");
  }
  auto listen = ParseListenAddress(options.Listen);
  if (!listen) return std::unexpected(std::move(listen).error());

  auto store =
      AccountStore::Open(options.Accounts.DataDir,
                         PlanLimits{.MaxSubdomains = options.Accounts.MaxSubdomains}, *domain);
  if (!store) return std::unexpected(std::move(store).error());
  for (const auto& grant : options.Tokens) {
    if (auto seeded = (*store)->SeedToken(grant); !seeded) {
      return Wrap("account store", std::move(seeded).error());
    }
  }
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*domain), std::move(customs),
                                     std::move(*store));
  if (auto status = impl->Open(*listen); !status) return std::unexpected(std::move(status).error());
  impl->Launch();
  return std::unique_ptr<EdgeServer>(new EdgeServer(std::move(impl)));
}

std::uint16_t EdgeServer::Port() const {
  return impl_->bound.port();
}

std::string EdgeServer::ListenAddress() const {
  return EndpointText(impl_->bound);
}

std::string EdgeServer::ServerURL() const {
  return (impl_->tls ? "https://" : "http://") + ListenAddress();
}

const std::string& EdgeServer::Domain() const {
  return impl_->domain;
}

Faults& EdgeServer::faults() {
  return impl_->faults;
}

std::string EdgeServer::MetricsAddress() const {
  return impl_->metrics_bound;
}

std::vector<SlotInfo> EdgeServer::Slots() const {
  return impl_->registry.Slots();
}

std::vector<TunnelInfo> EdgeServer::Tunnels() const {
  return impl_->registry.Tunnels();
}

std::uint64_t EdgeServer::ReceivedCount(protocol::MessageType type) const {
  const auto t = static_cast<std::int64_t>(type);
  return impl_->received[t >= 0 && t <= 11 ? t : 12].load();
}

std::uint64_t EdgeServer::ReceivedFrames(std::uint8_t frame_type) const {
  return frame_type < impl_->frames.size() ? impl_->frames[frame_type].load() : 0;
}

std::uint64_t EdgeServer::ReceivedEvents(std::uint8_t event_code) const {
  return impl_->tcp_tunnels->ReceivedEvents(event_code);
}

std::size_t EdgeServer::OpenVisitorConnections() const {
  return impl_->tcp_tunnels->OpenVisitors();
}

std::size_t EdgeServer::HTTPRequestsInFlight() const {
  return impl_->http_exchanges->InFlight();
}

Status EdgeServer::CloseSlot(std::uint64_t connection_id, std::uint16_t code) {
  auto conn = impl_->Find(connection_id);
  if (!conn) return Failf("no control connection {}", connection_id);
  conn->RequestClose(code);
  return Ok();
}

Status EdgeServer::DropSlot(std::uint64_t connection_id) {
  auto conn = impl_->Find(connection_id);
  if (!conn) return Failf("no control connection {}", connection_id);
  conn->Drop();
  return Ok();
}

Status EdgeServer::ExpireTunnel(const std::string& tunnel_id, const std::string& message) {
  return impl_->ExpireNow(tunnel_id, message);
}

Status EdgeServer::SendTunnelExpired(std::uint64_t connection_id, const std::string& tunnel_id,
                                     const std::string& message) {
  return impl_->Push(connection_id, MessageType::TunnelExpired,
                     protocol::TunnelExpiredData{tunnel_id, message});
}

Status EdgeServer::SendErrorResponse(std::uint64_t connection_id, std::int64_t code,
                                     const std::string& message) {
  return impl_->Push(connection_id, MessageType::ErrorResponse,
                     protocol::ErrorResponseData{code, message, ""});
}

Status EdgeServer::SendRaw(std::uint64_t connection_id, std::string bytes, bool binary) {
  return impl_->PushFrame(connection_id, OutFrame::FromText(std::move(bytes), binary));
}

void EdgeServer::Stop() {
  impl_->Stop();
}

}  // namespace vantro::edge
