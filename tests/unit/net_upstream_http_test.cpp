// The upstream exchange against a raw loopback server: when the connection closes.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "net/upstream_http.hpp"

namespace vantro::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Answers one request with `reply` and keeps the connection open until the client closes it,
// noting when that happens.
class OneReplyServer {
 public:
  explicit OneReplyServer(std::string reply)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this, reply = std::move(reply)] {
          tcp::socket socket(io_);
          boost::system::error_code ec;
          acceptor_.accept(socket, ec);
          if (ec) return;
          asio::streambuf request;
          asio::read_until(socket, request, "\r\n\r\n", ec);
          asio::write(socket, asio::buffer(reply), ec);
          char byte = 0;
          socket.read_some(asio::buffer(&byte, 1), ec);  // until the client's end
          client_closed_.store(true);
        }) {}
  ~OneReplyServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }

  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  bool clientClosed() const { return client_closed_.load(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> client_closed_{false};
  std::thread thread_;
};

// Notes, at the last piece of the body, whether the upstream has already seen the connection
// end, waiting a little for it (the close and the server's read race).
class ClosingSink : public UpstreamSink {
 public:
  explicit ClosingSink(const OneReplyServer& server) : server_(server) {}
  asio::awaitable<void> head(UpstreamResponseHead) override { co_return; }
  asio::awaitable<bool> body(std::span<const std::uint8_t> bytes, bool last) override {
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!last) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!server_.clientClosed() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    closed_before_last_ = server_.clientClosed();
    co_return true;
  }
  const std::string& body() const { return body_; }
  bool closedBeforeLast() const { return closed_before_last_; }

 private:
  const OneReplyServer& server_;
  std::string body_;
  bool closed_before_last_ = false;
};

// A connection is never reused: it ends as soon as the whole response is in, before the last
// piece is relayed, so the upstream's own close cannot wake the relay again.
TEST(UpstreamHTTPTest, ClosesTheConnectionOnceTheResponseIsIn) {
  OneReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  ClosingSink sink(server);
  UpstreamRequest request{.method = "GET",
                          .url = "http://" + server.address() + "/",
                          .scheme = "http",
                          .dialAddr = server.address(),
                          .tlsServerName = "",
                          .target = "/",
                          .host = server.address(),
                          .headers = {},
                          .body = nullptr,
                          .caFile = ""};
  asio::io_context io;
  auto outcome = asio::co_spawn(io, PerformUpstreamHTTP(request, sink, UpstreamTimeouts{}, nullptr),
                                asio::use_future);
  io.run();
  const UpstreamOutcome result = outcome.get();
  EXPECT_FALSE(result.requestError);
  EXPECT_FALSE(result.bodyError);
  EXPECT_EQ(sink.body(), "hello");
  EXPECT_TRUE(sink.closedBeforeLast());
}

}  // namespace
}  // namespace vantro::net
