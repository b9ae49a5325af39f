// One client-side WebSocket connection (ws or wss, possibly through a proxy), behind a small
// interface so that the tunnel client does not care which stream type carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

namespace vantro::net {

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // The executor every operation below runs on: an event loop of one thread, which keeps them
  // in order. The stream is not thread-safe, so callers co_spawn their read, write and ping
  // tasks on this executor. Only CloseNow() may be called from anywhere.
  virtual boost::asio::any_io_executor executor() = 0;

  // Largest incoming message; a larger one fails the read (and the stream closes with 1009).
  virtual void SetReadMessageMax(std::size_t bytes) = 0;

  // Runs on the loop whenever a pong arrives (pings from the peer are answered automatically).
  virtual void SetPongHandler(std::function<void()> on_pong) = 0;

  // Reads one whole message into `buffer` (appended); `binary` tells the frame kind.
  virtual boost::asio::awaitable<boost::system::error_code> Read(boost::beast::flat_buffer& buffer,
                                                                 bool& binary) = 0;

  // Writes one message; header and payload go out together.
  virtual boost::asio::awaitable<boost::system::error_code> Write(
      std::span<const std::uint8_t> data, bool binary) = 0;

  // Sends one message past the writer, when nothing else is being written and the stream is
  // plain: framed here, handed to the socket at once, and what the socket cannot take now is
  // gathered for the writer's next Flush (FlushDue). NotNow: nothing was done, and the message
  // goes the usual way (Write), its bytes untouched. Otherwise `payload` may have been changed
  // in place (a client masks it there).
  // Several messages may go in one write (at most kMaxSendNowMessages), all of one kind.
  enum class SendNow { Sent, FlushDue, NotNow };
  static constexpr std::size_t kMaxSendNowMessages = 4;
  virtual SendNow TrySendNow(std::span<const std::span<std::uint8_t>> payloads, bool binary) = 0;
  SendNow TrySendNow(std::span<std::uint8_t> payload, bool binary) {
    return TrySendNow(std::span(&payload, 1), binary);
  }

  // Coalescing: after Cork, written messages are gathered (Corked() bytes so far) until Flush
  // sends them in one go and uncorks. A writer corks before a batch and flushes when its queue
  // runs dry, never waiting for anything else in between.
  virtual void Cork() = 0;
  virtual std::size_t Corked() const = 0;
  virtual boost::asio::awaitable<boost::system::error_code> Flush() = 0;

  // Gives back write buffers that a busy stretch grew; for a writer about to wait for work.
  virtual void Trim() = 0;

  // Sends a ping control frame with an empty payload.
  virtual boost::asio::awaitable<boost::system::error_code> Ping() = 0;

  // Sends a close frame with `code` and waits for the peer's; on failure the socket is closed.
  virtual boost::asio::awaitable<boost::system::error_code> Close(std::uint16_t code) = 0;

  // Ends the sending direction (TCP FIN) after everything already handed to the socket, so that
  // a peer reads those bytes before the end; a close with unread bytes in the receive buffer
  // would reset the connection instead, and the peer would lose what it had not read yet.
  // Safe to call from any thread.
  virtual void ShutdownSend() = 0;

  // Closes the socket at once, without a close handshake; pending operations fail. Safe to call
  // from any thread and more than once.
  virtual void CloseNow() = 0;

  // False once the connection has closed or failed.
  virtual bool IsOpen() const = 0;

  // The code of the close frame the peer sent, once one has been read (also when the
  // connection broke before the close handshake was over), and the reason text it gave.
  virtual std::optional<std::uint16_t> PeerCloseCode() const = 0;
  virtual std::string PeerCloseReason() const = 0;
};

}  // namespace vantro::net
