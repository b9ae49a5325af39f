#include "net/ws_stream_connection.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/random.hpp"
#include "net/coalescing_stream.hpp"
#include "net/tcp_dial.hpp"

namespace vantro::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Beast masks a client frame into its write buffer and writes it buffer by buffer; this size lets
// a 32 KiB data frame leave in one write.
constexpr std::size_t kWriteBufferBytes = 128 * 1024;
// Room made in the caller's read buffer so that a large message arrives in few reads.
constexpr std::size_t kReadBufferBytes = 64 * 1024;

// The largest header of a single unfragmented frame: two bytes, a 64-bit length, a mask key.
constexpr std::size_t kMaxFrameHeader = 14;

// Four bytes of the key that masks a client's frame. They come from the system's cryptographic
// source, drawn in batches: a visitor chooses the payload, and a key it could predict would let
// it choose the bytes on the wire too.
// Nothing when the source fails; the message then goes through Beast, which masks on its own.
std::optional<std::array<std::uint8_t, 4>> NextMaskKey() {
  thread_local std::vector<std::uint8_t> batch;
  thread_local std::size_t used = 0;
  if (used + 4 > batch.size()) {
    auto fresh = base::RandomBytes(4096);
    if (!fresh) return std::nullopt;
    batch = std::move(*fresh);
    used = 0;
  }
  std::array<std::uint8_t, 4> key;
  std::memcpy(key.data(), batch.data() + used, 4);
  used += 4;
  return key;
}

// Writes the header of one final frame (RFC 6455 section 5.2) of `size` payload bytes, with
// the mask key when there is one. Returns the header's size.
std::size_t EncodeFrameHeader(std::array<std::uint8_t, kMaxFrameHeader>& header, std::uint64_t size,
                              bool binary, const std::optional<std::array<std::uint8_t, 4>>& key) {
  const bool masked = key.has_value();
  std::size_t at = 0;
  header[at++] = 0x80 | (binary ? 0x2 : 0x1);
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (size < 126) {
    header[at++] = mask_bit | static_cast<std::uint8_t>(size);
  } else if (size <= 0xffff) {
    header[at++] = mask_bit | 126;
    header[at++] = static_cast<std::uint8_t>(size >> 8);
    header[at++] = static_cast<std::uint8_t>(size);
  } else {
    header[at++] = mask_bit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      header[at++] = static_cast<std::uint8_t>(size >> shift);
    }
  }
  if (!masked) return at;
  std::memcpy(header.data() + at, key->data(), 4);
  return at + 4;
}

// Masks `from` with `key` into `to`, which may be the same bytes (masking in place).
void MaskInto(std::uint8_t* to, const std::uint8_t* from, std::size_t size,
              const std::array<std::uint8_t, 4>& key) {
  // Sixteen bytes at a time in four independent lanes, then the tail; the key repeats every
  // four bytes. A vector type of the compiler's, so that any x86-64 build uses SSE registers.
  using Block = std::uint8_t __attribute__((vector_size(16)));
  Block key16;
  for (int i = 0; i < 16; ++i) key16[i] = key[i % 4];
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    Block b0, b1, b2, b3;
    std::memcpy(&b0, from + i, 16);
    std::memcpy(&b1, from + i + 16, 16);
    std::memcpy(&b2, from + i + 32, 16);
    std::memcpy(&b3, from + i + 48, 16);
    b0 ^= key16;
    b1 ^= key16;
    b2 ^= key16;
    b3 ^= key16;
    std::memcpy(to + i, &b0, 16);
    std::memcpy(to + i + 16, &b1, 16);
    std::memcpy(to + i + 32, &b2, 16);
    std::memcpy(to + i + 48, &b3, 16);
  }
  for (; i + 16 <= size; i += 16) {
    Block block;
    std::memcpy(&block, from + i, 16);
    block ^= key16;
    std::memcpy(to + i, &block, 16);
  }
  for (; i < size; ++i) to[i] = from[i] ^ key[i % 4];
}

websocket::stream_base::duration Timeout(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return websocket::stream_base::none();
  return std::chrono::duration_cast<websocket::stream_base::duration>(d);
}

class BeastWsConnection final : public WsStreamConnection,
                                public std::enable_shared_from_this<BeastWsConnection> {
 public:
  explicit BeastWsConnection(AnyStream stream)
      : loop_(stream.get_executor()), ws_(std::move(stream)) {
    // Installed once; SetPongHandler only swaps the function it calls. A close frame is kept
    // as soon as it is read: a peer that drops TCP before the close handshake is over still
    // said why it closed.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && on_pong_) on_pong_();
      if (kind == websocket::frame_type::close &&
          peer_close_code_.load(std::memory_order_relaxed) < 0) {
        peer_close_reason_.assign(payload.data(), payload.size());  // the close reason
        peer_close_code_.store(static_cast<int>(ws_.reason().code), std::memory_order_release);
      }
    });
    // Messages leave as single frames; the peers' limits are on messages anyway.
    ws_.auto_fragment(false);
  }

  asio::awaitable<Status> Handshake(std::string host, std::string target,
                                    std::string user_agent) override {
    // The client keeps its own deadlines; Beast's would only get in the way.
    websocket::stream_base::timeout no_timeouts;
    no_timeouts.handshake_timeout = websocket::stream_base::none();
    no_timeouts.idle_timeout = websocket::stream_base::none();
    no_timeouts.keep_alive_pings = false;
    ws_.set_option(no_timeouts);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.set_option(websocket::stream_base::decorator(
        [agent = std::move(user_agent)](websocket::request_type& req) {
          req.set(http::field::user_agent, agent);
        }));
    websocket::response_type res;
    client_ = true;
    auto [ec] = co_await ws_.async_handshake(res, host, target, kUseTuple);
    handshake_status_ = static_cast<int>(res.result_int());
    if (!ec) co_return Ok();
    if (res.result_int() != 0 && res.result_int() != 101) {
      co_return Failf("websocket: bad handshake (HTTP {})", res.result_int());
    }
    co_return Failf("websocket: bad handshake: {}", ErrorText(ec));
  }

  int HandshakeStatus() const override { return handshake_status_; }

  asio::awaitable<boost::system::error_code> Accept(const http::request<http::string_body>& req,
                                                    const WsServerSettings& settings) override {
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = Timeout(settings.HandshakeTimeout);
    timeouts.idle_timeout = Timeout(settings.IdleTimeout);
    timeouts.keep_alive_pings = false;  // the client pings; silence means it is gone
    ws_.set_option(timeouts);
    if (!settings.ServerName.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [name = settings.ServerName](websocket::response_type& res) {
            res.set(http::field::server, name);
          }));
    }
    auto [ec] = co_await ws_.async_accept(req, kUseTuple);
    co_return ec;
  }

  asio::any_io_executor executor() override { return loop_; }

  void SetReadMessageMax(std::size_t bytes) override { ws_.read_message_max(bytes); }

  void SetPongHandler(std::function<void()> on_pong) override { on_pong_ = std::move(on_pong); }

  asio::awaitable<boost::system::error_code> Read(beast::flat_buffer& buffer,
                                                  bool& binary) override {
    if (buffer.capacity() < kReadBufferBytes && buffer.max_size() >= kReadBufferBytes) {
      buffer.reserve(kReadBufferBytes);
    }
    auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
    (void)n;
    binary = ws_.got_binary();
    co_return ec;
  }

  asio::awaitable<boost::system::error_code> Write(std::span<const std::uint8_t> data,
                                                   bool binary) override {
    // A corked writer's message is framed here, straight into the batch (masked on the way for
    // a client): one pass over the bytes, where Beast would copy, mask and copy again, and no
    // completion posted through the event loop.
    if (auto& stream = ws_.next_layer(); stream.CanGather() && ws_.is_open()) {
      std::optional<std::array<std::uint8_t, 4>> key;
      if (!client_ || (key = NextMaskKey())) {
        std::array<std::uint8_t, kMaxFrameHeader> header;
        const std::size_t header_size = EncodeFrameHeader(header, data.size(), binary, key);
        std::uint8_t* out = stream.Extend(header_size + data.size());
        std::memcpy(out, header.data(), header_size);
        if (key) {
          MaskInto(out + header_size, data.data(), data.size(), *key);
        } else if (!data.empty()) {
          std::memcpy(out + header_size, data.data(), data.size());
        }
        co_return boost::system::error_code{};
      }
    }
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kUseTuple);
    (void)n;
    co_return ec;
  }

  SendNow TrySendNow(std::span<const std::span<std::uint8_t>> payloads, bool binary) override {
    auto& stream = ws_.next_layer();
    if (payloads.size() > kMaxSendNowMessages || !ws_.is_open() || !stream.CanWriteNow()) {
      return SendNow::NotNow;
    }
    std::array<std::optional<std::array<std::uint8_t, 4>>, kMaxSendNowMessages> keys;
    for (std::size_t i = 0; client_ && i < payloads.size(); ++i) {
      if (!(keys[i] = NextMaskKey())) return SendNow::NotNow;
    }
    std::array<std::array<std::uint8_t, kMaxFrameHeader>, kMaxSendNowMessages> headers;
    std::array<asio::const_buffer, 2 * kMaxSendNowMessages> buffers;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const std::size_t header_size =
          EncodeFrameHeader(headers[i], payloads[i].size(), binary, keys[i]);
      if (keys[i]) MaskInto(payloads[i].data(), payloads[i].data(), payloads[i].size(), *keys[i]);
      buffers[2 * i] = asio::const_buffer(headers[i].data(), header_size);
      buffers[2 * i + 1] = asio::const_buffer(payloads[i].data(), payloads[i].size());
    }
    bool flush_due = false;
    if (!stream.WriteNowIfIdle(std::span(buffers.data(), 2 * payloads.size()), flush_due)) {
      return SendNow::NotNow;
    }
    return flush_due ? SendNow::FlushDue : SendNow::Sent;
  }

  void Cork() override { ws_.next_layer().Cork(); }
  void Trim() override { ws_.next_layer().Trim(); }
  std::size_t Corked() const override { return ws_.next_layer().Pending(); }
  asio::awaitable<boost::system::error_code> Flush() override { return ws_.next_layer().Flush(); }

  asio::awaitable<boost::system::error_code> Ping() override {
    auto [ec] = co_await ws_.async_ping({}, kUseTuple);
    co_return ec;
  }

  asio::awaitable<boost::system::error_code> Close(std::uint16_t code) override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason(code), kUseTuple);
    if (ec) CloseSocket();
    co_return ec;
  }

  void ShutdownSend() override {
    asio::dispatch(loop_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      boost::system::error_code ignored;
      self->ws_.next_layer().next_layer().Lowest().socket().shutdown(
          asio::ip::tcp::socket::shutdown_send, ignored);
    });
  }

  void CloseNow() override {
    // The socket belongs to the loop; closing it there fails whatever is pending.
    asio::dispatch(loop_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->CloseSocket();
    });
  }

  bool IsOpen() const override { return ws_.is_open(); }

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
  void CloseSocket() {
    boost::system::error_code ignored;
    auto& socket = ws_.next_layer().next_layer().Lowest().socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::any_io_executor loop_;  // of one thread
  // Without compression support: neither side offers it, and the code is not compiled.
  websocket::stream<CoalescingStream, false> ws_;
  std::function<void()> on_pong_;
  int handshake_status_ = 0;
  // The client side masks what it sends.
  bool client_ = false;
  // Written once, on the loop, when the peer's close frame is read; the reason before the
  // code, so that a reader who sees the code may read the reason.
  std::atomic<int> peer_close_code_{-1};
  std::string peer_close_reason_;
};

}  // namespace

std::shared_ptr<WsStreamConnection> NewWsStreamConnection(AnyStream stream) {
  return std::make_shared<BeastWsConnection>(std::move(stream));
}

}  // namespace vantro::net
