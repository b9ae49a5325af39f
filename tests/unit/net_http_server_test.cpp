// The small local HTTP server: keep-alive, HEAD, malformed requests, failing handlers, time-outs
// and a Close that ends connections still held open by clients. Driven by a raw socket, so every
// byte on the wire is the server's own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "net/http_server.hpp"

namespace vantro::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class RawClient {
 public:
  explicit RawClient(const std::string& address) : socket_(io_) {
    const auto colon = address.rfind(':');
    socket_.connect({asio::ip::make_address(address.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
  }
  void Send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // One response head and its announced body (none for a reply to HEAD).
  std::string ReadResponse(bool head_request = false) {
    asio::read_until(socket_, buffer_, "\r\n\r\n");
    std::string data(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
    const auto head_end = data.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    if (auto at = data.find("Content-Length: "); at != std::string::npos && at < head_end) {
      length = std::stoul(data.substr(at + 16));
    }
    if (head_request) length = 0;
    if (buffer_.size() < head_end + length) {
      asio::read(socket_, buffer_, asio::transfer_exactly(head_end + length - buffer_.size()));
    }
    std::string out(asio::buffers_begin(buffer_.data()),
                    asio::buffers_begin(buffer_.data()) + static_cast<long>(head_end + length));
    buffer_.consume(head_end + length);
    return out;
  }
  // True when the server closed the connection (EOF or reset) with nothing more to read.
  bool Closed() {
    boost::system::error_code ec;
    char byte;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  asio::streambuf buffer_;
};

HTTPServerResponse Answer(const HTTPServerRequest& request) {
  if (request.target == "/throw") throw std::runtime_error("boom");
  return PlainTextResponse(200, request.method + " " + request.target + " " + request.host);
}

TEST(HTTPServerTest, AnswersKeepAliveHeadAndBadRequests) {
  HTTPServer server(Answer);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  server.Serve();

  RawClient client(*addr);
  client.Send("GET /one?x=1 HTTP/1.1\r\nHost: a.test\r\n\r\nGET /two HTTP/1.1\r\nHost: b\r\n\r\n");
  auto first = client.ReadResponse();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(first.ends_with("\r\n\r\nGET /one?x=1 a.test\n")) << first;
  EXPECT_TRUE(client.ReadResponse().ends_with("GET /two b\n"));

  // HEAD announces the length a GET would have and sends no body.
  client.Send("HEAD /h HTTP/1.1\r\nHost: c\r\n\r\n");
  auto head = client.ReadResponse(true);
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  // A handler that throws answers 500 and the connection goes on.
  client.Send("GET /throw HTTP/1.1\r\nHost: c\r\n\r\n");
  EXPECT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 500"));
  client.Send("GET /after HTTP/1.1\r\nHost: c\r\n\r\n");
  EXPECT_TRUE(client.ReadResponse().ends_with("GET /after c\n"));

  // Bytes that are no request get a 400 and the connection ends.
  RawClient garbage(*addr);
  garbage.Send("NOT HTTP\r\n\r\n");
  auto bad = garbage.ReadResponse();
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad;
  EXPECT_TRUE(garbage.Closed());
}

TEST(HTTPServerTest, CloseEndsHeldConnectionsAndSlowClientsTimeOut) {
  HTTPServer server(Answer, HTTPServerTimings{.ReadTimeout = 200ms, .WriteTimeout = 1s});
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  server.Serve();

  // A client that never finishes its request is dropped after the read time-out.
  RawClient slow(*addr);
  slow.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(slow.Closed());

  // A kept-alive connection does not hold Close up, and is ended by it.
  RawClient idle(*addr);
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadResponse();
  RawClient midway(*addr);
  midway.Send("GET / HTTP/1.1\r\n");
  server.Close();
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(midway.Closed());
  server.Close();  // again: nothing left to do

  // Nothing listens any more.
  EXPECT_ANY_THROW(RawClient late(*addr));
}

TEST(HTTPServerTest, ListenErrorsReadLikeGo) {
  HTTPServer first(Answer);
  auto addr = first.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);

  struct Case {
    std::string address;
    std::string error;
  };
  const std::vector<Case> cases = {
      {*addr, "listen tcp " + *addr + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: address http: invalid port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& tc : cases) {
    HTTPServer server(Answer);
    auto got = server.Listen(tc.address);
    ASSERT_FALSE(got) << tc.address;
    EXPECT_EQ(got.error().message(), tc.error);
  }
}

}  // namespace
}  // namespace vantro::net
