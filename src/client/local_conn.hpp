// One visitor connection forwarded to the local service: the socket once the dial succeeded,
// the queue of bytes from the edge waiting to be written locally, and the once-only close and
// finish. Included only by the client's own sources.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "client/client_metrics.hpp"

namespace vantro::client {

// Buffers from the edge that may wait for the local service.
inline constexpr std::size_t kLocalWriteQueueCapacity = 256;
// One read from the local service becomes at most one data frame of kLocalReadBufferBytes. A
// connection reads into kSmallReadBytes of room until a read fills it, so that an idle
// connection holds little; a read shorter than kSmallReadBytes shrinks the room again.
inline constexpr std::size_t kLocalReadBufferBytes = 32 * 1024;
inline constexpr std::size_t kSmallReadBytes = 2 * 1024;

// The dialled local side: a plain socket, or TLS to an https upstream.
using TLSSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using LocalStream = std::variant<boost::asio::ip::tcp::socket, std::unique_ptr<TLSSocket>>;

class WebSocketTap;

struct localConn : std::enable_shared_from_this<localConn> {
  using Buffer = std::vector<std::uint8_t>;
  // The loop of the slot that carries the connection (one thread: no strand needed).
  using Executor = boost::asio::any_io_executor;

  localConn(std::string tunnel_id, Executor executor);

  // The tunnel the connection belongs to.
  const std::string tunnelID;
  // Every operation on the socket runs here: the dial, the read loop, the writer and the close.
  const Executor executor;
  // Bytes from the edge in order. Closing it is the `closed` signal: the writer and every
  // producer waiting for room wake up, and buffers still queued are dropped.
  base::BoundedChannel<Buffer> writeCh;

  // Takes the dialled socket unless the connection was closed meanwhile (then the socket is
  // closed and false returned), and starts the writer. On the executor.
  bool attach(LocalStream stream);
  // One read from the attached stream. On the executor.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      boost::asio::mutable_buffer buffer);
  // Writes `bytes` to the local service at once when nothing is queued before them and the
  // socket takes them without waiting; otherwise queues what is left (a copy) like enqueue
  // would, without waiting. False when it could not do either (closed, or the queue is full):
  // the caller then waits with enqueue(). On the executor only.
  bool writeOrQueueNow(std::span<const std::uint8_t> bytes, Buffer& rest);
  bool attached() const { return conn.has_value(); }
  // Queues bytes if there is room right now; `bytes` is left alone when it returns false.
  bool tryEnqueue(Buffer& bytes);
  // Queues bytes for the local service: at once when there is room, otherwise after waiting at
  // most `wait` for it. False when closed or the wait ran out.
  boost::asio::awaitable<bool> enqueue(Buffer bytes, std::chrono::nanoseconds wait);
  // Once-only; any thread. Wakes everything waiting on the connection and closes the socket.
  void close();
  bool isClosed() const { return closed.load(std::memory_order_acquire); }
  // True for the one caller that gets to finish the connection.
  bool claimFinish() { return !terminalOnce.exchange(true, std::memory_order_acq_rel); }

  // The tunnel's counters (none: not counted); set before the connection is registered. Its
  // close counts it closed.
  std::shared_ptr<ClientMetrics> metrics;

  // The dialled stream; only touched on the executor.
  std::optional<LocalStream> conn;
  // Set for a WebSocket upgrade that the inspector watches; never on a plain TCP connection.
  std::shared_ptr<WebSocketTap> tap;
  // Closes the connection when its client ends, also after a reused ID took its table entry.
  base::Context::Subscription onClientEnd;

 private:
  boost::asio::awaitable<void> writeLoop();

  std::atomic<bool> closed{false};
  // Buffers queued or being written: the direct write may go only when it is zero, so bytes
  // keep their order.
  std::atomic<std::size_t> backlog_{0};
  std::atomic<bool> terminalOnce{false};
};

}  // namespace vantro::client
