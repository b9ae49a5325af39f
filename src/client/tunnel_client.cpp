// The client record, connecting, authentication and the end.
#include "client/tunnel_client.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context_async.hpp"
#include "client/client_async.hpp"
#include "client/client_metrics.hpp"
#include "client/edge_url.hpp"
#include "client/health_monitor.hpp"
#include "client/http_proxy.hpp"
#include "client/identifiers.hpp"
#include "client/local_conn.hpp"
#include "client/slot_pool.hpp"
#include "client/tcp_forwarder.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// A tuple-returning completion token, so that the verdict timer in the authentication race reports
// its error code as a value rather than throwing one.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// What the client tells the edge about itself in every authentication.
constexpr const char* kAuthVersion = "1.0.0";
// Sent together with kAuthVersion in each authentication request, on every slot.
constexpr std::int64_t kProtocolVersion = 2;

// Copies the encoded message's characters into a slot frame; authentication requests and the
// control messages of sendMessage both go out as text frames built this way.
wsSlot::Frame ToFrame(const std::string& text) {
  return wsSlot::Frame(text.begin(), text.end());
}

}  // namespace

// --- the record ---

TunnelClient::TunnelClient(PrivateTag, ClientConfig client_config, Timings client_timings)
    : config(std::move(client_config)),
      timings_(client_timings),
      clientID(generateClientID()),
      authResult(std::make_unique<base::BoundedChannel<bool>>(base::IoContext().get_executor(), 1)),
      tunnelResult(std::make_unique<base::BoundedChannel<protocol::TunnelCreateResponseData>>(
          base::IoContext().get_executor(), 1)),
      ctx(base::Context::WithCancel(nullptr)),
      done(base::Context::WithCancel(nullptr)),
      pool_(std::make_unique<SlotPool>(
          life_, ctx, config, timings_, Metrics,
          SlotPoolHooks{
              .authenticate =
                  [this](std::shared_ptr<wsSlot> slot, bool wait) {
                    // The hooks capture a raw this, but the coroutine holds the client through
                    // shared_from_this for as long as it runs; this needs the client to be owned
                    // by a shared_ptr, as NewTunnelClient ensures.
                    return Async::authenticateSlot(shared_from_this(), std::move(slot), wait);
                  },
              .dispatch =
                  [this](std::shared_ptr<wsSlot> slot, std::span<const std::uint8_t> bytes,
                         bool binary, ReaderStall& stall) {
                    // `bytes` is a span into the slot's frame buffer, passed on without a copy, so
                    // it must not outlive the dispatch.
                    return Async::dispatchIncoming(shared_from_this(), std::move(slot), bytes,
                                                   binary, stall);
                  },
              .streamLost = [this](const std::string& key) { forwarder_->disconnected(key); },
              .emptied = [this] { notifyDisconnect(); },
              .authenticated = [this] { return isAuthenticated(); },
          })),
      health_(std::make_unique<HealthMonitor>(life_, ctx, timings_, callbacks_, OnLocalDown,
                                              OnLocalUp, static_cast<SessionControl&>(*this))),
      forwarder_(std::make_unique<TcpForwarder>(life_, ctx, timings_, Metrics, *pool_,
                                                static_cast<SessionControl&>(*this),
                                                static_cast<const TunnelDirectory&>(*this),
                                                *health_, static_cast<UpgradeDialer&>(*this))),
      proxy_(std::make_unique<HttpProxy>(life_, ctx, timings_,
                                         HttpProxySettings{.metrics = Metrics,
                                                           .recorder = Inspector,
                                                           .recorderTunnel = InspectorTunnelName,
                                                           .caFile = rawHTTPTLSConfig.CAFile,
                                                           .hostRewrite = httpHostRewrite},
                                         *pool_, static_cast<const TunnelDirectory&>(*this),
                                         *health_)) {}

// The cancel comes first: the tasks hold the client weakly and end on it. Only then are the
// forwarded connections closed.
TunnelClient::~TunnelClient() {
  // Every task holds the client weakly; cancelling ends them and closes the slots.
  ctx->Cancel();
  // Swaps the connection table out under its lock, then closes each connection outside it.
  forwarder_->closeAll();
}

std::shared_ptr<TunnelClient> NewTunnelClient(const ClientConfig& config, Timings timings) {
  // PrivateTag keeps construction to this function, so life_ is always bound before any task can
  // call keep or watch on it.
  auto client = std::make_shared<TunnelClient>(TunnelClient::PrivateTag{}, config, timings);
  client->life_.bind(client);
  return client;
}

// --- local service health ---

bool TunnelClient::markLocalDown(const std::string& key) {
  // These methods forward to the health monitor, which keeps the state for each local service key.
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
  // A background context is never cancelled, so its watcher never fires.
  return ConnectContext(base::Context::Background());
}

Status TunnelClient::ConnectContext(std::shared_ptr<base::Context> caller) {
  // A null caller is treated like Connect, with no cancellation from outside.
  if (!caller) caller = base::Context::Background();

  // The caller's cancellation cancels the client, which ends every wait of the connect.
  std::atomic<bool> watcher_finished{false};
  // The callback captures a local atomic by reference; the wait below keeps it alive until a
  // started callback has finished.
  base::Context::Subscription watcher = caller->OnCancel([client_ctx = ctx, &watcher_finished] {
    client_ctx->Cancel();
    watcher_finished.store(true, std::memory_order_release);
    watcher_finished.notify_all();
  });

  // Returns only once the connect coroutine has finished on the I/O runtime.
  Status result = RunOnIoRuntime(Async::connect(shared_from_this()));

  // A watcher that has started must finish before its captures go away. (A context that can
  // never be cancelled hands out no registration at all.)
  if (!watcher.Unsubscribe() && caller->Cancelled()) {
    watcher_finished.wait(false, std::memory_order_acquire);
  }

  // A failed connect returns its own error, even when the caller was cancelled meanwhile.
  if (!result) return result;
  // A connect that succeeded just as the caller was cancelled still cancels the client, so no
  // half-open session outlives the call.
  if (caller->Cancelled()) {
    ctx->Cancel();
    return std::unexpected(base::Context::CanceledError());
  }
  // The client's own context can also be cancelled during the connect, for example by Disconnect.
  if (ctx->Cancelled()) return std::unexpected(base::Context::CanceledError());
  return Ok();
}

asio::awaitable<Status> TunnelClient::Async::connect(std::shared_ptr<TunnelClient> self) {
  auto url = EdgeWebSocketURL(self->config.ServerURL);
  if (!url) co_return std::unexpected(url.error());
  net::DialerSettings settings;
  // Only the handshake timeout comes from the config; every other dialer setting keeps its
  // default.
  settings.HandshakeTimeout = self->config.ConnectionTimeout;
  co_return co_await self->pool_->open(std::move(*url), std::move(settings));
}

// --- authentication ---

asio::awaitable<Status> TunnelClient::Async::authenticateSlot(std::shared_ptr<TunnelClient> self,
                                                              std::shared_ptr<wsSlot> slot,
                                                              bool wait) {
  TunnelClient& c = *self;
  // Fails before anything is queued on the slot.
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
  // Waits up to AuthSendWait for room in the slot's text queue.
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
      // A receive that yields no value counts as cancellation, not as a refused login.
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
    // Index 2, the client's cancellation, ends up here too.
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
    // Offered without waiting; a verdict of false does not touch authedSlots.
    authResult->TryOffer(false);
    return;
  }
  // Only the first success describes the session; the extra slots' replies only count.
  if (authedSlots.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  {
    // sessionID sits under mutex, while the other session fields are atomics.
    std::unique_lock lock(mutex);
    sessionID = reply.SessionID;
  }
  vpn_access_.store(reply.VPNAccess, std::memory_order_release);
  max_tunnels_.store(reply.MaxTunnels, std::memory_order_release);
  // Stored last, with release, so a reader that acquires true also sees the session fields above
  // it.
  authenticated.store(true, std::memory_order_release);
  authResult->TryOffer(true);
}

Status TunnelClient::sendMessage(const protocol::Message& message) {
  wsSlot::Frame frame = ToFrame(protocol::EncodeMessage(message));
  // Control messages travel only on the first slot, the one that joined earliest.
  const SlotPtr first = pool_->first();
  if (!first) return Fail("no active slots");
  if (first->queueText(std::move(frame))) return Ok();
  // After cancellation the slot queues are closed, so a refusal then means the session has ended
  // rather than a full queue.
  if (ctx->Cancelled()) return Fail("disconnected", ErrorKind::Closed);
  return Fail("send buffer full");
}

// --- losing the session, and the end ---

void TunnelClient::notifyDisconnect() {
  // During Disconnect, the pool is stopping and the end is expected, so no callback runs.
  if (pool_->stopping()) return;
  // The exchange lets exactly one caller through, whether that is forceReconnect or the pool's
  // emptied hook.
  if (disconnectSent.exchange(true, std::memory_order_acq_rel)) return;
  if (OnDisconnect) callbacks_.Run([&] { OnDisconnect(); });
}

void TunnelClient::forceReconnect() {
  // The slots' read tasks end and take them out; the loss is reported here, once.
  pool_->closeAll();
  notifyDisconnect();
}

int TunnelClient::PoolSize() const {
  return pool_->size();
}

Status TunnelClient::Disconnect() {
  // The order matters. Callbacks close first, and drain flushes queued control messages before
  // stop bars new slots. The context is cancelled before clear, which expects both stop and
  // cancellation. The result is always Ok.
  callbacks_.Close();
  pool_->drain();
  pool_->stop();
  ctx->Cancel();
  done->Cancel();
  forwarder_->closeAll();
  pool_->clear();
  return Ok();
}

}  // namespace vantro::client
