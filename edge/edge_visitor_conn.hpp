// One visitor's TCP connection to a TCP tunnel, carried as binary frames over one slot of the
// tunnel's client. A reader turns visitor bytes into data frames on the slot; a writer drains a
// bounded queue of bytes from the client to the visitor. Both run on the loop of the slot that
// carries the connection, which one thread runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/channel.hpp"
#include "edge/edge_slot.hpp"
#include "protocol/binary_frames.hpp"

namespace vantro::edge {

struct VisitorTimings {
  // How long the slot's reader waits for room in this visitor's queue before ending it.
  std::chrono::steady_clock::duration QueueWait = std::chrono::seconds(10);
  // How long a frame for the client may wait for room in the slot's send queue.
  std::chrono::steady_clock::duration SlotSendWait = std::chrono::seconds(10);
  // How long the bytes queued for the visitor may take to leave once the client said goodbye.
  std::chrono::steady_clock::duration DrainTimeout = std::chrono::seconds(10);
};

class VisitorConn : public std::enable_shared_from_this<VisitorConn> {
 public:
  using Chunk = std::vector<std::uint8_t>;
  // Called once, from whichever thread closes the connection.
  using ClosedHook = std::function<void(const VisitorConn&)>;

  static constexpr std::size_t kQueueCapacity = 256;
  static constexpr std::size_t kReadChunkBytes = 32 * 1024;
  // The room of a quiet connection's reads: an idle visitor holds little.
  static constexpr std::size_t kSmallReadBytes = 2 * 1024;

  // `socket` must run on its slot's loop. `initial`: bytes the visitor sent before the
  // connection was handed over, forwarded first. `fail_reply`: written to the visitor when the
  // client cannot open its side before it sent anything back.
  VisitorConn(std::string id, std::string tunnel_id, std::shared_ptr<ControlConn> slot,
              boost::asio::ip::tcp::socket socket, const VisitorTimings& timings,
              ClosedHook on_closed, std::string initial = {}, std::string fail_reply = {});

  const std::string& id() const { return id_; }
  const std::string& tunnel_id() const { return tunnel_id_; }
  std::uint64_t slot_id() const { return slot_->id(); }

  // Announces the connection to the client and starts moving bytes.
  void Start();

  // From the slot's reader: queues a copy of `payload` for the visitor, waiting for room up to
  // the queue wait (the slot's reader waits with it, so TCP pushes back on the client); a
  // visitor that takes nothing for that long is ended.
  boost::asio::awaitable<void> Deliver(protocol::Bytes payload);
  // The client ended the connection: what is queued still reaches the visitor, then it closes.
  void ClientDisconnected();
  // The client could not open its side: the visitor gets the failure reply if it has heard
  // nothing yet, and is closed.
  void ClientFailed();
  // Ends the connection now. Unless the client ended it, the client hears one "disconnect".
  // Safe from any thread, any number of times.
  void Close();

 private:
  static boost::asio::awaitable<void> ReadLoop(std::shared_ptr<VisitorConn> self);
  static boost::asio::awaitable<void> WriteLoop(std::shared_ptr<VisitorConn> self);
  boost::asio::awaitable<bool> SendToClient(Result<protocol::Frame> frame);
  // Writes the head of `payload` straight to the socket when nothing is queued before it and
  // the writer is waiting, and drops what was written from `payload`. True when nothing is left
  // to queue (all written, or the socket failed and the connection is closing).
  bool WriteNow(protocol::Bytes& payload);
  void StartDrainDeadline();

  const std::string id_;
  const std::string tunnel_id_;
  const std::shared_ptr<ControlConn> slot_;
  const VisitorTimings timings_;
  const ClosedHook on_closed_;
  std::string initial_;
  const std::string fail_reply_;
  boost::asio::ip::tcp::socket socket_;
  base::BoundedChannel<Chunk> queue_;  // bytes for the visitor
  std::atomic<bool> client_ended_{false};
  std::atomic<bool> answered_{false};  // the client has sent bytes for the visitor
  std::atomic<bool> draining_{false};
  std::atomic<bool> closed_{false};
  std::optional<boost::asio::steady_timer> drain_deadline_;  // on the loop only
  bool writer_idle_ = false;  // on the loop only: the writer waits on an empty queue
};

}  // namespace vantro::edge
