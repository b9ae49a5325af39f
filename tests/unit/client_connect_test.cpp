// Connecting a tunnel client to a real development edge on loopback: the pool, authentication,
// dial retries, and what the client makes of what the edge sends.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/duration.hpp"
#include "client_test_support.hpp"
#include "protocol/binary_frames.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;
using namespace testing;
using protocol::MessageType;

using DialResult = SlotPool::DialResult;

// The real dial, counting the connections it opened.
asio::awaitable<DialResult> CountingDial(SlotPool::DialFunction real,
                                         std::shared_ptr<std::atomic<int>> opened,
                                         std::shared_ptr<base::Context> ctx,
                                         net::DialerSettings settings, std::string url) {
  // Passes the call through unchanged and counts only the dials that succeed. Failures are
  // returned without being counted.
  auto conn = co_await real(std::move(ctx), std::move(settings), std::move(url));
  if (conn) opened->fetch_add(1);
  co_return conn;
}

// An edge on one connection, by script: it accepts the WebSocket and the authentication, then
// sends a close frame and, once the client has started to answer it, resets the connection
// instead of finishing the close handshake.
class UncleanClosingEdge {
 public:
  // Members are built in declaration order (io_, then acceptor_, then thread_), so the thread
  // never sees an unbuilt acceptor. Port 0 lets the system pick a free port, which ServerURL reads
  // back.
  UncleanClosingEdge(std::uint16_t code, std::string reason)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this, code, reason = std::move(reason)] { Run(code, reason); }) {}
  ~UncleanClosingEdge() {
    // Wakes an accept still waiting (closing the descriptor would not).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Joined only after shutdown, because an accept that is still waiting would otherwise block
    // forever.
    thread_.join();
  }
  // Tests pass this as the client's ServerURL, so the client dials this scripted edge instead of
  // the fixture's.
  std::string ServerURL() const {
    return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port());
  }

 private:
  // Any error ends the script early. When no client ever connects, the destructor's shutdown is
  // what makes the accept fail.
  void Run(std::uint16_t code, const std::string& reason) {
    namespace websocket = boost::beast::websocket;
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    // The WebSocket layer borrows the raw socket by reference, so the hand-written frame below
    // goes out on the same connection.
    websocket::stream<asio::ip::tcp::socket&> ws(socket);
    ws.accept(ec);
    if (ec) return;
    boost::beast::flat_buffer request;
    ws.read(request, ec);  // the authentication request
    if (ec) return;
    ws.text(true);
    // A successful type-1 authentication reply with session id s1. After it, the client counts as
    // connected.
    ws.write(asio::buffer(RawMessage(1, R"({"success":true,"session_id":"s1"})")), ec);
    if (ec) return;
    // Written by hand: the stream would wait for the client's reply.
    std::string frame = {'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                         static_cast<char>(code & 0xff)};
    frame += reason;
    if (asio::write(socket, asio::buffer(frame), ec); ec) return;
    char byte = 0;
    // Waits until the client sends anything (its close reply) or hangs up before resetting the
    // connection.
    socket.read_some(asio::buffer(&byte, 1), ec);
    // Turning linger on with a zero timeout makes close send a TCP reset instead of a FIN. That is
    // the unclean end this edge is meant to produce.
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

using ClientConnectTest = ClientEdgeTest;

TEST_F(ClientConnectTest, WholePoolJoinsAndLearnsTheAccount) {
  // A pool of four slots, so four authentication requests must reach the edge, and every slot
  // carries the same client id.
  auto c = Connected(4);
  EXPECT_TRUE(c->VPNAccess());
  EXPECT_EQ(c->MaxTunnels(), kGrantMaxTunnels);
  EXPECT_EQ(Received(MessageType::AuthRequest), 4u);
  for (const auto& s : edge_->Slots()) EXPECT_EQ(s.ClientID, c->ClientID());
  // A slot's id is the pool size when it joined.
  auto slots = Peer::slots(*c);
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i]->id, static_cast<int>(i));
}

TEST_F(ClientConnectTest, ConnectFailures) {
  struct Case {
    const char* name;
    std::string token;
    std::function<void(edge::Faults&)> fault;
    std::string server;  // empty: the edge
    std::string want;
  };
  // Each case checks only a prefix of the message. For the bad URL, that is the fixed start,
  // because the parser's own detail follows it.
  const std::vector<Case> cases = {
      {"token refused", "not-a-known-token", nullptr, "",
       "authentication failed: login failed — please try logging in again"},
      {"no token", "", nullptr, "",
       "authentication failed: not logged in — run 'vantro login' first"},
      {"no verdict", kToken, [](edge::Faults& f) { f.NeverAnswerAuth = true; }, "",
       "authentication failed: connection timed out"},
      {"bad server URL", kToken, nullptr, "http://[::1", "invalid server URL: "},
  };
  ASSERT_FALSE(cases.empty());
  Timings timings = FastTimings();
  // Short enough that the "no verdict" case times out quickly.
  timings.AuthVerdictWait = 300ms;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The edge is shared across the loop, so the fault an earlier case set is cleared first.
    edge_->faults().NeverAnswerAuth = false;
    if (tc.fault) tc.fault(edge_->faults());
    ClientConfig config = Config(2);
    config.SessionToken = tc.token;
    // An unclosed IPv6 bracket, so URL parsing fails before any dial is made.
    if (!tc.server.empty()) config.ServerURL = tc.server;
    auto c = MakeClient(config, timings);
    auto status = c->Connect();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with(tc.want)) << status.error().message();
    // Nothing is left open and no extra slot was started.
    EXPECT_TRUE(WaitUntil([&] { return c->PoolSize() == 0 && edge_->Slots().empty(); }));
  }
}

TEST_F(ClientConnectTest, EmptyTokenFailsAfterTheFirstWebSocketOpened) {
  ClientConfig config = Config(4);
  config.SessionToken.clear();
  auto c = MakeClient(config);
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto& dial_slot = Peer::dialSlot(*c);
  // Replaces the pool's dial with a wrapper around the original, captured by value before the
  // assignment. The count therefore covers every connection the client opens.
  dial_slot = [real = dial_slot, opened](std::shared_ptr<base::Context> ctx,
                                         net::DialerSettings settings, std::string url) {
    return CountingDial(real, opened, std::move(ctx), std::move(settings), std::move(url));
  };

  auto status = c->Connect();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "authentication failed: not logged in — run 'vantro login' first");
  // One WebSocket was opened and no AuthRequest was sent. The empty token is refused after the
  // first dial but before authentication, and no further slots are dialled.
  EXPECT_EQ(opened->load(), 1);
  EXPECT_TRUE(WaitUntil([&] { return edge_->Slots().empty(); }));
  EXPECT_EQ(Received(MessageType::AuthRequest), 0u);
}

TEST_F(ClientConnectTest, RefusedEdgeIsRetriedFourTimes) {
  ClientConfig config = Config(1);
  // With the edge stopped its port is closed, so every dial is refused.
  edge_->Stop();  // its port now refuses connections
  Timings timings = FastTimings();
  // The retry delay grows by one step per attempt: 5, 10, 15 and 20 ms.
  timings.DialRetryStep = 5ms;
  auto c = MakeClient(config, timings);

  auto status = c->Connect();
  ASSERT_FALSE(status);
  const std::string text = status.error().message();
  // Five attempts mean four retries, so four log lines. The final error carries the last cause.
  const std::string prefix = "failed to connect: after 5 attempts: ";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const std::string cause = text.substr(prefix.size());
  EXPECT_NE(cause.find("connection refused"), std::string::npos) << cause;

  const auto lines = logs_.Matching("Connection attempt");
  ASSERT_EQ(lines.size(), 4u);
  for (int k = 1; k <= 4; ++k) {
    // Attempt k waits k × DialRetryStep before the next one; attempt 3, for example, waits 15 ms.
    // The logged cause is the same text as the final error's.
    EXPECT_EQ(lines[k - 1], fmt::format("Connection attempt {} failed: {} (retrying in {})", k,
                                        cause, base::FormatDuration(k * timings.DialRetryStep)));
  }
}

TEST_F(ClientConnectTest, AuthReplyWithoutDataIsAFailure) {
  // The edge withholds its own verdict, so the test can send a reply of its choosing.
  edge_->faults().NeverAnswerAuth = true;
  auto c = MakeClient(Config(1));
  auto connecting = std::async(std::launch::async, [&] { return c->Connect(); });
  ASSERT_TRUE(WaitUntil([&] { return Received(MessageType::AuthRequest) == 1; }));
  auto slots = edge_->Slots();
  ASSERT_EQ(slots.size(), 1u);
  // A type-1 message with no data at all. The client treats it as a refused login rather than
  // waiting for more.
  ASSERT_TRUE(edge_->SendRaw(slots[0].ConnectionID, RawMessage(1, std::nullopt), false));
  auto status = connecting.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "authentication failed: login failed — please try logging in again");
}

TEST_F(ClientConnectTest, CancellingTheCallerEndsTheConnect) {
  edge_->faults().NeverAnswerAuth = true;
  Timings timings = FastTimings();
  timings.AuthVerdictWait = 60s;  // far beyond the test's wait: only the cancellation can end it
  auto c = MakeClient(Config(1), timings);
  // A cancellable context with no parent. ConnectContext ties the connect to it.
  auto caller = base::Context::WithCancel(nullptr);
  auto connecting = std::async(std::launch::async, [&] { return c->ConnectContext(caller); });
  ASSERT_TRUE(WaitUntil([&] { return Received(MessageType::AuthRequest) == 1; }));
  caller->Cancel();
  // kWait is far below the 60 s verdict wait, so a ready future means the cancellation ended the
  // connect.
  ASSERT_EQ(connecting.wait_for(kWait), std::future_status::ready);
  auto status = connecting.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "authentication failed: cancelled");
  // The error keeps the Cancelled kind as well as its message text.
  EXPECT_TRUE(status.error().Is(ErrorKind::Cancelled));
}

TEST_F(ClientConnectTest, ConnectionClosedDuringAuthenticationFailsAtOnce) {
  edge_->faults().NeverAnswerAuth = true;
  Timings timings = FastTimings();
  // Far beyond the test's wait: only the closed connection can end it.
  timings.AuthVerdictWait = 60s;
  auto c = MakeClient(Config(1), timings);
  auto connecting = std::async(std::launch::async, [&] { return c->Connect(); });
  ASSERT_TRUE(WaitUntil([&] { return Received(MessageType::AuthRequest) == 1; }));
  // The edge drops the connection while the client is still waiting for the verdict.
  ASSERT_TRUE(edge_->DropSlot(edge_->Slots()[0].ConnectionID));
  ASSERT_EQ(connecting.wait_for(kWait), std::future_status::ready);
  auto status = connecting.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "authentication failed: connection closed");
}

TEST_F(ClientConnectTest, CloseFromTheEdgeIsLoggedUnlessGoingAway) {
  struct Case {
    std::uint16_t code;
    std::string want;  // the log line; empty: none
  };
  // 1001 is the WebSocket going-away code and produces no log line. Other codes are logged, and
  // 1000 also gets its name.
  const std::vector<Case> cases = {
      {1000, "Connection lost (slot 0): websocket: close 1000 (normal)"},
      {1001, ""},
      {4000, "Connection lost (slot 0): websocket: close 4000"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    // The counters are read before each case because the fixture's totals accumulate across the
    // loop.
    const int lost_before = disconnects_.load();
    const auto logged_before = logs_.Count("Connection lost");
    auto c = Connected(1);
    auto slots = edge_->Slots();
    ASSERT_EQ(slots.size(), 1u);
    ASSERT_TRUE(edge_->CloseSlot(slots[0].ConnectionID, tc.code));
    ASSERT_TRUE(WaitUntil([&] { return disconnects_.load() == lost_before + 1; }));
    const auto lines = logs_.Matching("Connection lost");
    ASSERT_EQ(lines.size(), logged_before + (tc.want.empty() ? 0 : 1));
    if (!tc.want.empty()) {
      EXPECT_EQ(lines.back(), tc.want);
    }
    // Ends this case's client, so the next case starts with a fresh pool.
    c->Disconnect();
  }
}

TEST_F(ClientConnectTest, CloseFrameIsLoggedWhenTheEdgeThenResetsTheConnection) {
  UncleanClosingEdge edge(1000, "edge restarting");
  ClientConfig config = Config(1);
  config.ServerURL = edge.ServerURL();
  auto c = MakeClient(config);
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(WaitUntil([&] { return disconnects_.load() == 1; }));
  // The close code and reason still reach the log, even though the connection was reset rather
  // than closed cleanly.
  EXPECT_EQ(logs_.Matching("Connection lost"),
            std::vector<std::string>{
                "Connection lost (slot 0): websocket: close 1000 (normal): edge restarting"});
}

TEST_F(ClientConnectTest, HealthReplyOnOneSlotRefreshesEverySlot) {
  auto c = Connected(2);
  auto slots = Peer::slots(*c);
  ASSERT_EQ(slots.size(), 2u);
  // Setting every slot's lastPong to 1 makes any refresh show up as a larger value.
  for (auto& s : slots) s->lastPong = 1;  // long ago
  auto edge_slots = edge_->Slots();
  // A type-9 message, the health reply, is sent on the first slot only. The check is that both
  // slots' lastPong values move.
  ASSERT_TRUE(edge_->SendRaw(edge_slots[0].ConnectionID, RawMessage(9, std::nullopt), false));
  EXPECT_TRUE(WaitUntil([&] {
    return std::all_of(slots.begin(), slots.end(), [](auto& s) { return s->lastPong > 1; });
  }));
}

TEST_F(ClientConnectTest, BadInputFromTheEdgeChangesNothing) {
  // Builds raw bytes from integers, for frames that are cut short on purpose.
  auto bytes = [](std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
  };
  // Turns an encoded frame into a string for SendRaw. The encoders are expected to succeed on
  // these inputs.
  auto frame = [](Result<protocol::Frame> f) { return std::string(f->begin(), f->end()); };
  struct Case {
    const char* name;
    std::string data;
    bool binary;
  };
  // The cases cover binary frames the client should not receive, frames cut short, payloads that
  // are not valid messages, and known message types whose JSON has the wrong shape. Each case is
  // sent on the same slot.
  const std::vector<Case> cases = {
      {"response start (type 6)", frame(protocol::EncodeBinaryHTTPResponseStart("r1", "{}")), true},
      {"response chunk (type 7)",
       frame(protocol::EncodeBinaryHTTPChunk(7, "r1", protocol::AsBytes("x"), true)), true},
      {"truncated data forward", bytes({2, 5, 'a'}), true},
      {"truncated connection event", bytes({3, 1, 't'}), true},
      {"truncated request start", bytes({4, 9}), true},
      {"short request chunk", bytes({5, 0}), true},
      {"connect for an unknown tunnel",
       frame(protocol::EncodeBinaryConnectionEvent("no-such-tunnel", "c1", 1)), true},
      {"binary starting with 1", bytes({1, '{', '}'}), true},
      {"binary starting with 8", bytes({8}), true},
      {"text starting with a frame type", bytes({2, 1, 't', 1, 'c'}), false},
      {"not JSON", "hello", false},
      {"type as text", R"({"type":"1","id":"x","timestamp":"2025-03-01T14:05:09Z"})", false},
      {"unknown type 12", RawMessage(12, "{}"), false},
      {"auth reply of the wrong shape", RawMessage(1, R"({"success":"yes"})"), false},
      {"creation reply of the wrong shape", RawMessage(3, R"({"success":1})"), false},
      {"expiry of the wrong shape", RawMessage(11, R"({"tunnel_id":5})"), false},
      {"destroy reply of the wrong shape", RawMessage(5, R"([1,2])"), false},
      {"data forward of the wrong shape", RawMessage(6, R"({"data":"%%%"})"), false},
  };
  ASSERT_FALSE(cases.empty());

  std::atomic<int> expired{0};
  auto c = Connected(2, FastTimings(), [&](TunnelClient& client) {
    client.OnTunnelExpired = [&](const std::string&, const std::string&) { expired.fetch_add(1); };
  });
  const auto id = edge_->Slots()[0].ConnectionID;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(edge_->SendRaw(id, cases[i].data, cases[i].binary));
    // Messages of one slot are handled in order: once the marker is logged, the case was seen.
    const std::string marker = fmt::format("marker-{}", i);
    ASSERT_TRUE(edge_->SendErrorResponse(id, 599, marker));
    ASSERT_TRUE(logs_.WaitFor(fmt::format("Server error [599]: {}", marker)));
  }
  // After all cases: no slot was lost, the client is still authenticated, no expiry callback fired
  // and no tunnel appeared.
  EXPECT_EQ(c->PoolSize(), 2);
  EXPECT_TRUE(Peer::isAuthenticated(*c));
  EXPECT_EQ(expired.load(), 0);
  EXPECT_EQ(disconnects_.load(), 0);
  EXPECT_TRUE(c->ListTunnels().empty());
  // No bogus reply is waiting: the next creation gets the edge's real answer.
  auto tunnel = c->CreateTunnel("127.0.0.1:3000", "", "", "", "", false);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  EXPECT_FALSE(tunnel->ID.empty());
}

TEST_F(ClientConnectTest, MessageOverOneMebibyteEndsOnlyItsSlot) {
  auto c = Connected(2);
  const auto id = edge_->Slots()[0].ConnectionID;

  // Exactly the limit is still read (and dropped as not JSON).
  ASSERT_TRUE(edge_->SendRaw(id, std::string(kMaxIncomingMessage, 'x'), false));
  // The marker shows that the largest allowed message was fully handled before the next step.
  ASSERT_TRUE(edge_->SendErrorResponse(id, 599, "after the largest message"));
  ASSERT_TRUE(logs_.WaitFor("Server error [599]: after the largest message"));
  EXPECT_EQ(c->PoolSize(), 2);

  // One byte over kMaxIncomingMessage closes only that slot. The pool shrinks to one, but this is
  // neither reported as a disconnect nor logged as a lost connection.
  ASSERT_TRUE(edge_->SendRaw(id, std::string(kMaxIncomingMessage + 1, 'x'), false));
  ASSERT_TRUE(WaitUntil([&] { return c->PoolSize() == 1; }));
  EXPECT_EQ(disconnects_.load(), 0);
  EXPECT_EQ(logs_.Count("Connection lost"), 0u);
  // The remaining slot still serves requests.
  auto tunnel = c->CreateTunnel("127.0.0.1:3000", "", "", "", "", false);
  EXPECT_TRUE(tunnel) << tunnel.error().message();
}

}  // namespace
}  // namespace vantro::client
