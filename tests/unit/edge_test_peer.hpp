// A control-endpoint peer and an HTTP probe for tests of the development edge, driven step by
// step from the test thread over real loopback sockets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "edge/edge_server.hpp"
#include "protocol/messages.hpp"
#include "support/wait_until.hpp"

namespace vantro::edge::test_peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using protocol::MessageType;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto kWait = 5s;

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = kWait) {
  return vantro::testing::WaitUntil(condition, timeout);
}

// Runs `ioc` until `done` holds or the deadline passes; true when it holds.
inline bool RunUntil(asio::io_context& ioc, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    ioc.restart();
    if (ioc.run_one_until(deadline) == 0 && (ioc.stopped() || Clock::now() >= deadline)) {
      return done();
    }
  }
  return true;
}

// A control-endpoint peer driven step by step from the test thread: each operation runs the
// client's own io_context until it completes or its deadline passes.
class TestClient {
 public:
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  TestClient() : tls_(asio::ssl::context::tls_client) {
    tls_.set_verify_mode(asio::ssl::verify_none);
  }

  // Opens the WebSocket; on failure returns the error text and, for a refused upgrade, the
  // HTTP status in `status`.
  std::string Dial(std::uint16_t port, bool secure = false, int* status = nullptr,
                   const std::string& host = "127.0.0.1") {
    struct State {
      bool done = false;
      error_code ec;
    };
    auto st = std::make_shared<State>();
    beast::tcp_stream stream(ioc_);
    stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                         [st](error_code ec) { st->ec = ec, st->done = true; });
    if (!RunUntil(
            ioc_, [st] { return st->done; }, kWait) ||
        st->ec)
      return "connect failed";
    if (secure) {
      secure_ = std::make_unique<SecureWs>(std::move(stream), tls_);
      st->done = false;
      secure_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                            [st](error_code ec) { st->ec = ec, st->done = true; });
      if (!RunUntil(
              ioc_, [st] { return st->done; }, kWait) ||
          st->ec)
        return "TLS handshake failed";
    } else {
      plain_ = std::make_unique<PlainWs>(std::move(stream));
    }
    auto response = std::make_shared<websocket::response_type>();
    st->done = false;
    With([&](auto& ws) {
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++pongs_;
      });
      ws.async_handshake(*response, host, "/ws",
                         [st, response](error_code ec) { st->ec = ec, st->done = true; });
    });
    if (!RunUntil(
            ioc_, [st] { return st->done; }, kWait))
      return "handshake timed out";
    if (status) *status = response->result_int();
    return st->ec ? st->ec.message() : "";
  }

  bool Send(std::string data, bool binary = false) {
    struct State {
      std::string data;
      bool done = false;
      error_code ec;
    };
    auto st = std::make_shared<State>();
    st->data = std::move(data);
    With([&](auto& ws) {
      ws.binary(binary);
      ws.async_write(asio::buffer(st->data),
                     [st](error_code ec, std::size_t) { st->ec = ec, st->done = true; });
    });
    return RunUntil(
               ioc_, [st] { return st->done; }, kWait) &&
           !st->ec;
  }

  bool Ping() {
    auto done = std::make_shared<bool>(false);
    With([&](auto& ws) { ws.async_ping({}, [done](error_code) { *done = true; }); });
    return RunUntil(
        ioc_, [done] { return *done; }, kWait);
  }

  // The next message, or nothing when none comes in time or the connection ended.
  std::optional<std::string> ReadRaw(std::chrono::milliseconds timeout = kWait) {
    if (!read_->pending && !read_->done) {
      read_->pending = true;
      read_->buffer.clear();
      With([&](auto& ws) {
        ws.async_read(read_->buffer, [r = read_](error_code ec, std::size_t) {
          r->pending = false;
          r->done = true;
          r->ec = ec;
        });
      });
    }
    RunUntil(
        ioc_, [this] { return read_->done; }, timeout);
    if (!read_->done) return std::nullopt;
    read_->done = false;
    if (read_->ec) {
      ended_ = read_->ec;
      return std::nullopt;
    }
    return beast::buffers_to_string(read_->buffer.cdata());
  }

  std::optional<protocol::Message> Read(std::chrono::milliseconds timeout = kWait) {
    auto raw = ReadRaw(timeout);
    if (!raw) return std::nullopt;
    auto msg = protocol::DecodeMessage(*raw);
    if (!msg) {
      ADD_FAILURE() << "undecodable message from the edge: " << *raw;
      return std::nullopt;
    }
    return *msg;
  }

  // Reads until the connection ends; the error that ended it.
  std::optional<error_code> WaitForEnd(std::chrono::milliseconds timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    while (!ended_ && Clock::now() < deadline) {
      ReadRaw(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    return ended_;
  }

  std::uint16_t CloseCode() {
    std::uint16_t code = 0;
    With([&](auto& ws) { code = ws.reason().code; });
    return code;
  }

  int pongs() const { return pongs_; }

 private:
  template <class F>
  void With(F&& f) {
    if (plain_) {
      f(*plain_);
    } else {
      f(*secure_);
    }
  }

  struct ReadState {
    beast::flat_buffer buffer;
    bool pending = false;
    bool done = false;
    error_code ec;
  };

  asio::io_context ioc_;
  asio::ssl::context tls_;
  std::unique_ptr<PlainWs> plain_;
  std::unique_ptr<SecureWs> secure_;
  std::shared_ptr<ReadState> read_ = std::make_shared<ReadState>();
  std::optional<error_code> ended_;
  int pongs_ = 0;
};

template <class T>
std::string Encode(MessageType type, const std::string& id, const T& payload) {
  auto msg = protocol::NewMessage(type, id, payload);
  EXPECT_TRUE(msg);
  return protocol::EncodeMessage(*msg);
}

struct HttpReply {
  int status = 0;
  std::string marker;  // X-Vantro-Edge
  std::string content_type;
  std::string body;
};

inline std::optional<HttpReply> HttpRequest(std::uint16_t port, const std::string& host,
                                            http::verb verb, const std::string& target) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  auto ok = std::make_shared<bool>(false);
  auto done = std::make_shared<bool>(false);
  auto req = std::make_shared<http::request<http::empty_body>>(verb, target, 11);
  req->set(http::field::host, host);
  auto buffer = std::make_shared<beast::flat_buffer>();
  auto res = std::make_shared<http::response<http::string_body>>();
  stream.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&, done, ok](error_code ec) {
        if (ec) {
          *done = true;
          return;
        }
        http::async_write(stream, *req, [&, done, ok](error_code ec, std::size_t) {
          if (ec) {
            *done = true;
            return;
          }
          auto parser = std::make_shared<http::response_parser<http::string_body>>();
          if (req->method() == http::verb::head) parser->skip(true);
          http::async_read(stream, *buffer, *parser,
                           [done, ok, parser, res](error_code ec, std::size_t) {
                             if (!ec) *res = parser->release();
                             *ok = !ec;
                             *done = true;
                           });
        });
      });
  if (!RunUntil(
          ioc, [done] { return *done; }, kWait) ||
      !*ok)
    return std::nullopt;
  return HttpReply{static_cast<int>(res->result_int()), std::string((*res)["X-Vantro-Edge"]),
                   std::string((*res)[http::field::content_type]), res->body()};
}

// An edge on an ephemeral loopback port with two tokens, and clients that log in to it.
class EdgeTestBase : public ::testing::Test {
 protected:
  static EdgeOptions Options() {
    EdgeOptions o;
    o.Domain = "edge.test";
    o.Tokens = {{"tok", 0, false, 0ns}, {"tok-other", 0, false, 0ns}};
    o.Timings.StopGrace = 1s;
    return o;
  }

  void SetUp() override { StartEdge(Options()); }

  void StartEdge(EdgeOptions options) {
    edge_.reset();
    auto started = EdgeServer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    edge_ = std::move(*started);
  }

  std::unique_ptr<TestClient> Login(const std::string& client_id,
                                    const std::string& token = "tok") {
    auto client = std::make_unique<TestClient>();
    EXPECT_EQ(client->Dial(edge_->Port()), "");
    EXPECT_TRUE(client->Send(Encode(MessageType::AuthRequest, "req_auth",
                                    protocol::AuthRequestData{token, client_id, "1.0.0", 2})));
    auto reply = client->Read();
    protocol::AuthResponseData auth;
    EXPECT_TRUE(reply && protocol::UnmarshalData(*reply, auth) && auth.Success);
    return client;
  }

  // Asks for a tunnel to 127.0.0.1:3000; the edge must agree.
  static protocol::TunnelCreateResponseData CreateTunnel(TestClient& client,
                                                         protocol::TunnelCreateData req) {
    req.LocalAddr = "127.0.0.1:3000";
    EXPECT_TRUE(client.Send(Encode(MessageType::TunnelCreate, "req_create", req)));
    auto reply = client.Read();
    protocol::TunnelCreateResponseData data;
    EXPECT_TRUE(reply && reply->Type == MessageType::TunnelCreateResponse);
    EXPECT_TRUE(reply && protocol::UnmarshalData(*reply, data));
    EXPECT_TRUE(data.Success) << data.Message;
    return data;
  }

  std::unique_ptr<EdgeServer> edge_;
};

}  // namespace vantro::edge::test_peer
