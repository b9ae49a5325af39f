#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "base/context.hpp"
#include "net/tcp_dial.hpp"
#include "support/net_test_servers.hpp"

namespace vantro::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The dial's failure; nothing when it connected. A context given is cancelled after
// `cancel_after`.
std::optional<Error> DialFailure(const std::string& address, std::chrono::nanoseconds timeout = 10s,
                                 std::shared_ptr<base::Context> ctx = nullptr,
                                 std::chrono::milliseconds cancel_after = 0ms) {
  asio::io_context io;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::optional<Error>> {
        auto dialled = co_await DialTCP(address, timeout, ctx);
        if (dialled) co_return std::nullopt;
        co_return dialled.error();
      },
      asio::use_future);
  asio::steady_timer cancel(io, cancel_after);
  if (ctx) cancel.async_wait([ctx](boost::system::error_code) { ctx->Cancel(); });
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

// A listener that never accepts, with its backlog already full: the kernel drops further
// handshakes, so a connect to it hangs until someone gives up.
class FullBacklog {
 public:
  FullBacklog() : acceptor_(io_) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(0);
    for (int i = 0; i < 8; ++i) {
      auto& socket = fillers_.emplace_back(io_);
      socket.open(asio::ip::tcp::v4());
      socket.native_non_blocking(true);
      // Started, never waited for: Asio's connect would wait for the handshake.
      const auto to = acceptor_.local_endpoint();
      (void)::connect(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size()));
    }
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> fillers_;
};

// A dial nobody answers ends at its time-out, or as soon as its context is cancelled, with an
// error of the matching kind; the loop is free again either way.
TEST(TcpDialTest, TimeOutAndCancellationEndAHangingDial) {
  FullBacklog hanging;
  const auto timed_out = DialFailure(hanging.address(), 100ms);
  ASSERT_TRUE(timed_out) << "connected to a full backlog";
  EXPECT_TRUE(timed_out->Is(ErrorKind::Timeout));
  EXPECT_EQ(timed_out->message(), "dial tcp " + hanging.address() + ": i/o timeout");

  const auto started = std::chrono::steady_clock::now();
  const auto cancelled =
      DialFailure(hanging.address(), 60s, base::Context::WithCancel(nullptr), 50ms);
  ASSERT_TRUE(cancelled) << "connected to a full backlog";
  EXPECT_TRUE(cancelled->Is(ErrorKind::Cancelled));
  EXPECT_EQ(cancelled->message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the time-out ended it";
}

}  // namespace
}  // namespace vantro::net
