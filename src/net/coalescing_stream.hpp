// A write-buffering layer under a Beast WebSocket stream, so that a writer with several messages
// queued sends them all in one system call instead of one each.
//
// The writer corks the layer, writes its messages through the WebSocket stream as usual (each
// is framed and masked by Beast, then only appended here), and flushes once its queue runs dry.
// Uncorked, writes go straight to the next layer. Writes that Beast makes on its own while a
// flush is under way (a pong, a close) are appended and leave with the flush, in order; they
// never run beside it.
//
// A corked writer may also frame a message itself and gather it here (Extend), with no trip
// through Beast or the event loop, when none of Beast's own writes is on its way.
//
// A message framed above may also skip the writer (WriteNowIfIdle) when nothing is gathered or
// on its way: it goes to the socket at once, and what the socket does not take is gathered for
// the writer's next flush.
//
// All on the connection's loop, like the WebSocket stream above it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "net/any_stream.hpp"
#include "net/write_now.hpp"

namespace vantro::net {

// Bytes gathered for one write. Growing it neither zero-fills the new room (it is written over
// at once) nor copies byte by byte.
class ByteBatch {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  void clear() { size_ = 0; }
  // Empties the batch and gives its memory back.
  void Release() {
    data_.reset();
    size_ = capacity_ = 0;
  }
  // Room for `n` more bytes at the end, for the caller to fill.
  std::uint8_t* Extend(std::size_t n) {
    if (n > capacity_ - size_) Grow(size_ + n);
    std::uint8_t* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void swap(ByteBatch& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void Grow(std::size_t need) {
    const std::size_t capacity = std::max({need, 2 * capacity_, std::size_t{4096}});
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    capacity_ = capacity;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class CoalescingStream {
 public:
  using next_layer_type = AnyStream;
  using executor_type = AnyStream::executor_type;

  explicit CoalescingStream(AnyStream next) : next_(std::move(next)) {}

  AnyStream& next_layer() { return next_; }
  const AnyStream& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // Writes from here on are gathered until Flush.
  void Cork() { corked_ = true; }
  // A plain stream with nothing gathered, corked or on its way: a write may go to the socket
  // right now without landing in the middle of another.
  bool CanWriteNow() {
    return !corked_ && !flushing_ && pending_.empty() && writing_ == 0 && !next_.Secure();
  }

  // Writes `buffers` past the event loop when CanWriteNow: the socket takes what it can at
  // once, and the rest is gathered for the next Flush, which `flush_due` then asks for. False,
  // with nothing written, when it cannot.
  bool WriteNowIfIdle(std::span<const boost::asio::const_buffer> buffers, bool& flush_due) {
    flush_due = false;
    if (!CanWriteNow()) return false;
    boost::system::error_code ec;
    std::size_t sent = WriteSomeNow(next_.Lowest().socket(), buffers, ec);
    // A broken socket shows itself to the writer's Flush and to the reader; the bytes are
    // gathered as if the socket had been full, and fail with the flush.
    for (const auto& b : buffers) {
      const std::size_t skip = std::min(sent, b.size());
      sent -= skip;
      Append(boost::asio::const_buffer(static_cast<const std::uint8_t*>(b.data()) + skip,
                                       b.size() - skip));
    }
    flush_due = !pending_.empty();
    return true;
  }
  // True when a message framed above may be gathered into the batch: the writer has corked,
  // and no write of Beast's own is on its way to the socket (it would land in its middle).
  bool CanGather() const { return corked_ && writing_ == 0; }
  // Room for `n` more bytes at the end of the batch, for the caller to fill at once.
  std::uint8_t* Extend(std::size_t n) { return pending_.Extend(n); }

  // Appends without zero-filling first.
  template <class ConstBufferSequence>
  void Append(const ConstBufferSequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer b(*it);
      if (b.size() > 0) std::memcpy(pending_.Extend(b.size()), b.data(), b.size());
    }
  }

  // Bytes gathered and not yet flushed.
  std::size_t Pending() const { return pending_.size(); }

  // Writes everything gathered in one go (and whatever Beast appends meanwhile), then uncorks.
  boost::asio::awaitable<boost::system::error_code> Flush() {
    flushing_ = true;
    boost::system::error_code ec;
    while (!pending_.empty() && !ec) {
      sending_.swap(pending_);
      std::size_t sent = 0;
      if (!next_.Secure()) {
        // A plain socket usually takes the whole batch at once: written here, without a trip
        // through the event loop; only what it cannot take now waits for it.
        sent = WriteSomeNow(next_.Lowest().socket(),
                            boost::asio::buffer(sending_.data(), sending_.size()), ec);
      }
      if (!ec && sent < sending_.size()) {
        auto [wec, n] = co_await boost::asio::async_write(
            next_, boost::asio::buffer(sending_.data() + sent, sending_.size() - sent),
            boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        ec = wec;
      }
      sending_.clear();
    }
    flushing_ = false;
    corked_ = false;
    if (ec) pending_.clear();
    co_return ec;
  }

  // Gives back the buffers a busy stretch grew, for a writer that has run out of work: they are
  // kept between the flushes of a busy stream, where freeing them would cost fresh pages for
  // every batch.
  void Trim() {
    if (flushing_ || !pending_.empty()) return;
    if (sending_.capacity() > kKeepBytes) sending_.Release();
    if (pending_.capacity() > kKeepBytes) pending_.Release();
  }

  // Reads. Beast reads a frame's header into a small buffer of its own, then the payload into
  // the caller's: two system calls per frame. While the peer streams (the last read filled
  // what it was given), a small read is made with room for much more instead, and the reads
  // after it are served from what it brought, so that a run of large frames costs about one
  // system call per read-ahead buffer. A quiet stream holds no read-ahead buffer.
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          if (ahead_begin_ < ahead_end_) {
            const std::size_t n = TakeAhead(bufs);
            // Completed later, never inside the initiating call.
            boost::asio::post(next_.get_executor(), [handler = std::move(handler), n]() mutable {
              std::move(handler)(boost::system::error_code{}, n);
            });
            return;
          }
          const std::size_t want = boost::asio::buffer_size(bufs);
          if (!streaming_ || want >= kReadAheadBytes / 2) {
            if (!streaming_) ahead_.reset();
            next_.async_read_some(
                bufs,
                boost::asio::bind_executor(
                    next_.get_executor(), [this, want, handler = std::move(handler)](
                                              boost::system::error_code ec, std::size_t n) mutable {
                      streaming_ = !ec && n == want && want > 0;
                      std::move(handler)(ec, n);
                    }));
            return;
          }
          if (!ahead_) ahead_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAheadBytes);
          next_.async_read_some(
              boost::asio::buffer(ahead_.get(), kReadAheadBytes),
              boost::asio::bind_executor(next_.get_executor(),
                                         [this, bufs, handler = std::move(handler)](
                                             boost::system::error_code ec, std::size_t n) mutable {
                                           ahead_begin_ = 0;
                                           ahead_end_ = ec ? 0 : n;
                                           // More than the caller asked for came: the peer is still
                                           // streaming.
                                           streaming_ = ahead_end_ > boost::asio::buffer_size(bufs);
                                           std::move(handler)(ec, ec ? 0 : TakeAhead(bufs));
                                         }));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          if (!corked_ && !flushing_ && pending_.empty()) {
            // Counted while on its way, so that WriteNowIfIdle never cuts into it.
            ++writing_;
            next_.async_write_some(
                bufs,
                boost::asio::bind_executor(
                    next_.get_executor(), [this, handler = std::move(handler)](
                                              boost::system::error_code ec, std::size_t n) mutable {
                      --writing_;
                      std::move(handler)(ec, n);
                    }));
            return;
          }
          const std::size_t n = boost::asio::buffer_size(bufs);
          Append(bufs);
          // Completed later, never inside the initiating call.
          boost::asio::post(next_.get_executor(),
                            [handler = std::move(handler), n]() mutable { handler({}, n); });
        },
        token, buffers);
  }

 private:
  static constexpr std::size_t kKeepBytes = 256 * 1024;
  template <class MutableBufferSequence>
  std::size_t TakeAhead(const MutableBufferSequence& buffers) {
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(ahead_.get() + ahead_begin_, ahead_end_ - ahead_begin_));
    ahead_begin_ += n;
    return n;
  }

  static constexpr std::size_t kReadAheadBytes = 64 * 1024;

  AnyStream next_;
  std::unique_ptr<std::uint8_t[]> ahead_;
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
  bool streaming_ = false;
  ByteBatch pending_;
  ByteBatch sending_;
  bool corked_ = false;
  bool flushing_ = false;
  // Writes passed straight to the next layer and not yet complete.
  int writing_ = 0;
};

// The WebSocket stream ends its connection through the layer below.
inline void teardown(boost::beast::role_type role, CoalescingStream& stream,
                     boost::system::error_code& ec) {
  stream.next_layer().Teardown(role, ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, CoalescingStream& stream,
                    TeardownHandler&& handler) {
  stream.next_layer().AsyncTeardown(role,
                                    AnyStream::DoneHandler(std::forward<TeardownHandler>(handler)));
}

}  // namespace vantro::net
