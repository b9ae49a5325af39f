// The Asio side of TunnelClient: the client's coroutines. Included only by the client's own
// sources and tests.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io_runtime.hpp"
#include "client/local_conn.hpp"
#include "client/reader_stall.hpp"
#include "client/slot.hpp"
#include "client/tunnel_client.hpp"
#include "net/ws_connection.hpp"
#include "protocol/binary_frames.hpp"
#include "protocol/http_start_documents.hpp"

namespace vantro::client {

struct TunnelClient::Async {
  // Connect: the first slot dialled and authenticated, the extra slots started.
  static boost::asio::awaitable<Status> connect(std::shared_ptr<TunnelClient> self);
  // Queues the authentication request (and, when `wait`, waits for the verdict).
  static boost::asio::awaitable<Status> authenticateSlot(std::shared_ptr<TunnelClient> self,
                                                         std::shared_ptr<wsSlot> slot, bool wait);

  // What a slot's read task received: data goes to its local connection and body chunks to
  // their request (waiting a little for room there, within the reader's `stall` budget),
  // everything else to the dispatchers.
  static boost::asio::awaitable<void> dispatchIncoming(std::shared_ptr<TunnelClient> client,
                                                       std::shared_ptr<wsSlot> slot,
                                                       std::span<const std::uint8_t> bytes,
                                                       bool binary, ReaderStall& stall);

  // An HTTP tunnel's visitor that upgraded to a WebSocket: the raw connection to the upstream.
  static boost::asio::awaitable<void> dialWebSocketLocal(std::weak_ptr<TunnelClient> client,
                                                         std::string tunnel_id,
                                                         std::string connection_id,
                                                         std::shared_ptr<localConn> lc,
                                                         httpTunnelRuntime runtime);

  // Waits for the reply to a tunnel creation request.
  static boost::asio::awaitable<Result<protocol::TunnelCreateResponseData>> awaitTunnelResult(
      std::shared_ptr<TunnelClient> self);
};

// Runs `task` on the I/O runtime and blocks the calling thread (not one of the runtime's) until
// it has finished.
template <typename T>
T RunOnIoRuntime(boost::asio::awaitable<T> task) {
  std::promise<T> promise;
  std::future<T> result = promise.get_future();
  boost::asio::co_spawn(base::IoContext(), std::move(task),
                        [&promise](std::exception_ptr error, T value) {
                          if (error) {
                            promise.set_exception(error);
                          } else {
                            promise.set_value(std::move(value));
                          }
                        });
  return result.get();
}

}  // namespace vantro::client
