#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "net/tcp_dial.hpp"
#include "support/net_test_servers.hpp"

namespace vantro::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The dial's failure; nothing when it connected.
std::optional<Error> DialFailure(const std::string& address) {
  asio::io_context io;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::optional<Error>> {
        auto dialled = co_await DialTCP(address, 10s);
        if (dialled) co_return std::nullopt;
        co_return dialled.error();
      },
      asio::use_future);
  io.run();
  return future.get();
}

// Callers decide what a failure means from its kind and code, never from its text.
TEST(TcpDialTest, FailuresCarryAKindAndTheirCode) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
  struct Case {
    std::string address;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {closed, ErrorKind::Refused, "dial tcp " + closed + ": connection refused"},
      {"no-such-host.invalid:80", ErrorKind::NoHost,
       "dial tcp no-such-host.invalid:80: lookup no-such-host.invalid: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto failure = DialFailure(c.address);
    ASSERT_TRUE(failure) << "connected";
    EXPECT_TRUE(failure->Is(c.kind));
    EXPECT_TRUE(failure->code()) << "the code was dropped";
    EXPECT_EQ(failure->message(), c.text);
    // The kind and code survive wrapping.
    const Error wrapped = Error::Wrap("Get \"http://x/\"", *failure);
    EXPECT_TRUE(wrapped.Is(c.kind));
    EXPECT_EQ(wrapped.code(), failure->code());
  }
  EXPECT_EQ(DialFailure(closed)->code(), std::errc::connection_refused);
}

}  // namespace
}  // namespace vantro::net
