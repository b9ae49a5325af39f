/*
 * Type-erases a Beast TCP or TLS stream behind AnyStream. The Impl interface declares every
 * operation AnyStream needs, StreamImpl implements it for one concrete stream type, and each
 * AnyStream method forwards through impl_. A read or write starts in the header templates, which
 * copy up to kMaxBuffers buffers into the Impl's slots and then call StartRead or StartWrite with
 * the count. StreamImpl issues the real operation over those slots, with the handler bound to the
 * stream's executor.
 */
#include "net/any_stream.hpp"

#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vantro::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

struct AnyStream::Impl {
  virtual ~Impl() = default;
  virtual executor_type Executor() = 0;
  virtual beast::tcp_stream& Lowest() = 0;
  virtual bool Secure() const = 0;
  virtual void Read(std::size_t count, IoHandler handler) = 0;
  virtual void Write(std::size_t count, IoHandler handler) = 0;
  virtual asio::awaitable<void> Shutdown(std::chrono::steady_clock::duration timeout) = 0;
  virtual void Teardown(beast::role_type role, error_code& ec) = 0;
  virtual void AsyncTeardown(beast::role_type role, DoneHandler handler) = 0;

  // The slots live in the heap-allocated Impl, so their address stays fixed while an operation
  // runs even if the owning AnyStream is moved; with one array each, only one read and one write
  // may be in flight at a time.
  std::array<asio::mutable_buffer, kMaxBuffers> read_slots;
  std::array<asio::const_buffer, kMaxBuffers> write_slots;
};

namespace {

template <class Stream>
class StreamImpl final : public AnyStream::Impl {
 public:
  explicit StreamImpl(Stream stream) : stream_(std::move(stream)) {}

  AnyStream::executor_type Executor() override { return stream_.get_executor(); }
  beast::tcp_stream& Lowest() override { return beast::get_lowest_layer(stream_); }
  // True for any stream type other than plain tcp_stream, which here means only the TLS stream.
  bool Secure() const override { return !std::is_same_v<Stream, beast::tcp_stream>; }

  void Read(std::size_t count, AnyStream::IoHandler handler) override {
    // Only the first count slots form the buffer sequence; the header templates keep count at most
    // kMaxBuffers.
    stream_.async_read_some(std::span<const asio::mutable_buffer>(read_slots.data(), count),
                            OnLoop(std::move(handler)));
  }

  void Write(std::size_t count, AnyStream::IoHandler handler) override {
    stream_.async_write_some(std::span<const asio::const_buffer>(write_slots.data(), count),
                             OnLoop(std::move(handler)));
  }

  asio::awaitable<void> Shutdown(std::chrono::steady_clock::duration timeout) override {
    error_code ignored;
    // A plain stream only half-closes for sending: the socket stays open, and any error is
    // ignored.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    } else {
      // The expiry on the TCP layer bounds how long the TLS close_notify exchange may wait for the
      // peer.
      beast::get_lowest_layer(stream_).expires_after(timeout);
      auto [ec] = co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
      (void)ec;  // the peer may simply have gone; nothing is left to do either way
      // The socket is closed whether the shutdown succeeded, failed or timed out.
      beast::get_lowest_layer(stream_).close();
    }
  }

  void Teardown(beast::role_type role, error_code& ec) override {
    using beast::websocket::teardown;
    // The using-declaration lets the unqualified call find Beast's overload for this stream type,
    // including the TLS one from websocket/ssl.hpp.
    teardown(role, stream_, ec);
  }

  void AsyncTeardown(beast::role_type role, AnyStream::DoneHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, OnLoop(std::move(handler)));
  }

 private:
  // A type-erased handler names an executor that cannot be asked for non-blocking posts, which
  // the stream operations need. Every caller here waits on the stream's own loop (one thread),
  // so the handler is bound to it.
  template <class Handler>
  auto OnLoop(Handler handler) {
    return asio::bind_executor(stream_.get_executor(), std::move(handler));
  }

  Stream stream_;
};

}  // namespace

// Each constructor picks the StreamImpl instantiation for its stream type and moves the stream
// into it.
AnyStream::AnyStream(beast::tcp_stream stream)
    : impl_(std::make_unique<StreamImpl<beast::tcp_stream>>(std::move(stream))) {}
AnyStream::AnyStream(beast::ssl_stream<beast::tcp_stream> stream)
    : impl_(std::make_unique<StreamImpl<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream))) {
}
// A moved-from AnyStream holds no Impl, and every method dereferences impl_, so only assignment or
// destruction may follow a move.
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream::executor_type AnyStream::get_executor() noexcept {
  return impl_->Executor();
}
beast::tcp_stream& AnyStream::Lowest() {
  return impl_->Lowest();
}
bool AnyStream::Secure() const {
  return impl_->Secure();
}
asio::awaitable<void> AnyStream::Shutdown(std::chrono::steady_clock::duration timeout) {
  return impl_->Shutdown(timeout);
}
void AnyStream::Close() {
  boost::system::error_code ignored;
  // Closes at the TCP layer for both stream kinds, with no TLS close_notify sent; the error is
  // discarded.
  impl_->Lowest().socket().close(ignored);
}
void AnyStream::Teardown(beast::role_type role, error_code& ec) {
  impl_->Teardown(role, ec);
}
void AnyStream::AsyncTeardown(beast::role_type role, DoneHandler handler) {
  impl_->AsyncTeardown(role, std::move(handler));
}
std::array<asio::mutable_buffer, AnyStream::kMaxBuffers>& AnyStream::ReadSlots() {
  return impl_->read_slots;
}
std::array<asio::const_buffer, AnyStream::kMaxBuffers>& AnyStream::WriteSlots() {
  return impl_->write_slots;
}
void AnyStream::StartRead(std::size_t count, IoHandler handler) {
  impl_->Read(count, std::move(handler));
}
void AnyStream::StartWrite(std::size_t count, IoHandler handler) {
  impl_->Write(count, std::move(handler));
}

}  // namespace vantro::net
