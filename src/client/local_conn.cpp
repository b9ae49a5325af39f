#include "client/local_conn.hpp"

#include "base/spawn.hpp"
#include "net/write_now.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vantro::client {

namespace asio = boost::asio;

localConn::localConn(std::string tunnel_id, Executor conn_executor)
    : tunnelID(std::move(tunnel_id)),
      executor(std::move(conn_executor)),
      writeCh(executor, kLocalWriteQueueCapacity) {}

bool localConn::tryEnqueue(Buffer& bytes) {
  if (isClosed() || !writeCh.TryOfferKeep(bytes)) return false;
  ++backlog_;
  return true;
}

namespace {

asio::ip::tcp::socket& lowestLayer(LocalStream& stream) {
  if (auto* plain = std::get_if<asio::ip::tcp::socket>(&stream)) return *plain;
  return std::get<std::unique_ptr<TLSSocket>>(stream)->next_layer();
}

}  // namespace

bool localConn::attach(LocalStream stream) {
  // Runs on the executor, as does the close of the socket posted by close(): whichever comes
  // second sees the other's work.
  if (isClosed()) {
    boost::system::error_code ignored;
    lowestLayer(stream).close(ignored);
    return false;
  }
  conn.emplace(std::move(stream));
  base::Spawn(executor, "local connection writer",
              [self = shared_from_this()] { return self->writeLoop(); });
  return true;
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> localConn::readSome(
    asio::mutable_buffer buffer) {
  if (!conn) co_return std::tuple(boost::system::error_code(asio::error::not_connected), 0);
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  if (auto* plain = std::get_if<asio::ip::tcp::socket>(&*conn)) {
    co_return co_await plain->async_read_some(buffer, kTuple);
  }
  co_return co_await std::get<std::unique_ptr<TLSSocket>>(*conn)->async_read_some(buffer, kTuple);
}

bool localConn::writeOrQueueNow(std::span<const std::uint8_t> bytes, Buffer& rest) {
  if (isClosed()) return false;
  std::size_t done = 0;
  auto* plain = conn ? std::get_if<asio::ip::tcp::socket>(&*conn) : nullptr;
  if (plain && backlog_ == 0) {
    // Nothing ahead of these bytes: straight to the socket, with no hand-over to the writer
    // and no wake-up of it.
    boost::system::error_code ec;
    done = net::WriteSomeNow(*plain, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) {
      close();  // the read loop then fails and finishes the connection
      return true;
    }
    if (done == bytes.size()) return true;
  }
  rest.assign(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end());
  if (!writeCh.TryOfferKeep(rest)) return false;
  ++backlog_;
  return true;
}

asio::awaitable<bool> localConn::enqueue(Buffer bytes, std::chrono::nanoseconds wait) {
  if (isClosed()) co_return false;
  const bool queued = co_await writeCh.OfferFor(std::move(bytes), wait);
  if (queued) ++backlog_;
  co_return queued;
}

asio::awaitable<void> localConn::writeLoop() {
  // What has queued up meanwhile leaves in one gather write: a local service that fell behind
  // catches up with a system call per batch, not one per frame.
  constexpr std::size_t kMaxBatch = 16;
  std::vector<Buffer> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    std::optional<Buffer> next = co_await writeCh.Receive();
    if (!next || !conn) break;  // closed: whatever is still queued is dropped
    batch.clear();
    batch.push_back(std::move(*next));
    while (batch.size() < kMaxBatch) {
      auto more = writeCh.TryReceive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    buffers.clear();
    for (const auto& bytes : batch) buffers.push_back(asio::buffer(bytes));
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    boost::system::error_code ec;
    if (auto* plain = std::get_if<asio::ip::tcp::socket>(&*conn)) {
      std::tie(ec, std::ignore) = co_await asio::async_write(*plain, buffers, kTuple);
    } else {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(*std::get<std::unique_ptr<TLSSocket>>(*conn), buffers, kTuple);
    }
    backlog_ -= batch.size();
    if (ec) {
      // The read loop then fails on the closed socket and finishes the connection.
      close();
      break;
    }
  }
}

void localConn::close() {
  if (closed.exchange(true, std::memory_order_acq_rel)) return;
  if (metrics) metrics->connectionClosed();
  writeCh.Close();
  asio::post(executor, [self = shared_from_this()] {
    if (self->conn) {
      boost::system::error_code ignored;
      auto& socket = lowestLayer(*self->conn);
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  });
}

}  // namespace vantro::client
