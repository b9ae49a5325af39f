// A connected TCP or TLS byte stream behind one type. The code above it (HTTP serving, the
// WebSocket protocol) is then compiled once instead of once per stream kind; the price is one
// virtual call per read or write.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}  // namespace boost::beast

namespace vantro::net {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  // A read or write takes at most this many buffers at once (a partial transfer is allowed).
  static constexpr std::size_t kMaxBuffers = 16;

  explicit AnyStream(boost::beast::tcp_stream stream);
  explicit AnyStream(boost::beast::ssl_stream<boost::beast::tcp_stream> stream);
  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) noexcept;
  ~AnyStream();

  executor_type get_executor() noexcept;
  // The TCP stream at the bottom: time-outs, the socket, closing.
  boost::beast::tcp_stream& Lowest();
  bool Secure() const;

  // Ends the connection in good order: TLS close_notify, then FIN; a plain stream only sends
  // FIN. Waits at most `timeout` for the peer.
  boost::asio::awaitable<void> Shutdown(std::chrono::steady_clock::duration timeout);

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          auto& slots = ReadSlots();
          std::size_t n = 0;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs) && n < kMaxBuffers; ++it) {
            slots[n++] = boost::asio::mutable_buffer(*it);
          }
          StartRead(n, IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          auto& slots = WriteSlots();
          std::size_t n = 0;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs) && n < kMaxBuffers; ++it) {
            slots[n++] = boost::asio::const_buffer(*it);
          }
          StartWrite(n, IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  // Closes the socket at once; pending operations fail.
  void Close();

  // What a WebSocket stream on top calls to end the connection (see Beast's teardown).
  void Teardown(boost::beast::role_type role, boost::system::error_code& ec);
  void AsyncTeardown(boost::beast::role_type role, DoneHandler handler);

  struct Impl;

 private:
  // Buffers of the one read and the one write that may be under way, kept here so that they
  // outlive the call that starts the operation.
  std::array<boost::asio::mutable_buffer, kMaxBuffers>& ReadSlots();
  std::array<boost::asio::const_buffer, kMaxBuffers>& WriteSlots();
  void StartRead(std::size_t count, IoHandler handler);
  void StartWrite(std::size_t count, IoHandler handler);

  std::unique_ptr<Impl> impl_;
};

// How Beast closes the lowest layer of a stack (found by argument-dependent lookup).
inline void beast_close_socket(AnyStream& stream) {
  stream.Close();
}

}  // namespace vantro::net
