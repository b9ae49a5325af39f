// One WebSocket of a client's pool: the connection, its two send queues and its liveness. The
// slot's read, write, ping, watchdog and deadline tasks all run on the connection's strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "client/client_metrics.hpp"
#include "net/ws_connection.hpp"

namespace vantro::client {

// Control messages waiting in a slot's queue.
inline constexpr std::size_t kSlotQueueCapacity = 1024;
// Stream frames waiting in a slot's queue. Their payloads are read 32 KiB at a time, so this
// holds at most 8 MiB per slot when the uplink is slower than the local services: producers
// wait for room beyond that (back-pressure), and the client's memory stays bounded however
// much is downloaded at once. 8 MiB is still more than one second of a fast uplink.
inline constexpr std::size_t kSlotBinaryQueueCapacity = 256;
// Largest message taken from the edge; a larger one ends the slot.
inline constexpr std::size_t kMaxIncomingMessage = 1 << 20;

struct wsSlot {
  using Frame = std::vector<std::uint8_t>;
  using Clock = std::chrono::steady_clock;

  // `executor` is the connection's strand (any executor when `conn` is null, as in tests of
  // the picker).
  wsSlot(int id, std::shared_ptr<net::WsConnection> conn, boost::asio::any_io_executor executor);
  wsSlot(const wsSlot&) = delete;
  wsSlot& operator=(const wsSlot&) = delete;

  // The number of slots in the pool when this one joined; used in log lines.
  const int id;
  const std::shared_ptr<net::WsConnection> conn;
  const boost::asio::any_io_executor executor;

  // JSON control messages (text frames) and binary frames. Producers go through the queue*
  // functions below, which also wake the write task.
  base::BoundedChannel<Frame> send;
  base::BoundedChannel<Frame> sendBinary;

  // Last sign of life, nanoseconds since the Unix epoch; 0 means never.
  std::atomic<std::int64_t> lastPong{0};
  // Control messages queued and not yet written; Disconnect lets them go out first.
  std::atomic<int> textPending{0};
  // Set once, when the slot leaves the pool.
  std::atomic<bool> dead{false};
  // Counts the slot as up in the tunnel's metrics until it leaves the pool; none without them.
  std::unique_ptr<SlotUpLease> upLease;
  // Cancelled when the read task ends: the connection is gone, and nothing waiting for an
  // answer on it will get one.
  const std::shared_ptr<base::Context> readEnded = base::Context::WithCancel(nullptr);

  void markPong();
  std::optional<std::chrono::system_clock::time_point> lastPongAt() const;

  // Offer without waiting: false when the queue is full or closed. Binary frames leave at once
  // when sendBinaryNow can send them.
  bool queueText(Frame frame);
  bool queueBinary(Frame frame);
  // Sends a binary frame past the queue, straight to the socket, when that keeps the order: the
  // queues are empty, the writer is waiting for work and this is the slot's loop. False when it
  // could not, and the frame is untouched. Once sent, its bytes may have been changed in place.
  bool sendBinaryNow(Frame& frame);
  // Several frames in one write, all or none (at most WsConnection::kMaxSendNowMessages).
  bool sendBinaryNow(std::span<Frame> frames);
  // Wait at most `timeout` for room: false on time-out or when the queue is closed.
  boost::asio::awaitable<bool> queueTextFor(Frame frame, std::chrono::nanoseconds timeout);
  boost::asio::awaitable<bool> queueBinaryFor(Frame frame, std::chrono::nanoseconds timeout);

  // Moves the read deadline to now + `after`. Any thread.
  void extendReadDeadline(std::chrono::nanoseconds after);

  // Closes the queues (waiting producers give up, the write task ends) and the connection.
  // Any thread, more than once.
  void shutdown();

  // --- state of the slot's own tasks ---

  // Rung by producers after queueing; the write task sleeps on it when both queues are empty.
  base::BoundedChannel<bool> wake;
  // Loop only: the write task is asleep on `wake`, so a frame may go past it.
  bool writerIdle = false;
  // Steady-clock nanoseconds; the deadline task closes the connection once it passes.
  std::atomic<std::int64_t> readDeadline{0};
  // Strand only: the deadline of the write in progress (0: none), the deadline task's timer and
  // when it is due to wake.
  std::int64_t writeDeadline = 0;
  boost::asio::steady_timer deadlineTimer;
  std::int64_t deadlineWakeAt = 0;
  // Ends the slot when the client's context is cancelled.
  base::Context::Subscription cancelSubscription;
};

// Nanoseconds of the steady clock, for the atomic deadlines above.
inline std::int64_t SteadyNowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             wsSlot::Clock::now().time_since_epoch())
      .count();
}

}  // namespace vantro::client
