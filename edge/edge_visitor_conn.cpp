#include "edge/edge_visitor_conn.hpp"

#include "base/duration.hpp"
#include "base/logger.hpp"
#include "base/loop_group.hpp"
#include "base/spawn.hpp"
#include "net/write_now.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vantro::edge {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Queued chunks go out together in one gather write; the cap keeps one write short enough that
// the strand's other work is not held up.
constexpr std::size_t kMaxBatchChunks = 16;
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

}  // namespace

VisitorConn::VisitorConn(std::string id, std::string tunnel_id, std::shared_ptr<ControlConn> slot,
                         tcp::socket socket, const VisitorTimings& timings, ClosedHook on_closed,
                         std::string initial, std::string fail_reply)
    : id_(std::move(id)),
      tunnel_id_(std::move(tunnel_id)),
      slot_(std::move(slot)),
      timings_(timings),
      on_closed_(std::move(on_closed)),
      initial_(std::move(initial)),
      fail_reply_(std::move(fail_reply)),
      socket_(std::move(socket)),
      queue_(socket_.get_executor(), kQueueCapacity) {}

void VisitorConn::Start() {
  base::Spawn(socket_.get_executor(), "edge visitor reader", ReadLoop(shared_from_this()));
  base::Spawn(socket_.get_executor(), "edge visitor writer", WriteLoop(shared_from_this()));
}

asio::awaitable<void> VisitorConn::Deliver(protocol::Bytes payload) {
  if (payload.empty()) co_return;
  answered_ = true;
  // Usually the visitor takes the bytes at once: no copy, no hand-over to the writer.
  if (WriteNow(payload)) co_return;
  const bool queued =
      co_await queue_.OfferFor(Chunk(payload.begin(), payload.end()), timings_.QueueWait);
  if (queued) co_return;
  if (!closed_.load()) {
    base::Logf("[EDGE] visitor {} read nothing for {}, closing it", id_,
               base::FormatDuration(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.QueueWait)));
  }
  Close();
}

bool VisitorConn::WriteNow(protocol::Bytes& payload) {
  // The loop's own thread first: `writer_idle_` belongs to it.
  if (!base::LoopOf(socket_.get_executor()).get_executor().running_in_this_thread()) return false;
  if (!writer_idle_ || closed_.load() || queue_.Ready()) return false;
  error_code ec;
  const std::size_t n =
      net::WriteSomeNow(socket_, asio::buffer(payload.data(), payload.size()), ec);
  if (ec) {
    Close();  // as the writer would on a failed write
    return true;
  }
  payload = payload.subspan(n);
  return payload.empty();
}

void VisitorConn::ClientDisconnected() {
  client_ended_ = true;
  if (draining_.exchange(true)) return;
  // The writer checks `draining_` only when it finds the queue empty; this wakes it should it be
  // waiting on an empty queue right now. A full queue needs no wake-up.
  queue_.TryOffer(Chunk{});
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->StartDrainDeadline(); });
}

void VisitorConn::ClientFailed() {
  if (!fail_reply_.empty() && !answered_.load() &&
      queue_.TryOffer(Chunk(fail_reply_.begin(), fail_reply_.end()))) {
    ClientDisconnected();  // the writer delivers the reply, then closes
    return;
  }
  client_ended_ = true;
  Close();
}

void VisitorConn::Close() {
  if (closed_.exchange(true)) return;
  queue_.Close();
  if (on_closed_) on_closed_(*this);
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
    if (self->drain_deadline_) self->drain_deadline_->cancel();
  });
}

// A visitor that stops reading must not keep a finished connection open for ever.
void VisitorConn::StartDrainDeadline() {
  if (closed_.load()) return;
  drain_deadline_.emplace(socket_.get_executor(), timings_.DrainTimeout);
  drain_deadline_->async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->Close();
  });
}

asio::awaitable<bool> VisitorConn::SendToClient(Result<protocol::Frame> frame) {
  if (!frame) co_return false;  // identifiers too long: cannot happen with the edge's own ids
  const bool sent =
      co_await slot_->Send(OutFrame::FromFrame(std::move(*frame)), timings_.SlotSendWait);
  co_return sent;
}

// Reading starts at once, before the client's "connect_ack": the client queues early bytes, and
// the first bytes of a request then leave without waiting a round trip.
asio::awaitable<void> VisitorConn::ReadLoop(std::shared_ptr<VisitorConn> self) {
  const bool announced = co_await self->SendToClient(
      protocol::EncodeBinaryConnectionEvent(self->tunnel_id_, self->id_, protocol::kEventConnect));
  if (!announced) {
    // The client never heard of this connection, so it needs no goodbye either.
    self->client_ended_ = true;
    self->Close();
    co_return;
  }
  bool sent = true;
  for (std::size_t at = 0; sent && at < self->initial_.size(); at += kReadChunkBytes) {
    const auto piece = std::string_view(self->initial_).substr(at, kReadChunkBytes);
    sent = co_await self->SendToClient(
        protocol::EncodeBinaryDataForward(self->tunnel_id_, self->id_, protocol::AsBytes(piece)));
  }
  self->initial_ = std::string();
  // Reads go straight into the payload area of the next frame.
  protocol::DataForwardReads reads(self->tunnel_id_, self->id_, kSmallReadBytes, kReadChunkBytes);
  bool read_failed = false;
  while (sent) {
    auto room = reads.Prepare();
    if (!room) break;
    auto [ec, n] =
        co_await self->socket_.async_read_some(asio::buffer(room->data(), room->size()), kTuple);
    if (ec) {
      read_failed = true;
      break;
    }
    if (self->client_ended_.load()) break;
    if (n == 0) continue;
    sent = co_await self->SendToClient(reads.Finish(n));
  }
  // The client ended it and the visitor is still there: the writer delivers what is queued and
  // then closes.
  if (self->client_ended_.load() && !read_failed) co_return;
  self->Close();
  if (self->client_ended_.load()) co_return;
  // Sent from here only, after this connection's last data frame, so it is sent at most once.
  co_await self->SendToClient(protocol::EncodeBinaryConnectionEvent(self->tunnel_id_, self->id_,
                                                                    protocol::kEventDisconnect));
}

asio::awaitable<void> VisitorConn::WriteLoop(std::shared_ptr<VisitorConn> self) {
  std::vector<Chunk> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    std::optional<Chunk> next = self->queue_.TryReceive();
    if (!next) {
      if (self->draining_.load()) break;  // everything the client sent has been written
      self->writer_idle_ = true;          // Deliver may write past the queue meanwhile
      auto received = co_await self->queue_.Receive();
      self->writer_idle_ = false;
      if (!received) break;  // closed
      next = std::move(received);
    }
    batch.clear();
    std::size_t bytes = 0;
    while (next) {
      if (!next->empty()) {
        bytes += next->size();
        batch.push_back(std::move(*next));
      }
      if (batch.size() >= kMaxBatchChunks || bytes >= kMaxBatchBytes) break;
      next = self->queue_.TryReceive();
    }
    if (batch.empty()) continue;
    buffers.clear();
    for (const auto& chunk : batch) buffers.push_back(asio::buffer(chunk));
    auto [ec, n] = co_await asio::async_write(self->socket_, buffers, kTuple);
    if (ec) break;
  }
  self->Close();
}

}  // namespace vantro::edge
