#include "client/slot_pool.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/context_async.hpp"
#include "base/duration.hpp"
#include "base/io_runtime.hpp"
#include "base/logger.hpp"
#include "base/spawn.hpp"
#include "client/client_metrics.hpp"
#include "client/frame_cache.hpp"
#include "client/identifiers.hpp"
#include "protocol/messages.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kDialAttempts = 5;
// A batch of gathered frames is flushed at this size even while more are queued, so one write
// never holds up the slot's other work for long.
constexpr std::size_t kMaxWriteBatchBytes = 256 * 1024;
// A ping period that is not positive would spin; such a value can only come from an old
// configuration file, and the usual period is used instead.
constexpr std::chrono::nanoseconds kFallbackPingPeriod = std::chrono::seconds(30);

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

// Up to kDialAttempts, waiting k × retry step after failed attempt k.
asio::awaitable<SlotPool::DialResult> DialWithRetries(Timings timings,
                                                      std::shared_ptr<base::Context> ctx,
                                                      net::DialerSettings settings,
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

void SlotPool::SetupCounter::add() {
  std::lock_guard lock(mu);
  ++count;
}

void SlotPool::SetupCounter::done() {
  std::lock_guard lock(mu);
  if (--count == 0) cv.notify_all();
}

void SlotPool::SetupCounter::waitZero() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return count == 0; });
}

SlotPool::SlotPool(const Lifeline& life, std::shared_ptr<base::Context> ctx,
                   const config::ClientConfig& config, Timings timings,
                   const std::shared_ptr<ClientMetrics>& metrics, SlotPoolHooks hooks)
    : dialSlot([timings](std::shared_ptr<base::Context> dial_ctx, net::DialerSettings settings,
                         std::string url) {
        return DialWithRetries(timings, std::move(dial_ctx), std::move(settings), std::move(url));
      }),
      life_(life),
      ctx_(std::move(ctx)),
      config_(config),
      timings_(timings),
      metrics_(metrics),
      hooks_(std::move(hooks)) {}

// --- connecting ---

asio::awaitable<Status> SlotPool::open(std::string url, net::DialerSettings settings) {
  if (metrics_) metrics_reconnect_ = metrics_->beginSession();
  const std::int64_t pool_size = resolvePoolSize(config_.PoolSize);
  {
    std::unique_lock lock(mu_);
    slots_.clear();
    slots_.reserve(static_cast<std::size_t>(pool_size));
  }

  auto conn = co_await dial(settings, url);
  if (!conn) co_return Wrap("failed to connect", conn.error());

  auto slot = attach(std::move(*conn));
  if (!slot) co_return Fail("connection cancelled", ErrorKind::Cancelled);

  // (Awaited as a statement of its own: g++ 12 miscompiles co_await inside conditions.)
  const Status auth = co_await hooks_.authenticate(slot, true);
  if (!auth) {
    slot->conn->CloseNow();
    co_return Wrap("authentication failed", auth.error());
  }

  for (std::int64_t i = 1; i < pool_size; ++i) {
    startExtraSlot(settings, url, static_cast<int>(i));
  }
  co_return Ok();
}

asio::awaitable<SlotPool::DialResult> SlotPool::dial(net::DialerSettings settings,
                                                     std::string url) {
  co_return co_await dialSlot(ctx_, std::move(settings), std::move(url));
}

void SlotPool::startExtraSlot(const net::DialerSettings& settings, const std::string& url,
                              int index) {
  {
    // Under setup_mu_, so that stop either sees this setup counted or stops it here.
    std::lock_guard lock(setup_mu_);
    if (stopping_.load(std::memory_order_acquire) || ctx_->Cancelled()) return;
    setups_->add();
  }
  // The token counts the setup as done when the task ends, however it ends.
  SetupToken token([counter = setups_] { counter->done(); });
  base::Spawn(base::IoContext(), "extra slot setup",
              [weak = life_.watch(this), settings, url, index, token = std::move(token)]()
                  -> asio::awaitable<void> { co_await openExtraSlot(weak, settings, url, index); });
}

asio::awaitable<void> SlotPool::openExtraSlot(std::weak_ptr<SlotPool> weak,
                                              net::DialerSettings settings, std::string url,
                                              int index) {
  auto pool = weak.lock();
  if (!pool) co_return;
  auto conn = co_await pool->dial(std::move(settings), std::move(url));
  if (!conn) {
    if (pool->ctx_->Cancelled()) co_return;
    // The pool simply stays smaller; there is no later retry.
    base::Logf("[POOL] slot {} failed to connect: {} (continuing with {} slots)", index,
               conn.error(), pool->size());
    co_return;
  }
  if (pool->ctx_->Cancelled()) {
    (*conn)->CloseNow();
    co_return;
  }
  auto slot = pool->attach(std::move(*conn));
  if (!slot) co_return;

  // The verdict arrives later as an AuthResponse; only a failure to send ends the slot here.
  const Status auth = co_await pool->hooks_.authenticate(slot, false);
  if (!auth) {
    base::Logf("[POOL] slot {} auth failed: {}", index, auth.error());
    slot->conn->CloseNow();
    pool->lose(slot);
  }
}

SlotPool::SlotPtr SlotPool::attach(std::shared_ptr<net::WsConnection> conn) {
  SlotPtr slot;
  {
    std::unique_lock lock(mu_);
    if (!stopping_.load(std::memory_order_acquire) && !ctx_->Cancelled()) {
      slot = std::make_shared<wsSlot>(static_cast<int>(slots_.size()), conn, conn->executor());
      slot->markPong();
      if (metrics_) {
        slot->upLease = std::make_unique<SlotUpLease>(metrics_);
        if (metrics_reconnect_) metrics_->slotReconnect();
      }
      slots_.push_back(slot);
    }
  }
  if (!slot) {
    conn->CloseNow();
    return nullptr;
  }
  slot->cancelSubscription = ctx_->OnCancel([weak = std::weak_ptr<wsSlot>(slot)] {
    if (auto s = weak.lock()) s->shutdown();
  });
  const auto period = config_.PingInterval > std::chrono::nanoseconds::zero() ? config_.PingInterval
                                                                              : kFallbackPingPeriod;
  base::Spawn(slot->executor, "slot reader", readPump(life_.watch(this), slot, ctx_, timings_));
  base::Spawn(slot->executor, "slot writer", writePump(slot, ctx_, timings_));
  base::Spawn(slot->executor, "slot pinger",
              pingPump(life_.watch(this), slot, ctx_, period, timings_));
  base::Spawn(slot->executor, "slot watchdog", watchdog(life_.watch(this), slot, ctx_, timings_));
  return slot;
}

// --- choosing slots ---

SlotPool::SlotPtr SlotPool::pickSlot(std::string_view key) {
  std::shared_lock lock(mu_);
  return picker_.pick(key, slots_);
}

void SlotPool::releasePin(std::string_view key) {
  picker_.release(key);
}

bool SlotPool::ending() const {
  return stopping_.load(std::memory_order_acquire) || ctx_->Cancelled();
}

std::vector<SlotPool::SlotPtr> SlotPool::slots() const {
  std::shared_lock lock(mu_);
  return slots_;
}

int SlotPool::size() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(slots_.size());
}

SlotPool::SlotPtr SlotPool::first() const {
  std::shared_lock lock(mu_);
  return slots_.empty() ? nullptr : slots_.front();
}

void SlotPool::markAllAlive() {
  std::shared_lock lock(mu_);
  for (const auto& slot : slots_) {
    slot->markPong();
    slot->extendReadDeadline(timings_.ReadDeadline);
  }
}

// --- the read task ---

asio::awaitable<void> SlotPool::readPump(std::weak_ptr<SlotPool> weak, SlotPtr slot,
                                         std::shared_ptr<base::Context> ctx, Timings timings) {
  net::WsConnection& conn = *slot->conn;
  conn.SetReadMessageMax(kMaxIncomingMessage);
  slot->extendReadDeadline(timings.ReadDeadline);
  // Weak: the connection must not keep its own slot alive.
  conn.SetPongHandler([weak_slot = std::weak_ptr<wsSlot>(slot), after = timings.ReadDeadline] {
    if (auto s = weak_slot.lock()) {
      s->markPong();
      s->extendReadDeadline(after);
    }
  });

  (void)co_await (readLoop(weak, slot, ctx, timings) || deadlineLoop(slot));

  conn.CloseNow();
  slot->readEnded->Cancel();
  if (auto pool = weak.lock()) pool->lose(slot);
}

// Ends when the read loop does, or closes the connection once the read deadline or the
// deadline of the write in progress has passed. The deadlines move without touching the timer
// (they only move later), except that a write whose deadline falls before the timer's wake-up
// cancels the timer to have it recomputed.
asio::awaitable<void> SlotPool::deadlineLoop(SlotPtr slot) {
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

asio::awaitable<void> SlotPool::readLoop(std::weak_ptr<SlotPool> weak, SlotPtr slot,
                                         std::shared_ptr<base::Context> ctx, Timings timings) {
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
    // Held through the dispatch, which keeps the whole client alive meanwhile.
    auto pool = weak.lock();
    if (!pool) co_return;
    const auto data = buffer.cdata();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                              data.size());
    co_await pool->hooks_.dispatch(slot, bytes, binary, stall);
  }
}

// --- the write task ---

asio::awaitable<void> SlotPool::writePump(SlotPtr slot, std::shared_ptr<base::Context> ctx,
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

// --- ping and watchdog ---

asio::awaitable<void> SlotPool::pingPump(std::weak_ptr<SlotPool> weak, SlotPtr slot,
                                         std::shared_ptr<base::Context> ctx,
                                         std::chrono::nanoseconds period, Timings timings) {
  // Ticks on after the slot has died (its pings then fail quietly) until the client ends.
  asio::steady_timer ticker(slot->executor);
  asio::steady_timer control_deadline(slot->executor);
  for (;;) {
    co_await Tick(ticker, period, ctx);
    if (ctx->Cancelled()) co_return;
    {
      auto pool = weak.lock();
      if (!pool) co_return;
      pool->ping_ticks_.fetch_add(1, std::memory_order_relaxed);
      // An unauthenticated client stays quiet: its slots are not vouched for.
      if (!pool->hooks_.authenticated()) continue;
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

asio::awaitable<void> SlotPool::watchdog(std::weak_ptr<SlotPool> weak, SlotPtr slot,
                                         std::shared_ptr<base::Context> ctx, Timings timings) {
  asio::steady_timer ticker(slot->executor);
  for (;;) {
    co_await Tick(ticker, timings.WatchdogPeriod, ctx);
    if (ctx->Cancelled()) co_return;
    auto pool = weak.lock();
    if (!pool) co_return;
    const auto last = slot->lastPongAt();
    if (!last || !pool->hooks_.authenticated()) continue;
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

// --- losing slots ---

bool SlotPool::detach(const SlotPtr& slot) {
  if (!slot || slot->dead.exchange(true, std::memory_order_acq_rel)) return false;
  if (slot->upLease) slot->upLease->release();
  bool found = false;
  std::size_t remaining = 0;
  {
    std::unique_lock lock(mu_);
    if (auto it = std::find(slots_.begin(), slots_.end(), slot); it != slots_.end()) {
      slots_.erase(it);
      found = true;
    }
    remaining = slots_.size();
  }
  // The edge ends the visitors of a slot with the slot, and takes their frames from no other:
  // their local connections would stay open for nothing, their bytes dropped on the way.
  for (const auto& key : picker_.dropSlot(slot)) hooks_.streamLost(key);
  return found && remaining == 0;
}

void SlotPool::lose(const SlotPtr& slot) {
  if (detach(slot)) hooks_.emptied();
}

void SlotPool::closeAll() {
  for (const auto& slot : slots()) slot->conn->CloseNow();
}

// --- the end ---

void SlotPool::drain() {
  // Control messages already queued (a last TunnelDestroy above all) get a short moment to
  // leave before the slots close. Then each slot ends its sending side and waits for the edge
  // to close in turn: closing a socket that still has unread bytes resets the connection, and
  // the edge would lose whatever it had not read yet, the last message included.
  const std::vector<SlotPtr> live = slots();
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

void SlotPool::stop() {
  std::lock_guard lock(setup_mu_);
  stopping_.store(true, std::memory_order_release);
}

void SlotPool::clear() {
  std::vector<SlotPtr> taken;
  {
    std::unique_lock lock(mu_);
    taken.swap(slots_);
  }
  for (const auto& slot : taken) slot->conn->CloseNow();
  // Setups in flight see the cancelled context and stop; none may attach a slot after this.
  setups_->waitZero();
}

}  // namespace vantro::client
