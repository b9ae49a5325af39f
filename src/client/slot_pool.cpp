// Pool upkeep: the extra slots joining after connect, the ping and watchdog tasks, taking dead
// slots out, reporting a lost session once, and Disconnect.
#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context_async.hpp"
#include "base/duration.hpp"
#include "base/logger.hpp"
#include "base/spawn.hpp"
#include "client/client_async.hpp"
#include "client/identifiers.hpp"
#include "client/local_conn.hpp"
#include "client/tcp_forwarder.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A ping period that is not positive would spin; such a value can only come from an old
// configuration file, and the usual period is used instead.
constexpr std::chrono::nanoseconds kFallbackPingPeriod = std::chrono::seconds(30);

// Rounded to whole seconds, halves away from zero.
std::chrono::nanoseconds RoundToSecond(std::chrono::nanoseconds d) {
  using std::chrono::seconds;
  const auto half = std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(1)) / 2;
  return std::chrono::duration_cast<seconds>(d >= d.zero() ? d + half : d - half);
}

// Waits one period, or less when the context is cancelled.
asio::awaitable<void> Tick(asio::steady_timer& timer, std::chrono::nanoseconds period,
                           const std::shared_ptr<base::Context>& ctx) {
  timer.expires_after(period);
  (void)co_await (timer.async_wait(kUseTuple) || base::AsyncWaitCancelled(ctx));
}

// Marks one extra-slot setup finished when destroyed, whichever way the setup ends.
class SetupToken {
 public:
  explicit SetupToken(std::function<void()> done) : done_(std::move(done)) {}
  SetupToken(SetupToken&& other) noexcept : done_(std::exchange(other.done_, nullptr)) {}
  SetupToken(const SetupToken&) = delete;
  SetupToken& operator=(const SetupToken&) = delete;
  SetupToken& operator=(SetupToken&&) = delete;
  ~SetupToken() {
    if (done_) done_();
  }

 private:
  std::function<void()> done_;
};

}  // namespace

// --- extra slots ---

void TunnelClient::startExtraSlot(const net::DialerSettings& settings, const std::string& url,
                                  int index) {
  {
    // Under setupMu, so that Disconnect either sees this setup counted or stops it here.
    std::lock_guard lock(setupMu);
    if (shuttingDown.load(std::memory_order_acquire) || ctx->Cancelled()) return;
    setupWG->Add();
  }
  SetupToken token([counter = setupWG] { counter->Done(); });
  // The token counts the setup as done when the task ends, however it ends.
  base::Spawn(base::IoContext(), "extra slot setup",
              [self = shared_from_this(), settings, url, index,
               token = std::move(token)]() -> asio::awaitable<void> {
                co_await Async::openExtraSlot(self, settings, url, index);
              });
}

asio::awaitable<void> TunnelClient::Async::openExtraSlot(std::shared_ptr<TunnelClient> self,
                                                         net::DialerSettings settings,
                                                         std::string url, int index) {
  TunnelClient& c = *self;
  auto conn = co_await dial(self, c.ctx, std::move(settings), std::move(url));
  if (!conn) {
    if (c.ctx->Cancelled()) co_return;
    // The pool simply stays smaller; there is no later retry.
    base::Logf("[POOL] slot {} failed to connect: {} (continuing with {} slots)", index,
               conn.error(), c.PoolSize());
    co_return;
  }
  if (c.ctx->Cancelled()) {
    (*conn)->CloseNow();
    co_return;
  }
  auto slot = c.attachSlot(std::move(*conn));
  if (!slot) co_return;

  // The verdict arrives later as an AuthResponse; only a failure to send ends the slot here.
  // (Awaited as a statement of its own: g++ 12 miscompiles co_await inside conditions.)
  const Status auth = co_await authenticateSlot(self, slot, false);
  if (!auth) {
    base::Logf("[POOL] slot {} auth failed: {}", index, auth.error());
    slot->conn->CloseNow();
    c.handleSlotFailure(slot);
  }
}

// --- ping and watchdog ---

void TunnelClient::pingPumpFor(const SlotPtr& slot) {
  const auto period = config.PingInterval > std::chrono::nanoseconds::zero() ? config.PingInterval
                                                                             : kFallbackPingPeriod;
  base::Spawn(slot->executor, "slot pinger",
              Async::pingPump(weak_from_this(), slot, ctx, period, timings_));
}

void TunnelClient::watchdogFor(const SlotPtr& slot) {
  base::Spawn(slot->executor, "slot watchdog",
              Async::watchdog(weak_from_this(), slot, ctx, timings_));
}

asio::awaitable<void> TunnelClient::Async::pingPump(std::weak_ptr<TunnelClient> client,
                                                    std::shared_ptr<wsSlot> slot,
                                                    std::shared_ptr<base::Context> ctx,
                                                    std::chrono::nanoseconds period,
                                                    Timings timings) {
  // Ticks on after the slot has died (its pings then fail quietly) until the client ends.
  asio::steady_timer ticker(slot->executor);
  asio::steady_timer control_deadline(slot->executor);
  for (;;) {
    co_await Tick(ticker, period, ctx);
    if (ctx->Cancelled()) co_return;
    {
      auto c = client.lock();
      if (!c) co_return;
      c->ping_ticks_.fetch_add(1, std::memory_order_relaxed);
      // An unauthenticated client stays quiet: its slots are not vouched for.
      if (!c->isAuthenticated()) continue;
    }

    control_deadline.expires_after(timings.ControlWriteDeadline);
    (void)co_await (slot->conn->Ping() || control_deadline.async_wait(kUseTuple));

    auto health = protocol::NewMessage(protocol::MessageType::HealthCheck, generateRequestID(),
                                       protocol::HealthCheckData{.Ping = true});
    if (!health) continue;
    const std::string json = protocol::EncodeMessage(*health);
    slot->queueText(wsSlot::Frame(json.begin(), json.end()));  // dropped when full
  }
}

asio::awaitable<void> TunnelClient::Async::watchdog(std::weak_ptr<TunnelClient> client,
                                                    std::shared_ptr<wsSlot> slot,
                                                    std::shared_ptr<base::Context> ctx,
                                                    Timings timings) {
  asio::steady_timer ticker(slot->executor);
  for (;;) {
    co_await Tick(ticker, timings.WatchdogPeriod, ctx);
    if (ctx->Cancelled()) co_return;
    auto c = client.lock();
    if (!c) co_return;
    const auto last = slot->lastPongAt();
    if (!last || !c->isAuthenticated()) continue;
    const auto silent = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() - *last);
    if (silent > timings.StaleAfter) {
      base::Logf("Slot {} stale (no pong for {}), force-closing", slot->id,
                 base::FormatDuration(RoundToSecond(silent)));
      // Its read task ends and takes the slot out of the pool.
      slot->conn->CloseNow();
      co_return;
    }
  }
}

// --- failures ---

bool TunnelClient::detachSlot(const SlotPtr& slot) {
  if (!slot || slot->dead.exchange(true, std::memory_order_acq_rel)) return false;
  if (slot->upLease) slot->upLease->release();
  bool found = false;
  std::size_t remaining = 0;
  {
    std::unique_lock lock(mutex);
    if (auto it = std::find(slots.begin(), slots.end(), slot); it != slots.end()) {
      slots.erase(it);
      found = true;
    }
    remaining = slots.size();
  }
  // The edge ends the visitors of a slot with the slot, and takes their frames from no other:
  // their local connections would stay open for nothing, their bytes dropped on the way.
  for (const auto& key : picker.dropSlot(slot)) forwarder_->disconnected(key);
  return found && remaining == 0;
}

void TunnelClient::handleSlotFailure(const SlotPtr& slot) {
  if (detachSlot(slot)) notifyDisconnect();
}

void TunnelClient::notifyDisconnect() {
  if (shuttingDown.load(std::memory_order_acquire)) return;
  if (disconnectSent.exchange(true, std::memory_order_acq_rel)) return;
  if (OnDisconnect) callbacks_.Run([&] { OnDisconnect(); });
}

bool TunnelClient::ending() const {
  return shuttingDown.load(std::memory_order_acquire) || ctx->Cancelled();
}

void TunnelClient::forceReconnect() {
  std::vector<SlotPtr> copy;
  {
    std::shared_lock lock(mutex);
    copy = slots;
  }
  // Their read tasks end and detach them; the loss is reported here, once.
  for (const auto& slot : copy) slot->conn->CloseNow();
  notifyDisconnect();
}

int TunnelClient::PoolSize() const {
  std::shared_lock lock(mutex);
  return static_cast<int>(slots.size());
}

// --- the end ---

Status TunnelClient::Disconnect() {
  callbacks_.Close();
  // Control messages already queued (a last TunnelDestroy above all) get a short moment to
  // leave before the slots close. Then each slot ends its sending side and waits for the edge
  // to close in turn: closing a socket that still has unread bytes resets the connection, and
  // the edge would lose whatever it had not read yet, the last message included.
  {
    std::vector<SlotPtr> live;
    {
      std::shared_lock lock(mutex);
      live = slots;
    }
    const auto deadline = std::chrono::steady_clock::now() + timings_.DisconnectFlush;
    const auto wait_for = [&](const auto& done) {
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    for (const auto& slot : live) {
      wait_for([&] {
        return slot->textPending.load(std::memory_order_acquire) == 0 || slot->dead.load();
      });
    }
    for (const auto& slot : live) slot->conn->ShutdownSend();
    for (const auto& slot : live) wait_for([&] { return slot->dead.load(); });
  }
  {
    std::lock_guard lock(setupMu);
    shuttingDown.store(true, std::memory_order_release);
    ctx->Cancel();
  }
  done->Cancel();

  forwarder_->closeAll();
  std::vector<SlotPtr> taken;
  {
    std::unique_lock lock(mutex);
    taken.swap(slots);
  }
  for (const auto& slot : taken) slot->conn->CloseNow();

  // Setups in flight see the cancelled context and stop; none may attach a slot after this.
  setupWG->WaitZero();
  return Ok();
}

}  // namespace vantro::client
