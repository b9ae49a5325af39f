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

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>

#include "edge/edge_server.hpp"
#include "protocol/binary_frames.hpp"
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

// `n` bytes in which loss, repeats and reordering all show; `seed` tells streams apart.
inline std::string Pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + i / 251 + seed) & 0xff);
  return out;
}

// An encoded frame's bytes, failing the test when it could not be encoded.
inline std::string Text(const Result<protocol::Frame>& frame) {
  EXPECT_TRUE(frame);
  return frame ? std::string(frame->begin(), frame->end()) : std::string();
}

// A control-endpoint peer driven step by step from the test thread: each operation runs the
// client's own io_context until it completes or its deadline passes. The WebSocket and TLS
// machinery lives in the .cpp, compiled once for every test that uses it.
class TestClient {
 public:
  TestClient();
  ~TestClient();

  // Opens the WebSocket; on failure returns the error text and, for a refused upgrade, the
  // HTTP status in `status`.
  std::string Dial(std::uint16_t port, bool secure = false, int* status = nullptr,
                   const std::string& host = "127.0.0.1");
  bool Send(std::string data, bool binary = false);
  bool Ping();
  // The next message, or nothing when none comes in time or the connection ended.
  std::optional<std::string> ReadRaw(std::chrono::milliseconds timeout = kWait);
  std::optional<protocol::Message> Read(std::chrono::milliseconds timeout = kWait);
  // Reads until the connection ends; the error that ended it.
  std::optional<error_code> WaitForEnd(std::chrono::milliseconds timeout = kWait);
  std::uint16_t CloseCode();
  int pongs() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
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

std::optional<HttpReply> HttpRequest(std::uint16_t port, const std::string& host, http::verb verb,
                                     const std::string& target);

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
