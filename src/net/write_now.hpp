// A write made right away on a plain socket, without a round through the event loop: the
// socket takes what it can now, and the caller waits (asynchronously) only for the rest.
#pragma once

#include <cstddef>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vantro::net {

// Bytes of `buffers` the socket took at once. A full socket is not an error (0 bytes); any
// other failure is left in `ec`.
template <class ConstBufferSequence>
std::size_t WriteSomeNow(boost::asio::ip::tcp::socket& socket, const ConstBufferSequence& buffers,
                         boost::system::error_code& ec) {
  ec = {};
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  std::size_t sent = 0;
  if (!ec) sent = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  return sent;
}

}  // namespace vantro::net
