// Client WebSocket connections against real servers on loopback: messages, limits, control
// frames, TLS verification, time-outs, cancellation and CONNECT proxies.
#include <gtest/gtest.h>

#include <stdlib.h>
#include "support/wait_until.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/env.hpp"
#include "net/ws_dialer.hpp"
#include "support/net_env_guard.hpp"
#include "support/net_temp_dir.hpp"
#include "support/net_test_certs.hpp"
#include "support/net_test_servers.hpp"

namespace vantro::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using testing::ConnectProxy;
using testing::EnvGuard;
using testing::SilentServer;
using testing::WsEchoOptions;
using testing::WsEchoServer;

using vantro::testing::WaitUntil;

struct Echo {
  boost::system::error_code ec;
  std::string payload;
  bool binary = false;
};

// Writes one message and reads one back.
asio::awaitable<Echo> RoundTrip(std::shared_ptr<WsConnection> conn, std::string payload,
                                bool binary) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  Echo out;
  out.ec = co_await conn->Write({bytes, payload.size()}, binary);
  if (out.ec) co_return out;
  beast::flat_buffer buffer;
  out.ec = co_await conn->Read(buffer, out.binary);
  out.payload = beast::buffers_to_string(buffer.data());
  co_return out;
}

class WsDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "REQUEST_METHOD"}) {
      env_.Set(name, std::nullopt);
    }
    // One thread, like every event loop of the program: a connection's operations rely on it
    // for their order.
    threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::future<Result<std::shared_ptr<WsConnection>>> StartDial(std::string url,
                                                               DialerSettings settings,
                                                               std::shared_ptr<base::Context> ctx) {
    return asio::co_spawn(ioc_, DialWebSocket(ioc_.get_executor(), std::move(url), settings, ctx),
                          asio::use_future);
  }

  Result<std::shared_ptr<WsConnection>> Dial(std::string url, DialerSettings settings = {}) {
    auto future = StartDial(std::move(url), settings, base::Context::WithCancel(nullptr));
    if (future.wait_for(20s) != std::future_status::ready) ADD_FAILURE() << "dial hangs";
    return future.get();
  }

  // Runs the coroutine made by `make` on the connection's strand and waits for its result.
  template <class Make>
  auto OnStrand(WsConnection& conn, Make make) {
    auto future = asio::co_spawn(conn.executor(), make(), asio::use_future);
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      conn.CloseNow();
    }
    return future.get();
  }

  std::shared_ptr<WsConnection> MustDial(const std::string& url, DialerSettings settings = {}) {
    auto conn = Dial(url, settings);
    EXPECT_TRUE(conn.has_value()) << url << ": " << conn.error().message();
    return conn.value_or(nullptr);
  }

  Echo Exchange(const std::shared_ptr<WsConnection>& conn, std::string payload, bool binary) {
    return OnStrand(*conn, [&] { return RoundTrip(conn, payload, binary); });
  }

  EnvGuard env_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
};

std::string Url(const char* scheme, const std::string& host, std::uint16_t port,
                const char* path = "/ws") {
  return fmt::format("{}://{}:{}{}", scheme, host, port, path);
}

// ---- plain ws ----

TEST_F(WsDialerTest, EchoesTextAndBinaryMessagesWithTheirKind) {
  WsEchoServer server;
  auto conn = MustDial(Url("ws", "127.0.0.1", server.port(), "/ws?client=1"));
  ASSERT_TRUE(conn);

  Echo text = Exchange(conn, "hello", false);
  ASSERT_FALSE(text.ec) << text.ec.message();
  EXPECT_EQ(text.payload, "hello");
  EXPECT_FALSE(text.binary);

  const std::string bytes("\x02\x00\xff\x10 payload", 12);
  Echo binary = Exchange(conn, bytes, true);
  ASSERT_FALSE(binary.ec) << binary.ec.message();
  EXPECT_EQ(binary.payload, bytes);
  EXPECT_TRUE(binary.binary);

  // Messages larger than the write buffer arrive whole.
  const std::string big(300 * 1024, 'x');
  Echo large = Exchange(conn, big, true);
  ASSERT_FALSE(large.ec) << large.ec.message();
  EXPECT_EQ(large.payload, big);
}

// Messages framed and masked by the connection itself, past the writer (TrySendNow) and into a
// corked writer's batch (Write after Cork), arrive whole and in order at a Beast server, which
// refuses unmasked or malformed client frames. The sizes cover each length encoding's edges and
// every stride of the masking loop, and the largest one does not fit in the socket at once: what
// is left waits for the next Flush.
TEST_F(WsDialerTest, MessagesSentPastTheWriterArriveInOrder) {
  // A fixed receive buffer: with autotuning, a machine may take the largest message at once.
  WsEchoOptions options;
  options.receive_buffer = 256 << 10;
  WsEchoServer server(options);
  auto conn = MustDial(Url("ws", "127.0.0.1", server.port()));
  ASSERT_TRUE(conn);
  struct Case {
    std::size_t size;
    bool binary;
  };
  const std::vector<Case> cases{{0, true},          {1, false},      {125, true},
                                {126, true},        {65535, false},  {65536, true},
                                {300 * 1024, true}, {16 << 20, true}};
  struct Outcome {
    std::vector<std::string> sent;
    std::vector<Echo> echoed;
    bool flush_due = false;
  };
  auto outcome = OnStrand(*conn, [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::string payload(cases[i].size, '\0');
      for (std::size_t j = 0; j < payload.size(); ++j)
        payload[j] = static_cast<char>('a' + (i + j) % 26);
      out.sent.push_back(payload);
      std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
      const auto result = conn->TrySendNow(bytes, cases[i].binary);
      if (result == WsConnection::SendNow::NotNow) {
        ADD_FAILURE() << "an idle plain connection refused message " << i;
        co_return out;
      }
      if (result == WsConnection::SendNow::FlushDue) {
        out.flush_due = true;
        if (auto ec = co_await conn->Flush(); ec) {
          ADD_FAILURE() << ec.message();
          co_return out;
        }
      }
      // A corked write right behind it, of an odd size near the message's (small enough that
      // the server's echo of the message cannot block it).
      const std::string tail = "after " + std::to_string(i) +
                               payload.substr(0, std::min<std::size_t>(payload.size(), 70000)) +
                               "abc";
      conn->Cork();
      if (auto ec = co_await conn->Write(
              {reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()}, false);
          ec) {
        ADD_FAILURE() << ec.message();
        co_return out;
      }
      if (auto ec = co_await conn->Flush(); ec) {
        ADD_FAILURE() << ec.message();
        co_return out;
      }
      out.sent.push_back(tail);
      for (int k = 0; k < 2; ++k) {
        Echo echo;
        beast::flat_buffer buffer;
        echo.ec = co_await conn->Read(buffer, echo.binary);
        echo.payload = beast::buffers_to_string(buffer.data());
        out.echoed.push_back(std::move(echo));
        if (out.echoed.back().ec) co_return out;
      }
    }
    co_return out;
  });
  ASSERT_EQ(outcome.echoed.size(), outcome.sent.size());
  for (std::size_t i = 0; i < outcome.sent.size(); ++i) {
    ASSERT_FALSE(outcome.echoed[i].ec) << i << ": " << outcome.echoed[i].ec.message();
    EXPECT_EQ(outcome.echoed[i].payload.size(), outcome.sent[i].size()) << i;
    EXPECT_TRUE(outcome.echoed[i].payload == outcome.sent[i]) << "message " << i << " differs";
    EXPECT_EQ(outcome.echoed[i].binary, i % 2 == 0 && cases[i / 2].binary) << i;
  }
  EXPECT_TRUE(outcome.flush_due) << "16 MiB went into the socket at once";
}

TEST_F(WsDialerTest, ReadLimitRefusesOneByteMore) {
  WsEchoServer server;
  auto conn = MustDial(Url("ws", "127.0.0.1", server.port()));
  ASSERT_TRUE(conn);
  constexpr std::size_t kLimit = 1 << 20;
  OnStrand(*conn, [&]() -> asio::awaitable<void> {
    conn->SetReadMessageMax(kLimit);
    co_return;
  });

  Echo at_limit = Exchange(conn, std::string(kLimit, 'a'), true);
  ASSERT_FALSE(at_limit.ec) << at_limit.ec.message();
  EXPECT_EQ(at_limit.payload.size(), kLimit);

  Echo over = Exchange(conn, std::string(kLimit + 1, 'b'), true);
  EXPECT_EQ(over.ec, beast::websocket::error::message_too_big) << over.ec.message();
}

TEST_F(WsDialerTest, PongHandlerRunsAfterPing) {
  WsEchoServer server;
  auto conn = MustDial(Url("ws", "127.0.0.1", server.port()));
  ASSERT_TRUE(conn);
  std::atomic<int> pongs{0};
  auto ec = OnStrand(*conn, [&]() -> asio::awaitable<boost::system::error_code> {
    conn->SetPongHandler([&] { pongs.fetch_add(1); });
    if (auto e = co_await conn->Ping()) co_return e;
    // Control frames are seen while reading; the echo comes after the pong.
    Echo echo = co_await RoundTrip(conn, "after ping", false);
    co_return echo.ec;
  });
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(pongs.load(), 1);
}

TEST_F(WsDialerTest, PeerCloseCodeAfterServerCloses) {
  WsEchoServer server;
  auto conn = MustDial(Url("ws", "127.0.0.1", server.port()));
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->PeerCloseCode().has_value());
  Echo closed = Exchange(conn, "close:1000", false);
  EXPECT_EQ(closed.ec, beast::websocket::error::closed) << closed.ec.message();
  EXPECT_EQ(conn->PeerCloseCode(), std::optional<std::uint16_t>(1000));
}

TEST_F(WsDialerTest, CloseNowFromAnotherThreadFailsPendingRead) {
  WsEchoServer server;
  auto conn = MustDial(Url("ws", "127.0.0.1", server.port()));
  ASSERT_TRUE(conn);
  std::atomic<bool> reading{false};
  auto pending = asio::co_spawn(
      conn->executor(),
      [&]() -> asio::awaitable<boost::system::error_code> {
        beast::flat_buffer buffer;
        bool binary = false;
        reading = true;
        co_return co_await conn->Read(buffer, binary);
      },
      asio::use_future);
  ASSERT_TRUE(WaitUntil([&] { return reading.load(); }));
  std::thread closer([&] {
    conn->CloseNow();
    conn->CloseNow();  // idempotent
  });
  closer.join();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pending.get());
  EXPECT_FALSE(conn->PeerCloseCode().has_value());
}

TEST_F(WsDialerTest, RejectedUpgradeNamesTheStatus) {
  WsEchoOptions options;
  options.reject_status = 503;
  WsEchoServer server(options);
  auto conn = Dial(Url("ws", "127.0.0.1", server.port()));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "websocket: bad handshake (HTTP 503)");
}

TEST_F(WsDialerTest, RefusedPort) {
  const std::uint16_t port = testing::ClosedLoopbackPort();
  auto conn = Dial(Url("ws", "127.0.0.1", port));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), fmt::format("dial tcp 127.0.0.1:{}: connection refused", port));
}

TEST_F(WsDialerTest, MalformedUrls) {
  const std::vector<std::string> urls = {"http://127.0.0.1:1/ws", "ws:///ws", "wss:/path"};
  ASSERT_FALSE(urls.empty());
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto conn = Dial(url);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), "malformed ws or wss URL");
  }
}

// ---- deadlines and cancellation ----

TEST_F(WsDialerTest, HandshakeTimesOutAgainstSilentServer) {
  SilentServer server;
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    DialerSettings settings;
    settings.HandshakeTimeout = 300ms;
    const auto start = Clock::now();
    auto conn = Dial(Url(scheme, "127.0.0.1", server.port()), settings);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), "websocket handshake timed out");
    EXPECT_TRUE(conn.error().Is(ErrorKind::Timeout));
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 5s);
  }
  EXPECT_TRUE(WaitUntil([&] { return server.accepted() == 2; }));
}

TEST_F(WsDialerTest, CancellingTheContextEndsTheHandshakePromptly) {
  SilentServer server;
  DialerSettings settings;
  settings.HandshakeTimeout = 60s;
  auto ctx = base::Context::WithCancel(nullptr);
  auto pending = StartDial(Url("ws", "127.0.0.1", server.port()), settings, ctx);
  ASSERT_TRUE(WaitUntil([&] { return server.accepted() == 1; }));
  const auto start = Clock::now();
  ctx->Cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto conn = pending.get();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(ErrorKind::Cancelled)) << conn.error().message();
  EXPECT_EQ(conn.error().message(), "context canceled");
  // Nothing is left registered on the context.
  EXPECT_EQ(ctx->PendingCallbacks(), 0u);
}

TEST_F(WsDialerTest, AlreadyCancelledContextDoesNotDial) {
  SilentServer server;
  auto ctx = base::Context::WithCancel(nullptr);
  ctx->Cancel();
  auto pending = StartDial(Url("ws", "127.0.0.1", server.port()), {}, ctx);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto conn = pending.get();
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(server.accepted(), 0);
}

// ---- wss ----

class WssDialerTest : public WsDialerTest {
 protected:
  void SetUp() override {
    WsDialerTest::SetUp();
    pki_ = testing::MakeTestPki({"localhost", "echo.test"});
    ca_file_ = dir_.WriteFile("ca.pem", pki_.ca_cert_pem);
  }

  WsEchoOptions TlsOptions() const {
    WsEchoOptions options;
    options.tls = testing::TlsServerIdentity{pki_.server_cert_pem, pki_.server_key_pem};
    return options;
  }

  DialerSettings WithCA() const {
    DialerSettings settings;
    settings.ExtraCAFile = ca_file_;
    return settings;
  }

  testing::ScopedTempDir dir_;
  testing::TestPki pki_;
  std::string ca_file_;
};

TEST_F(WssDialerTest, VerifiedConnectionEchoes) {
  WsEchoServer server(TlsOptions());
  auto conn = MustDial(Url("wss", "localhost", server.port()), WithCA());
  ASSERT_TRUE(conn);
  Echo echo = Exchange(conn, std::string(40 * 1024, 'z'), true);
  ASSERT_FALSE(echo.ec) << echo.ec.message();
  EXPECT_EQ(echo.payload.size(), 40u * 1024);
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"localhost"});
}

TEST_F(WssDialerTest, VerificationFailures) {
  WsEchoServer server(TlsOptions());
  struct Case {
    const char* name;
    std::string host;
    bool with_ca;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"unknown CA", "localhost", false,
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"address not in certificate", "127.0.0.1", true,
       "tls: certificate verify failed: IP address mismatch"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(Url("wss", c.host, server.port()), c.with_ca ? WithCA() : DialerSettings{});
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.error);
  }
  EXPECT_EQ(server.upgrades(), 0);
  // No SNI for an address. The server notes it when its side of the handshake ends, which may
  // be after the client has given up.
  EXPECT_TRUE(WaitUntil([&] { return server.server_names().size() == 2; }));
  EXPECT_EQ(server.server_names(), (std::vector<std::string>{"localhost", ""}));
}

TEST_F(WssDialerTest, MissingExtraCAFileIsReported) {
  DialerSettings settings;
  settings.ExtraCAFile = dir_.path() + "/absent.pem";
  auto conn = Dial("wss://localhost:1/ws", settings);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().message().starts_with("tls: loading CA file " + settings.ExtraCAFile))
      << conn.error().message();
}

// ---- proxies ----

TEST_F(WssDialerTest, TunnelsThroughConnectProxy) {
  struct Case {
    bool secure;
  };
  const std::vector<Case> cases = {{false}, {true}};
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secure ? "wss" : "ws");
    WsEchoServer server(c.secure ? TlsOptions() : WsEchoOptions{});
    ConnectProxy proxy(server.port());
    const std::uint16_t dead = testing::ClosedLoopbackPort();
    // The variable of the other scheme points nowhere: using it would fail the dial.
    env_.Set(c.secure ? "HTTPS_PROXY" : "HTTP_PROXY", fmt::format("127.0.0.1:{}", proxy.port()));
    env_.Set(c.secure ? "HTTP_PROXY" : "HTTPS_PROXY", fmt::format("127.0.0.1:{}", dead));

    auto conn = MustDial(Url(c.secure ? "wss" : "ws", "echo.test", server.port()), WithCA());
    ASSERT_TRUE(conn);
    Echo echo = Exchange(conn, "through the proxy", false);
    ASSERT_FALSE(echo.ec) << echo.ec.message();
    EXPECT_EQ(echo.payload, "through the proxy");

    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, fmt::format("echo.test:{}", server.port()));
    EXPECT_EQ(seen[0].host, seen[0].target);
    EXPECT_FALSE(seen[0].authorization.has_value());
  }
}

TEST_F(WssDialerTest, HostNameCheckedThroughProxy) {
  WsEchoServer server(TlsOptions());
  ConnectProxy proxy(server.port());
  env_.Set("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port()));
  auto conn = Dial(Url("wss", "other.test", server.port()), WithCA());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "tls: certificate verify failed: hostname mismatch");
}

TEST_F(WsDialerTest, ProxyCredentialsSentAsBasicAuthorization) {
  WsEchoServer server;
  ConnectProxy proxy(server.port());
  env_.Set("HTTP_PROXY", fmt::format("http://us%40er:p%3Ass@127.0.0.1:{}", proxy.port()));
  auto conn = MustDial(Url("ws", "echo.test", server.port()));
  ASSERT_TRUE(conn);
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Basic " + base::Base64Encode("us@er:p:ss"));
}

TEST_F(WsDialerTest, ProxyRefusalIsClear) {
  WsEchoServer server;
  ConnectProxy proxy(server.port(), 407);
  env_.Set("HTTP_PROXY", fmt::format("http://user:secret@127.0.0.1:{}", proxy.port()));
  auto conn = Dial(Url("ws", "echo.test", server.port()));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(
      conn.error().message(),
      fmt::format("proxy CONNECT 127.0.0.1:{}: 407 Proxy Authentication Required", proxy.port()));
  EXPECT_EQ(conn.error().message().find("secret"), std::string::npos);
}

TEST_F(WsDialerTest, UnreachableProxy) {
  const std::uint16_t dead = testing::ClosedLoopbackPort();
  env_.Set("HTTP_PROXY", fmt::format("127.0.0.1:{}", dead));
  auto conn = Dial("ws://echo.test:80/ws");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(),
            fmt::format("proxyconnect tcp: dial tcp 127.0.0.1:{}: connection refused", dead));
}

// Connecting to 0.0.0.0 reaches this machine on Linux, and unlike 127.0.0.1 and localhost it is
// not exempt from the proxy, so it shows NO_PROXY at work.
TEST_F(WsDialerTest, NoProxyAndLoopbackGoDirect) {
  WsEchoServer server;
  ConnectProxy proxy(server.port());
  env_.Set("HTTP_PROXY", fmt::format("127.0.0.1:{}", proxy.port()));
  struct Case {
    const char* host;
    std::string no_proxy;
    bool proxied;
  };
  const std::string port = std::to_string(server.port());
  const std::vector<Case> cases = {
      {"0.0.0.0", "", true},
      {"0.0.0.0", "0.0.0.0", false},
      {"0.0.0.0", "example.com, 0.0.0.0:" + port, false},
      {"0.0.0.0", "0.0.0.0:1", true},
      {"0.0.0.0", "*", false},
      {"127.0.0.1", "", false},
      {"localhost", "", false},
  };
  ASSERT_FALSE(cases.empty());
  std::size_t expected_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} NO_PROXY={}", c.host, c.no_proxy));
    env_.Set("NO_PROXY", c.no_proxy);
    auto conn = MustDial(Url("ws", c.host, server.port()));
    ASSERT_TRUE(conn);
    EXPECT_EQ(Exchange(conn, "hi", false).payload, "hi");
    if (c.proxied) ++expected_requests;
    EXPECT_EQ(proxy.requests().size(), expected_requests);
  }
}

TEST_F(WsDialerTest, EnvironmentIgnoredWhenProxyDisabled) {
  WsEchoServer server;
  env_.Set("HTTP_PROXY", fmt::format("127.0.0.1:{}", testing::ClosedLoopbackPort()));
  DialerSettings settings;
  settings.UseEnvironmentProxy = false;
  auto conn = MustDial(Url("ws", "0.0.0.0", server.port()), settings);
  EXPECT_TRUE(conn);
}

}  // namespace
}  // namespace vantro::net
