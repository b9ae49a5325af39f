// The WsConnection behind the interface: a Beast WebSocket over a plain or TLS TCP stream, all
// on one event loop. Internal to the dialer; other code sees only WsConnection.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/coalescing_stream.hpp"
#include "net/ws_connection.hpp"

namespace vantro::net {

// Beast masks a client frame into its write buffer and writes it buffer by buffer; this size lets
// a 32 KiB data frame leave in one write.
inline constexpr std::size_t kWsWriteBufferBytes = 128 * 1024;
// Room made in the caller's read buffer so that a large message arrives in few reads.
inline constexpr std::size_t kWsReadBufferBytes = 64 * 1024;

template <class NextLayer>
class BeastWsConnection final : public WsConnection,
                                public std::enable_shared_from_this<BeastWsConnection<NextLayer>> {
 public:
  using Stream = boost::beast::websocket::stream<NextLayer>;

  template <class... Args>
  explicit BeastWsConnection(boost::asio::any_io_executor loop, Args&&... args)
      : loop_(loop), ws_(loop, std::forward<Args>(args)...) {
    // Installed once; SetPongHandler only swaps the function it calls. A close frame is kept
    // as soon as it is read: a peer that drops TCP before the close handshake is over still
    // said why it closed.
    ws_.control_callback(
        [this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
          if (kind == boost::beast::websocket::frame_type::pong && on_pong_) on_pong_();
          if (kind == boost::beast::websocket::frame_type::close &&
              peer_close_code_.load(std::memory_order_relaxed) < 0) {
            peer_close_reason_.assign(payload.data(), payload.size());  // the close reason
            peer_close_code_.store(static_cast<int>(ws_.reason().code), std::memory_order_release);
          }
        });
  }

  Stream& stream() { return ws_; }

  boost::asio::any_io_executor executor() override { return loop_; }

  void SetReadMessageMax(std::size_t bytes) override { ws_.read_message_max(bytes); }

  void SetPongHandler(std::function<void()> on_pong) override { on_pong_ = std::move(on_pong); }

  boost::asio::awaitable<boost::system::error_code> Read(boost::beast::flat_buffer& buffer,
                                                         bool& binary) override {
    if (buffer.capacity() < kWsReadBufferBytes && buffer.max_size() >= kWsReadBufferBytes) {
      buffer.reserve(kWsReadBufferBytes);
    }
    auto [ec, n] =
        co_await ws_.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    binary = ws_.got_binary();
    co_return ec;
  }

  boost::asio::awaitable<boost::system::error_code> Write(std::span<const std::uint8_t> data,
                                                          bool binary) override {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(data.data(), data.size()),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  void Cork() override { ws_.next_layer().Cork(); }
  std::size_t Corked() const override { return ws_.next_layer().Pending(); }
  boost::asio::awaitable<boost::system::error_code> Flush() override {
    return ws_.next_layer().Flush();
  }

  boost::asio::awaitable<boost::system::error_code> Ping() override {
    auto [ec] = co_await ws_.async_ping({}, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }

  void CloseNow() override {
    // The socket belongs to the loop; closing it there fails whatever is pending.
    boost::asio::dispatch(loop_, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(self->ws_).socket().close(ignored);
      }
    });
  }

  std::optional<std::uint16_t> PeerCloseCode() const override {
    const int code = peer_close_code_.load(std::memory_order_acquire);
    if (code < 0) return std::nullopt;
    return static_cast<std::uint16_t>(code);
  }

  std::string PeerCloseReason() const override {
    if (peer_close_code_.load(std::memory_order_acquire) < 0) return {};
    return peer_close_reason_;
  }

 private:
  boost::asio::any_io_executor loop_;  // of one thread
  Stream ws_;
  std::function<void()> on_pong_;
  // Written once, on the loop, when the peer's close frame is read; the reason before the
  // code, so that a reader who sees the code may read the reason.
  std::atomic<int> peer_close_code_{-1};
  std::string peer_close_reason_;
};

}  // namespace vantro::net
