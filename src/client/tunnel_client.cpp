// The client record, connecting, authentication and the read and write tasks of a slot.
#include "client/tunnel_client.hpp"

#include <atomic>
#include <chrono>
#include <iterator>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/context_async.hpp"
#include "base/duration.hpp"
#include "base/logger.hpp"
#include "base/spawn.hpp"
#include "client/client_async.hpp"
#include "client/client_metrics.hpp"
#include "client/edge_url.hpp"
#include "client/frame_cache.hpp"
#include "client/health_monitor.hpp"
#include "client/http_proxy.hpp"
#include "client/identifiers.hpp"
#include "client/local_conn.hpp"
#include "client/tcp_forwarder.hpp"
#include "protocol/binary_frames.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kDialAttempts = 5;
// A batch of gathered frames is flushed at this size even while more are queued, so one write
// never holds up the slot's other work for long.
constexpr std::size_t kMaxWriteBatchBytes = 256 * 1024;
// What the client tells the edge about itself in every authentication.
constexpr const char* kAuthVersion = "1.0.0";
constexpr std::int64_t kProtocolVersion = 2;

// Close codes after which a lost slot is not worth a log line: the edge going away, or a
// connection that simply broke.
constexpr std::uint16_t kCloseGoingAway = 1001;
constexpr std::uint16_t kCloseAbnormal = 1006;

// The text of a close frame received from the edge, in the usual WebSocket wording, with the
// reason the edge gave.
std::string CloseErrorText(std::uint16_t code, std::string_view reason) {
  if (code == 0) code = 1005;  // a close frame without a status code
  std::string_view name;
  switch (code) {
    case 1000:
      name = "normal";
      break;
    case 1001:
      name = "going away";
      break;
    case 1002:
      name = "protocol error";
      break;
    case 1003:
      name = "unsupported data";
      break;
    case 1005:
      name = "no status";
      break;
    case 1006:
      name = "abnormal closure";
      break;
    case 1007:
      name = "invalid payload data";
      break;
    case 1008:
      name = "policy violation";
      break;
    case 1009:
      name = "message too big";
      break;
    case 1010:
      name = "mandatory extension missing";
      break;
    case 1011:
      name = "internal server error";
      break;
    case 1015:
      name = "TLS handshake error";
      break;
    default:
      break;
  }
  std::string text = name.empty() ? fmt::format("websocket: close {}", code)
                                  : fmt::format("websocket: close {} ({})", code, name);
  if (!reason.empty()) fmt::format_to(std::back_inserter(text), ": {}", reason);
  return text;
}

wsSlot::Frame ToFrame(const std::string& text) {
  return wsSlot::Frame(text.begin(), text.end());
}

}  // namespace

// --- the record ---

void TunnelClient::SetupCounter::Add() {
  std::lock_guard lock(mu);
  ++count;
}

void TunnelClient::SetupCounter::Done() {
  std::lock_guard lock(mu);
  if (--count == 0) cv.notify_all();
}

void TunnelClient::SetupCounter::WaitZero() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return count == 0; });
}

TunnelClient::TunnelClient(PrivateTag, ClientConfig client_config, Timings client_timings)
    : config(std::move(client_config)),
      timings_(client_timings),
      clientID(generateClientID()),
      authResult(std::make_unique<base::BoundedChannel<bool>>(base::IoContext().get_executor(), 1)),
      tunnelResult(std::make_unique<base::BoundedChannel<protocol::TunnelCreateResponseData>>(
          base::IoContext().get_executor(), 1)),
      ctx(base::Context::WithCancel(nullptr)),
      done(base::Context::WithCancel(nullptr)),
      health_(std::make_unique<HealthMonitor>(life_, ctx, timings_, callbacks_, OnLocalDown,
                                              OnLocalUp, static_cast<SessionControl&>(*this))),
      forwarder_(std::make_unique<TcpForwarder>(
          life_, ctx, timings_, Metrics, static_cast<StreamCarrier&>(*this),
          static_cast<SessionControl&>(*this), static_cast<const TunnelDirectory&>(*this), *health_,
          static_cast<UpgradeDialer&>(*this))),
      proxy_(std::make_unique<HttpProxy>(life_, ctx, timings_,
                                         HttpProxySettings{.metrics = Metrics,
                                                           .recorder = Inspector,
                                                           .recorderTunnel = InspectorTunnelName,
                                                           .caFile = rawHTTPTLSConfig.CAFile,
                                                           .hostRewrite = httpHostRewrite},
                                         static_cast<StreamCarrier&>(*this),
                                         static_cast<const TunnelDirectory&>(*this), *health_)),
      setupWG(std::make_shared<SetupCounter>()),
      async_(std::make_unique<Async>()) {
  async_->dialSlot = [t = timings_](std::shared_ptr<base::Context> dial_ctx,
                                    net::DialerSettings settings, std::string url) {
    return Async::dialOnceContext(t, std::move(dial_ctx), std::move(settings), std::move(url));
  };
}

TunnelClient::~TunnelClient() {
  // Every task holds the client weakly; cancelling ends them and closes the slots.
  ctx->Cancel();
  forwarder_->closeAll();
}

std::shared_ptr<TunnelClient> NewTunnelClient(const ClientConfig& config, Timings timings) {
  auto client = std::make_shared<TunnelClient>(TunnelClient::PrivateTag{}, config, timings);
  client->life_.bind(client);
  return client;
}

// --- local service health ---

bool TunnelClient::markLocalDown(const std::string& key) {
  return health_->markDown(key);
}

bool TunnelClient::markLocalUp(const std::string& key) {
  return health_->markUp(key);
}

void TunnelClient::MonitorLocalPort(const std::string& address) {
  health_->monitorPort(address);
}

void TunnelClient::SelfHeal(std::vector<std::string> urls) {
  health_->selfHeal(std::move(urls));
}

// --- connecting ---

Status TunnelClient::Connect() {
  return ConnectContext(base::Context::Background());
}

Status TunnelClient::ConnectContext(std::shared_ptr<base::Context> caller) {
  if (!caller) caller = base::Context::Background();
  if (Metrics) metrics_reconnect_ = Metrics->beginSession();

  // The caller's cancellation cancels the client, which ends every wait of the connect.
  std::atomic<bool> watcher_finished{false};
  base::Context::Subscription watcher = caller->OnCancel([client_ctx = ctx, &watcher_finished] {
    client_ctx->Cancel();
    watcher_finished.store(true, std::memory_order_release);
    watcher_finished.notify_all();
  });

  Status result = RunOnIoRuntime(Async::connect(shared_from_this()));

  // A watcher that has started must finish before its captures go away. (A context that can
  // never be cancelled hands out no registration at all.)
  if (!watcher.Unsubscribe() && caller->Cancelled()) {
    watcher_finished.wait(false, std::memory_order_acquire);
  }

  if (!result) return result;
  if (caller->Cancelled()) {
    ctx->Cancel();
    return std::unexpected(base::Context::CanceledError());
  }
  if (ctx->Cancelled()) return std::unexpected(base::Context::CanceledError());
  return Ok();
}

asio::awaitable<Status> TunnelClient::Async::connect(std::shared_ptr<TunnelClient> self) {
  TunnelClient& c = *self;
  auto url = EdgeWebSocketURL(c.config.ServerURL);
  if (!url) co_return std::unexpected(url.error());

  net::DialerSettings settings;
  settings.HandshakeTimeout = c.config.ConnectionTimeout;

  const std::int64_t pool_size = resolvePoolSize(c.config.PoolSize);
  {
    std::unique_lock lock(c.mutex);
    c.slots.clear();
    c.slots.reserve(static_cast<std::size_t>(pool_size));
  }

  auto conn = co_await dial(self, c.ctx, settings, *url);
  if (!conn) co_return Wrap("failed to connect", conn.error());

  auto slot = c.attachSlot(std::move(*conn));
  if (!slot) co_return Fail("connection cancelled", ErrorKind::Cancelled);

  // (Awaited as a statement of its own: g++ 12 miscompiles co_await inside conditions.)
  const Status auth = co_await authenticateSlot(self, slot, true);
  if (!auth) {
    slot->conn->CloseNow();
    co_return Wrap("authentication failed", auth.error());
  }

  for (std::int64_t i = 1; i < pool_size; ++i) {
    c.startExtraSlot(settings, *url, static_cast<int>(i));
  }
  co_return Ok();
}

asio::awaitable<TunnelClient::Async::DialResult> TunnelClient::Async::dial(
    std::shared_ptr<TunnelClient> self, std::shared_ptr<base::Context> ctx,
    net::DialerSettings settings, std::string url) {
  if (self->async_->dialSlot) {
    co_return co_await self->async_->dialSlot(std::move(ctx), std::move(settings), std::move(url));
  }
  co_return co_await dialOnceContext(self->timings_, std::move(ctx), std::move(settings),
                                     std::move(url));
}

asio::awaitable<TunnelClient::Async::DialResult> TunnelClient::Async::dialOnceContext(
    Timings timings, std::shared_ptr<base::Context> ctx, net::DialerSettings settings,
    std::string url) {
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 1;; ++attempt) {
    auto conn = co_await net::DialWebSocket(base::NextIoLoop().get_executor(), url, settings, ctx);
    if (conn) co_return conn;
    if (ctx->Cancelled()) co_return std::unexpected(base::Context::CanceledError());
    if (attempt == kDialAttempts) {
      co_return Wrap(fmt::format("after {} attempts", kDialAttempts), conn.error());
    }
    const auto delay = attempt * timings.DialRetryStep;
    base::Logf("Connection attempt {} failed: {} (retrying in {})", attempt, conn.error(),
               base::FormatDuration(delay));
    asio::steady_timer timer(executor, delay);
    (void)co_await (timer.async_wait(kUseTuple) || base::AsyncWaitCancelled(ctx));
    if (ctx->Cancelled()) co_return std::unexpected(base::Context::CanceledError());
  }
}

TunnelClient::SlotPtr TunnelClient::attachSlot(std::shared_ptr<net::WsConnection> conn) {
  SlotPtr slot;
  {
    std::unique_lock lock(mutex);
    if (!shuttingDown.load(std::memory_order_acquire) && !ctx->Cancelled()) {
      slot = std::make_shared<wsSlot>(static_cast<int>(slots.size()), conn, conn->executor());
      slot->markPong();
      if (Metrics) {
        slot->upLease = std::make_unique<SlotUpLease>(Metrics);
        if (metrics_reconnect_) Metrics->slotReconnect();
      }
      slots.push_back(slot);
    }
  }
  if (!slot) {
    conn->CloseNow();
    return nullptr;
  }
  slot->cancelSubscription = ctx->OnCancel([weak = std::weak_ptr<wsSlot>(slot)] {
    if (auto s = weak.lock()) s->shutdown();
  });
  readPumpFor(slot);
  writePumpFor(slot);
  pingPumpFor(slot);
  watchdogFor(slot);
  return slot;
}

// --- authentication ---

asio::awaitable<Status> TunnelClient::Async::authenticateSlot(std::shared_ptr<TunnelClient> self,
                                                              std::shared_ptr<wsSlot> slot,
                                                              bool wait) {
  TunnelClient& c = *self;
  if (c.config.SessionToken.empty()) co_return Fail("not logged in — run 'vantro login' first");

  protocol::AuthRequestData request{
      .SessionToken = c.config.SessionToken,
      .ClientID = c.clientID,
      .Version = kAuthVersion,
      .ProtocolVersion = kProtocolVersion,
  };
  auto message =
      protocol::NewMessage(protocol::MessageType::AuthRequest, generateRequestID(), request);
  if (!message) co_return Wrap("failed to create auth message", message.error());

  wsSlot::Frame frame = ToFrame(protocol::EncodeMessage(*message));
  const bool queued = co_await slot->queueTextFor(std::move(frame), c.timings_.AuthSendWait);
  if (!queued) {
    // Cancelling the client closes the slot's queues, which ends the wait early.
    if (c.ctx->Cancelled()) co_return Fail("cancelled", ErrorKind::Cancelled);
    co_return Fail("send buffer full");
  }
  if (!wait) co_return Ok();

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, c.timings_.AuthVerdictWait);
  // A connection that ends meanwhile will never carry the verdict: no point waiting it out.
  auto race = c.authResult->Receive() || timer.async_wait(kUseTuple) ||
              base::AsyncWaitCancelled(c.ctx) || base::AsyncWaitCancelled(slot->readEnded);
  auto outcome = co_await std::move(race);
  switch (outcome.index()) {
    case 0: {
      const auto& verdict = std::get<0>(outcome);
      if (!verdict) co_return Fail("cancelled", ErrorKind::Cancelled);
      if (*verdict) co_return Ok();
      co_return Fail("login failed — please try logging in again");
    }
    case 1:
      co_return Fail("connection timed out", ErrorKind::Timeout);
    case 3:
      // Cancelling the client closes its slots too; that is the cancellation's doing.
      if (!c.ctx->Cancelled()) co_return Fail("connection closed", ErrorKind::Closed);
      [[fallthrough]];
    default:
      co_return Fail("cancelled", ErrorKind::Cancelled);
  }
}

void TunnelClient::handleAuthResponse(const protocol::Message& message) {
  protocol::AuthResponseData reply;
  if (!protocol::UnmarshalData(message, reply)) return;
  if (!reply.Success) {
    if (Metrics) Metrics->authFailure();
    authenticated.store(false, std::memory_order_release);
    authResult->TryOffer(false);
    return;
  }
  // Only the first success describes the session; the extra slots' replies only count.
  if (authedSlots.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  {
    std::unique_lock lock(mutex);
    sessionID = reply.SessionID;
  }
  vpn_access_.store(reply.VPNAccess, std::memory_order_release);
  max_tunnels_.store(reply.MaxTunnels, std::memory_order_release);
  authenticated.store(true, std::memory_order_release);
  authResult->TryOffer(true);
}

Status TunnelClient::sendMessage(const protocol::Message& message) {
  wsSlot::Frame frame = ToFrame(protocol::EncodeMessage(message));
  SlotPtr first;
  {
    std::shared_lock lock(mutex);
    if (!slots.empty()) first = slots.front();
  }
  if (!first) return Fail("no active slots");
  if (first->queueText(std::move(frame))) return Ok();
  if (ctx->Cancelled()) return Fail("disconnected", ErrorKind::Closed);
  return Fail("send buffer full");
}

// --- read and write tasks ---

void TunnelClient::readPumpFor(const SlotPtr& slot) {
  base::Spawn(slot->executor, "slot reader",
              Async::readPump(weak_from_this(), slot, ctx, timings_));
}

void TunnelClient::writePumpFor(const SlotPtr& slot) {
  base::Spawn(slot->executor, "slot writer", Async::writePump(slot, ctx, timings_));
}

asio::awaitable<void> TunnelClient::Async::readPump(std::weak_ptr<TunnelClient> client,
                                                    std::shared_ptr<wsSlot> slot,
                                                    std::shared_ptr<base::Context> ctx,
                                                    Timings timings) {
  net::WsConnection& conn = *slot->conn;
  conn.SetReadMessageMax(kMaxIncomingMessage);
  slot->extendReadDeadline(timings.ReadDeadline);
  // Weak: the connection must not keep its own slot alive.
  conn.SetPongHandler([weak = std::weak_ptr<wsSlot>(slot), after = timings.ReadDeadline] {
    if (auto s = weak.lock()) {
      s->markPong();
      s->extendReadDeadline(after);
    }
  });

  (void)co_await (readLoop(client, slot, ctx, timings) || deadlineLoop(slot));

  conn.CloseNow();
  slot->readEnded->Cancel();
  if (auto c = client.lock()) c->handleSlotFailure(slot);
}

// Ends when the read loop does, or closes the connection once the read deadline or the
// deadline of the write in progress has passed. The deadlines move without touching the timer
// (they only move later), except that a write whose deadline falls before the timer's wake-up
// cancels the timer to have it recomputed.
asio::awaitable<void> TunnelClient::Async::deadlineLoop(std::shared_ptr<wsSlot> slot) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    const std::int64_t now = SteadyNowNanos();
    const std::int64_t read_deadline = slot->readDeadline.load(std::memory_order_relaxed);
    const std::int64_t write_deadline = slot->writeDeadline;
    if (read_deadline <= now || (write_deadline != 0 && write_deadline <= now)) {
      slot->conn->CloseNow();
      co_return;
    }
    const std::int64_t next =
        (write_deadline != 0 && write_deadline < read_deadline) ? write_deadline : read_deadline;
    slot->deadlineWakeAt = next;
    slot->deadlineTimer.expires_at(wsSlot::Clock::time_point(std::chrono::nanoseconds(next)));
    (void)co_await slot->deadlineTimer.async_wait(kUseTuple);
    slot->deadlineWakeAt = 0;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<void> TunnelClient::Async::readLoop(std::weak_ptr<TunnelClient> weak_client,
                                                    std::shared_ptr<wsSlot> slot,
                                                    std::shared_ptr<base::Context> ctx,
                                                    Timings timings) {
  co_await asio::this_coro::throw_if_cancelled(false);
  net::WsConnection& conn = *slot->conn;
  boost::beast::flat_buffer buffer;
  ReaderStall stall(timings.ReaderStallBudget);
  for (;;) {
    if (ctx->Cancelled()) co_return;
    buffer.clear();
    bool binary = false;
    const boost::system::error_code ec = co_await conn.Read(buffer, binary);
    slot->extendReadDeadline(timings.ReadDeadline);
    if (ec) {
      if (auto code = conn.PeerCloseCode();
          code && *code != kCloseGoingAway && *code != kCloseAbnormal) {
        base::Logf("Connection lost (slot {}): {}", slot->id,
                   CloseErrorText(*code, conn.PeerCloseReason()));
      }
      co_return;
    }
    auto client = weak_client.lock();
    if (!client) co_return;
    const auto data = buffer.cdata();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                              data.size());
    co_await dispatchIncoming(std::move(client), slot, bytes, binary, stall);
  }
}

asio::awaitable<void> TunnelClient::Async::writePump(std::shared_ptr<wsSlot> slot,
                                                     std::shared_ptr<base::Context> ctx,
                                                     Timings timings) {
  net::WsConnection& conn = *slot->conn;
  // Everything queued leaves in one write: frames are gathered under the cork until the queues
  // run dry (or a batch grows large), then flushed together.
  // Text frames count as pending until they have left in a flush, not when they enter the
  // cork: the client's last words (TunnelDestroy) must be on the wire before it closes.
  int unflushed_text = 0;
  const auto flush = [&]() -> asio::awaitable<boost::system::error_code> {
    slot->writeDeadline = SteadyNowNanos() + timings.WriteDeadline.count();
    if (slot->deadlineWakeAt > slot->writeDeadline) slot->deadlineTimer.cancel();
    const boost::system::error_code ec = co_await conn.Flush();
    slot->writeDeadline = 0;
    slot->textPending.fetch_sub(std::exchange(unflushed_text, 0), std::memory_order_acq_rel);
    co_return ec;
  };
  // The two queues take turns being looked at first, so neither has priority.
  bool text_first = true;
  bool corked = false;
  boost::system::error_code ec;
  while (!ec) {
    if (ctx->Cancelled()) break;
    std::optional<wsSlot::Frame> frame;
    bool binary = false;
    auto& first = text_first ? slot->send : slot->sendBinary;
    auto& second = text_first ? slot->sendBinary : slot->send;
    if ((frame = first.TryReceive())) {
      binary = !text_first;
    } else if ((frame = second.TryReceive())) {
      binary = text_first;
    }
    text_first = !text_first;
    if (!frame) {
      // Also what a frame sent past the queue left behind.
      if (corked || conn.Corked() > 0) {
        corked = false;
        ec = co_await flush();
        continue;
      }
      // Producers ring after queueing; a closed bell means the client is ending. While asleep
      // here, frames may go past this task (sendBinaryNow).
      conn.Trim();
      slot->writerIdle = true;
      const std::optional<bool> rung = co_await slot->wake.Receive();
      slot->writerIdle = false;
      if (!rung) break;
      continue;
    }

    if (!corked) {
      conn.Cork();
      corked = true;
    }
    ec = co_await conn.Write(*frame, binary);
    if (!binary) ++unflushed_text;
    if (binary) frame_cache::Give(std::move(*frame));
    if (!ec && conn.Corked() >= kMaxWriteBatchBytes) {
      corked = false;
      ec = co_await flush();
    }
  }
  conn.CloseNow();
}

}  // namespace vantro::client
