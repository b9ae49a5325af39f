/*
 * Producers hand frames to a slot through the queue functions, which offer them to the two bounded
 * channels and then ring `wake` so the write task picks them up. Binary frames may skip the queue
 * and go straight to the socket through sendBinaryNow, but only on the loop's thread while the
 * writer sleeps and both queues are empty. `textPending` counts control messages from before their
 * offer until the writer flushes them. `lastPong` and `readDeadline` are atomics that any thread
 * may set, and shutdown closes all three channels and the connection.
 */
#include "client/slot.hpp"

#include <array>

#include "base/loop_group.hpp"
#include "client/frame_cache.hpp"

namespace vantro::client {

wsSlot::wsSlot(int slot_id, std::shared_ptr<net::WsConnection> connection,
               boost::asio::any_io_executor strand)
    : id(slot_id),
      conn(std::move(connection)),
      executor(std::move(strand)),
      send(executor, kSlotQueueCapacity),
      sendBinary(executor, kSlotBinaryQueueCapacity),
      wake(executor, 1),
      deadlineTimer(executor) {}

void wsSlot::markPong() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  lastPong.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                 std::memory_order_relaxed);
}

std::optional<std::chrono::system_clock::time_point> wsSlot::lastPongAt() const {
  const std::int64_t ns = lastPong.load(std::memory_order_relaxed);
  // Zero is kept for "never", so a slot with no sign of life yet reports no time at all.
  if (ns == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

bool wsSlot::queueText(Frame frame) {
  // Counted before the offer so the count is never behind a frame already in the queue; it is
  // taken back if the offer fails.
  textPending.fetch_add(1, std::memory_order_acq_rel);
  if (!send.TryOffer(std::move(frame))) {
    textPending.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  // `wake` holds one ring, so a ring made while another is still pending is dropped; that one ring
  // is enough because the writer empties both queues before it sleeps again.
  wake.TryOffer(true);
  return true;
}

bool wsSlot::queueBinary(Frame frame) {
  if (sendBinaryNow(frame)) return true;
  if (!sendBinary.TryOffer(std::move(frame))) return false;
  wake.TryOffer(true);
  return true;
}

bool wsSlot::sendBinaryNow(Frame& frame) {
  return sendBinaryNow(std::span(&frame, 1));
}

bool wsSlot::sendBinaryNow(std::span<Frame> frames) {
  if (frames.empty() || frames.size() > net::WsConnection::kMaxSendNowMessages) return false;
  // The loop's own thread first: `writerIdle` belongs to it.
  if (!conn || !base::LoopOf(executor).get_executor().running_in_this_thread()) return false;
  // If a queue holds frames or the writer is busy, a direct send would overtake frames queued
  // earlier.
  if (!writerIdle || send.Ready() || sendBinary.Ready()) return false;
  std::array<std::span<std::uint8_t>, net::WsConnection::kMaxSendNowMessages> payloads;
  // Each frame's own bytes are handed over without a copy, which is why a sent frame may come back
  // changed.
  for (std::size_t i = 0; i < frames.size(); ++i) payloads[i] = frames[i];
  switch (conn->TrySendNow(std::span(payloads.data(), frames.size()), true)) {
    case net::WsConnection::SendNow::NotNow:
      return false;
    case net::WsConnection::SendNow::FlushDue:
      // The writer flushes what the socket could not take before anything else.
      wake.TryOffer(true);
      return true;
    case net::WsConnection::SendNow::Sent:
      return true;
  }
  return false;
}

boost::asio::awaitable<bool> wsSlot::queueTextFor(Frame frame, std::chrono::nanoseconds timeout) {
  textPending.fetch_add(1, std::memory_order_acq_rel);
  const bool queued = co_await send.OfferFor(std::move(frame), timeout);
  if (!queued) {
    textPending.fetch_sub(1, std::memory_order_acq_rel);
    co_return false;
  }
  wake.TryOffer(true);
  co_return true;
}

boost::asio::awaitable<bool> wsSlot::queueBinaryFor(Frame frame, std::chrono::nanoseconds timeout) {
  if (sendBinaryNow(frame)) {
    // After a direct send, the frame's storage goes back to frame_cache for reuse.
    frame_cache::Give(std::move(frame));
    co_return true;
  }
  const bool queued = co_await sendBinary.OfferFor(std::move(frame), timeout);
  if (!queued) co_return false;
  wake.TryOffer(true);
  co_return true;
}

void wsSlot::extendReadDeadline(std::chrono::nanoseconds after) {
  // A relaxed store is enough: the deadline task only compares this value with the clock when it
  // wakes.
  readDeadline.store(SteadyNowNanos() + after.count(), std::memory_order_relaxed);
}

void wsSlot::shutdown() {
  send.Close();
  sendBinary.Close();
  wake.Close();
  if (conn) conn->CloseNow();
}

}  // namespace vantro::client
