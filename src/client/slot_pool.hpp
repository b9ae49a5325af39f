// The client's pool of WebSocket slots to the edge: dialling them, their read, write, ping and
// watchdog tasks, which slot carries each stream, taking dead slots out, and the flush before
// the end. What a slot receives, and how it authenticates, are the client's business, reached
// through SlotPoolHooks. Included only by the client's own sources and tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/client_timings.hpp"
#include "client/component_links.hpp"
#include "client/reader_stall.hpp"
#include "client/slot.hpp"
#include "client/slot_picker.hpp"
#include "config/client_config.hpp"
#include "net/ws_dialer.hpp"

namespace vantro::client {

class ClientMetrics;

// What the pool asks of its client. Called from the slots' tasks, while the client is alive.
struct SlotPoolHooks {
  // Queues the slot's authentication request and, when `wait`, waits for the verdict.
  std::function<boost::asio::awaitable<Status>(std::shared_ptr<wsSlot> slot, bool wait)>
      authenticate;
  // One message the slot received; may wait for room, within the reader's `stall` budget.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<wsSlot> slot,
                                             std::span<const std::uint8_t> bytes, bool binary,
                                             ReaderStall& stall)>
      dispatch;
  // A stream pinned to a slot that left the pool: the edge ends it with the slot.
  std::function<void(const std::string& key)> streamLost;
  // The last slot left the pool.
  std::function<void()> emptied;
  // Whether the session stands: pings and the watchdog stay quiet until it does.
  std::function<bool()> authenticated;
};

class SlotPool final : public StreamCarrier {
 public:
  using SlotPtr = std::shared_ptr<wsSlot>;
  using DialResult = Result<std::shared_ptr<net::WsConnection>>;
  using DialFunction = std::function<boost::asio::awaitable<DialResult>(
      std::shared_ptr<base::Context> ctx, net::DialerSettings settings, std::string url)>;

  // `metrics` is the client's (set by the driver before connecting); `ctx` the client's life.
  SlotPool(const Lifeline& life, std::shared_ptr<base::Context> ctx,
           const config::ClientConfig& config, Timings timings,
           const std::shared_ptr<ClientMetrics>& metrics, SlotPoolHooks hooks);
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // The dial step: up to 5 attempts, waiting k × retry step after failed attempt k. Tests may
  // replace it before connecting.
  DialFunction dialSlot;

  // Dials the first slot and authenticates it, then starts the others in the background.
  boost::asio::awaitable<Status> open(std::string url, net::DialerSettings settings);

  // --- StreamCarrier ---
  SlotPtr pickSlot(std::string_view key) override;
  void releasePin(std::string_view key) override;
  bool ending() const override;
  // Pins a stream the edge opened to the slot it arrived on.
  void pin(std::string_view key, const SlotPtr& slot) { picker_.bind(key, slot); }

  // Live slots now, in order of joining; their number; the first (which carries control
  // messages), none without slots.
  std::vector<SlotPtr> slots() const;
  int size() const;
  SlotPtr first() const;
  // A sign of life from the edge, good for every slot.
  void markAllAlive();

  // Closes every slot; their read tasks take them out, and the last one reports the pool empty.
  void closeAll();
  // For the end: lets queued control messages leave and the edge close each slot in turn, for
  // at most the disconnect flush; then no slot joins any more.
  void drain();
  void stop();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // After stop (and the client's context cancelled): closes and forgets the slots, and waits
  // for extra slots still being set up.
  void clear();

  // Streams pinned now.
  std::size_t pins() const { return picker_.size(); }
  // Ticks of every slot's ping task, authenticated or not.
  std::uint64_t pingTicks() const { return ping_ticks_.load(std::memory_order_relaxed); }

 private:
  // Extra-slot setups in flight; clear waits for zero.
  struct SetupCounter {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    void add();
    void done();
    void waitZero();
  };

  // Adds a slot for `conn` and starts its tasks; nothing (and `conn` closed) when stopping.
  SlotPtr attach(std::shared_ptr<net::WsConnection> conn);
  // Takes a dead slot out; true when it was the last one.
  bool detach(const SlotPtr& slot);
  void lose(const SlotPtr& slot);
  void startExtraSlot(const net::DialerSettings& settings, const std::string& url, int index);
  boost::asio::awaitable<DialResult> dial(net::DialerSettings settings, std::string url);

  // The tasks hold the pool weakly, so a client dropped without Disconnect still goes away
  // (its context is cancelled, which ends them).
  static boost::asio::awaitable<void> openExtraSlot(std::weak_ptr<SlotPool> weak,
                                                    net::DialerSettings settings, std::string url,
                                                    int index);
  static boost::asio::awaitable<void> readPump(std::weak_ptr<SlotPool> weak, SlotPtr slot,
                                               std::shared_ptr<base::Context> ctx, Timings timings);
  // The read task's two halves: reading and dispatching, and closing the connection once the
  // read deadline (or the deadline of a write in progress) has passed.
  static boost::asio::awaitable<void> readLoop(std::weak_ptr<SlotPool> weak, SlotPtr slot,
                                               std::shared_ptr<base::Context> ctx, Timings timings);
  static boost::asio::awaitable<void> deadlineLoop(SlotPtr slot);
  static boost::asio::awaitable<void> writePump(SlotPtr slot, std::shared_ptr<base::Context> ctx,
                                                Timings timings);
  static boost::asio::awaitable<void> pingPump(std::weak_ptr<SlotPool> weak, SlotPtr slot,
                                               std::shared_ptr<base::Context> ctx,
                                               std::chrono::nanoseconds period, Timings timings);
  static boost::asio::awaitable<void> watchdog(std::weak_ptr<SlotPool> weak, SlotPtr slot,
                                               std::shared_ptr<base::Context> ctx, Timings timings);

  const Lifeline& life_;
  const std::shared_ptr<base::Context> ctx_;
  const config::ClientConfig& config_;
  const Timings timings_;
  const std::shared_ptr<ClientMetrics>& metrics_;
  const SlotPoolHooks hooks_;

  mutable std::shared_mutex mu_;  // guards slots_
  std::vector<SlotPtr> slots_;    // live slots in order of joining
  slotPicker picker_;

  std::atomic<bool> stopping_{false};
  // This client's slots are reconnects in the tunnel's metrics (an earlier client had a session).
  bool metrics_reconnect_ = false;
  std::mutex setup_mu_;  // orders extra-slot starts against stop
  const std::shared_ptr<SetupCounter> setups_ = std::make_shared<SetupCounter>();
  std::atomic<std::uint64_t> ping_ticks_{0};
};

}  // namespace vantro::client
