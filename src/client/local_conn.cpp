#include "client/local_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vantro::client {

namespace asio = boost::asio;

localConn::localConn(std::string tunnel_id, Strand conn_strand)
    : tunnelID(std::move(tunnel_id)),
      strand(std::move(conn_strand)),
      writeCh(strand, kLocalWriteQueueCapacity) {}

bool localConn::tryEnqueue(Buffer& bytes) {
  return !isClosed() && writeCh.TryOfferKeep(bytes);
}

bool localConn::attach(asio::ip::tcp::socket socket) {
  // Runs on the strand, as does the close of the socket posted by close(): whichever comes
  // second sees the other's work.
  if (isClosed()) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return false;
  }
  conn.emplace(std::move(socket));
  asio::co_spawn(strand, [self = shared_from_this()] { return self->writeLoop(); },
                 asio::detached);
  return true;
}

asio::awaitable<bool> localConn::enqueue(Buffer bytes, std::chrono::nanoseconds wait) {
  if (isClosed()) co_return false;
  const bool queued = co_await writeCh.OfferFor(std::move(bytes), wait);
  co_return queued;
}

asio::awaitable<void> localConn::writeLoop() {
  for (;;) {
    std::optional<Buffer> next = co_await writeCh.Receive();
    if (!next || !conn) break;  // closed: whatever is still queued is dropped
    auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(*next),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      // The read loop then fails on the closed socket and finishes the connection.
      close();
      break;
    }
  }
}

void localConn::close() {
  if (closed.exchange(true, std::memory_order_acq_rel)) return;
  writeCh.Close();
  asio::post(strand, [self = shared_from_this()] {
    if (self->conn) {
      boost::system::error_code ignored;
      self->conn->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      self->conn->close(ignored);
    }
  });
}

}  // namespace vantro::client
