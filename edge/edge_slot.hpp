// A control WebSocket of the edge as the rest of the edge sees it: a bounded queue of outgoing
// frames, drained by the connection's own writer, and requests to close it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/channel.hpp"
#include "protocol/binary_frames.hpp"

namespace vantro::edge {

// One outgoing WebSocket message. Binary frames keep the encoder's buffer, so a data frame costs
// exactly the one allocation the encoder made.
struct OutFrame {
  std::string Text;       // a JSON message, or raw bytes from a test
  protocol::Frame Bytes;  // an encoded binary frame; sent instead of Text when not empty
  bool Binary = false;
  std::chrono::steady_clock::time_point NotBefore{};  // held back until then (reply delay)
  // Carries nothing: asks the writer to flush what a frame sent past it left behind.
  bool FlushOnly = false;

  static OutFrame FromText(std::string text, bool binary = false,
                           std::chrono::steady_clock::time_point not_before = {}) {
    OutFrame out;
    out.Text = std::move(text);
    out.Binary = binary;
    out.NotBefore = not_before;
    return out;
  }
  static OutFrame FromFrame(protocol::Frame frame) {
    OutFrame out;
    out.Bytes = std::move(frame);
    out.Binary = true;
    return out;
  }
  boost::asio::const_buffer View() const {
    return Bytes.empty() ? boost::asio::buffer(Text) : boost::asio::buffer(Bytes);
  }
};

class ControlConn : public std::enable_shared_from_this<ControlConn> {
 public:
  static constexpr std::size_t kSendQueueCapacity = 1024;

  ControlConn(std::uint64_t id, boost::asio::any_io_executor executor, std::string peer)
      : id_(id), executor_(executor), peer_(std::move(peer)), out_(executor, kSendQueueCapacity) {}
  virtual ~ControlConn() = default;

  std::uint64_t id() const { return id_; }
  const std::string& peer() const { return peer_; }
  // The connection's strand, on the loop that owns it.
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // From any thread. False when the queue is full or the connection is over.
  bool Enqueue(OutFrame frame) { return out_.TryOffer(std::move(frame)); }
  // From any coroutine: waits at most `timeout` for room, so that a fast producer is held back
  // by the WebSocket instead of growing the queue. False on time-out or when the connection is
  // over.
  boost::asio::awaitable<bool> Send(OutFrame frame, std::chrono::steady_clock::duration timeout) {
    if (SendNow(frame)) co_return true;
    co_return co_await out_.OfferFor(std::move(frame), timeout);
  }
  bool Closing() const { return !out_.IsOpen(); }

  // Sends the frame past the queue, straight to the socket, when that keeps the order (nothing
  // queued, the writer waiting for work, the caller on the connection's loop). False when it
  // could not, and the frame is untouched.
  virtual bool SendNow(OutFrame& frame) = 0;

  // From any thread: a close handshake with `code`, or the socket closed at once.
  virtual void RequestClose(std::uint16_t code) = 0;
  virtual void Drop() = 0;

 protected:
  const std::uint64_t id_;
  const boost::asio::any_io_executor executor_;
  const std::string peer_;
  base::BoundedChannel<OutFrame> out_;
};

}  // namespace vantro::edge
