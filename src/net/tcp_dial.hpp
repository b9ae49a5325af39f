// Opening a TCP connection to a "host:port" address with a time-out: local services, the
// upgrade passthrough's upstreams and port checks. Literal IP addresses skip name resolution;
// a name is tried address by address, as the resolver returns them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vantro::net {

// System error texts as Go prints them: "connection refused", not "Connection refused", and
// "no such host" for a name the resolver does not know.
std::string ErrorText(const boost::system::error_code& ec);

// A failed dial with its code kept, of the kind callers test: Refused, NoHost, Timeout or
// Generic.
Error DialError(std::string text, const boost::system::error_code& ec);

// The socket (TCP_NODELAY set) runs on the calling coroutine's executor. A dial that outlasts
// `timeout` fails with a Timeout error ("dial tcp ADDRESS: i/o timeout"); one whose `ctx` is
// cancelled first fails with a Cancelled error ("context canceled").
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialTCP(
    std::string address, std::chrono::nanoseconds timeout,
    std::shared_ptr<base::Context> ctx = nullptr);

}  // namespace vantro::net
