// Tunnel lifecycle against a real development edge: creation and its failures, the table,
// destruction, expiry and the edge's error reports.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "protocol/binary_frames.hpp"
#include "protocol/http_start_documents.hpp"

namespace vantro::client {
namespace {

using namespace testing;
using protocol::MessageType;

using ClientTunnelsTest = ClientEdgeTest;

// Connected waits until both slots are authenticated on the edge. The given subdomain label comes
// back joined to the edge's domain, and the edge files the tunnel under this client's ID.
TEST_F(ClientTunnelsTest, CreatedTunnelIsRecordedAndListed) {
  auto c = Connected(2);
  auto tunnel = c->CreateTunnel("127.0.0.1:3000", "", "web", "myapp", "", false);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  EXPECT_FALSE(tunnel->ID.empty());
  EXPECT_EQ(tunnel->LocalAddr, "127.0.0.1:3000");
  EXPECT_EQ(tunnel->Protocol, "tcp");
  EXPECT_TRUE(tunnel->HTTPUpstream.empty());
  EXPECT_TRUE(tunnel->Active);
  EXPECT_EQ(tunnel->SubDomain, "myapp." + edge_->Domain());

  auto listed = c->ListTunnels();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.begin()->first, tunnel->ID);
  EXPECT_EQ(listed.begin()->second.SubDomain, tunnel->SubDomain);

  auto on_edge = edge_->Tunnels();
  ASSERT_EQ(on_edge.size(), 1u);
  EXPECT_EQ(on_edge[0].TunnelID, tunnel->ID);
  EXPECT_EQ(on_edge[0].ClientID, c->ClientID());
  EXPECT_EQ(on_edge[0].Name, "web");
  EXPECT_EQ(on_edge[0].LocalAddr, "127.0.0.1:3000");
}

TEST_F(ClientTunnelsTest, DestroyForgetsTheTunnelAtOnce) {
  auto c = Connected(1);
  auto tunnel = c->CreateTunnel("127.0.0.1:3000", "", "", "", "", false);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  // The client's table is empty as soon as DestroyTunnel returns, but the edge's copy is only
  // awaited, since it goes away later.
  ASSERT_TRUE(c->DestroyTunnel(tunnel->ID));
  EXPECT_TRUE(c->ListTunnels().empty());
  EXPECT_TRUE(WaitUntil([&] { return edge_->Tunnels().empty(); }));
}

TEST_F(ClientTunnelsTest, UnansweredCreationTimesOut) {
  // The edge reads the request but never replies, so the 200ms TunnelCreateWait alone ends the
  // call, with both a message and the Timeout kind.
  edge_->faults().NeverAnswerTunnelCreate = true;
  Timings timings = FastTimings();
  timings.TunnelCreateWait = 200ms;
  auto c = Connected(1, timings);
  auto tunnel = c->CreateTunnel("127.0.0.1:3000", "", "", "", "", false);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().message(), "tunnel creation timed out");
  EXPECT_TRUE(tunnel.error().Is(ErrorKind::Timeout));
  EXPECT_TRUE(c->ListTunnels().empty());
}

TEST_F(ClientTunnelsTest, DisconnectEndsAWaitingCreation) {
  edge_->faults().NeverAnswerTunnelCreate = true;
  Timings timings = FastTimings();
  timings.TunnelCreateWait = 60s;  // only the disconnect can end the wait within the test
  auto c = Connected(1, timings);
  // CreateTunnel blocks, so it runs on another thread. Waiting until the edge has counted the
  // request makes the disconnect land during the wait rather than before the request is sent.
  auto creating = std::async(
      std::launch::async, [&] { return c->CreateTunnel("127.0.0.1:3000", "", "", "", "", false); });
  ASSERT_TRUE(WaitUntil([&] { return Received(MessageType::TunnelCreate) == 1; }));
  c->Disconnect();
  // Bounded by kWait, so a creation that never returns fails the test instead of hanging it.
  ASSERT_EQ(creating.wait_for(kWait), std::future_status::ready);
  auto tunnel = creating.get();
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().message(), "client disconnected");
}

// The edge's reply to a creation request, whatever it is, decides the outcome.
TEST_F(ClientTunnelsTest, CreationReplies) {
  struct Case {
    const char* name;
    std::optional<std::string> data;   // the reply's payload; nullopt: no "data" at all
    std::optional<std::string> error;  // the error text expected; nullopt: success
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"refused with a reason",
       R"({"success":false,"message":"subdomain 'x' is taken"})",
       "subdomain 'x' is taken",
       {}},
      {"refused without a reason", R"({"success":false})", "", {}},
      {"reply without payload", std::nullopt, "", {}},
      {"granted with warnings",
       R"({"success":true,"tunnel_id":"t-9","subdomain":"other.localhost","warnings":["second choice used","label reserved"]})",
       std::nullopt,
       {"second choice used", "label reserved"}},
  };
  ASSERT_FALSE(cases.empty());
  // Only the raw replies sent below answer the requests, and with a single slot, id is the
  // connection the client uses.
  edge_->faults().NeverAnswerTunnelCreate = true;
  auto c = Connected(1);
  const auto id = edge_->Slots()[0].ConnectionID;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All cases share one client, so the count is read again each time and the wait targets this
    // case's request.
    const auto requests = Received(MessageType::TunnelCreate);
    auto creating = std::async(std::launch::async, [&] {
      return c->CreateTunnel("127.0.0.1:3000", "", "", "x", "", false);
    });
    ASSERT_TRUE(WaitUntil([&] { return Received(MessageType::TunnelCreate) == requests + 1; }));
    // Sends the case's reply on the client's only slot, using the case's data as the payload, or
    // omitting the payload when data is nullopt.
    ASSERT_TRUE(edge_->SendRaw(id, RawMessage(3, tc.data), false));
    auto tunnel = creating.get();
    // An expected error of "" still means failure, with an empty message, as in the two cases
    // without a reason.
    if (tc.error) {
      ASSERT_FALSE(tunnel);
      EXPECT_EQ(tunnel.error().message(), *tc.error);
    } else {
      ASSERT_TRUE(tunnel) << tunnel.error().message();
      EXPECT_EQ(tunnel->ID, "t-9");
      EXPECT_EQ(tunnel->SubDomain, "other.localhost");
      EXPECT_EQ(tunnel->Warnings, tc.warnings);
      // The tunnel enters the table under the ID the edge sent, "t-9".
      EXPECT_EQ(c->ListTunnels().count("t-9"), 1u);
    }
  }
}

TEST_F(ClientTunnelsTest, ExpiryRemovesTheTunnelAndTellsTheDriver) {
  // The callback runs on a client thread, so the vector is shared and every access holds mu.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> expired;
  // The callback is set through prepare, before Connect, so no notice can arrive without it.
  auto c = Connected(2, FastTimings(), [&](TunnelClient& client) {
    client.OnTunnelExpired = [&](const std::string& id, const std::string& message) {
      std::lock_guard lock(mu);
      expired.emplace_back(id, message);
    };
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return expired.size();
  };
  auto tunnel = c->CreateTunnel("127.0.0.1:3000", "", "", "", "", false);
  ASSERT_TRUE(tunnel) << tunnel.error().message();

  ASSERT_TRUE(edge_->ExpireTunnel(tunnel->ID, "your time is up"));
  ASSERT_TRUE(WaitUntil([&] { return count() == 1; }));
  EXPECT_TRUE(c->ListTunnels().empty());

  // A notice about a tunnel the client does not know is still passed on.
  ASSERT_TRUE(edge_->SendTunnelExpired(edge_->Slots()[1].ConnectionID, "unknown", "gone"));
  ASSERT_TRUE(WaitUntil([&] { return count() == 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(expired[0], std::make_pair(tunnel->ID, std::string("your time is up")));
  EXPECT_EQ(expired[1], std::make_pair(std::string("unknown"), std::string("gone")));
}

TEST_F(ClientTunnelsTest, RefusedDestroyAndErrorReportsAreOnlyLogged) {
  auto c = Connected(1);
  auto tunnel = c->CreateTunnel("127.0.0.1:3000", "", "", "", "", false);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  const auto id = edge_->Slots()[0].ConnectionID;

  ASSERT_TRUE(
      edge_->SendRaw(id, RawMessage(5, R"({"success":false,"message":"no such tunnel"})"), false));
  ASSERT_TRUE(edge_->SendErrorResponse(id, 42, "something broke"));
  // Both reports use one connection; the test relies on them being handled in order, so once the
  // later line is logged, the first is expected too.
  ASSERT_TRUE(logs_.WaitFor("Server error [42]: something broke"));
  EXPECT_EQ(logs_.Matching("Tunnel destruction failed"),
            std::vector<std::string>{"Tunnel destruction failed: no such tunnel"});
  EXPECT_EQ(logs_.Matching("Server error [42]"),
            std::vector<std::string>{"Server error [42]: something broke"});
  // Neither report changes the tunnel table, the pool or the authenticated state.
  EXPECT_EQ(c->ListTunnels().size(), 1u);
  EXPECT_EQ(c->PoolSize(), 1);
  EXPECT_TRUE(Peer::isAuthenticated(*c));
}

// A visitor's request for a tunnel without an HTTP upstream is answered 502 and logged; one for
// a tunnel the client does not know is only answered.
TEST_F(ClientTunnelsTest, RequestStartsWithoutAnUpstreamAreAnswered502) {
  auto c = Connected(1);
  auto tunnel = c->CreateTunnel("127.0.0.1:3000", "", "", "", "", false);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  const auto id = edge_->Slots()[0].ConnectionID;
  protocol::HTTPRequestStartPayload start;
  start.Method = "GET";
  start.Path = "/x";
  const std::string document = protocol::EncodeJSON(start);
  struct Case {
    std::string tunnel_id;
    std::size_t logged;
  };
  // The first tunnel was created without an HTTP upstream, so its request should be logged once;
  // the unknown ID should not be logged. Both are expected to get a response-start frame back.
  const std::vector<Case> cases = {{tunnel->ID, 1}, {"no-such-tunnel", 0}};
  ASSERT_EQ(cases.size(), 2u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].tunnel_id);
    // Both counters are read before each case, so every check compares against this case's
    // starting point.
    const auto answered = edge_->ReceivedFrames(protocol::FrameHTTPResponseStart);
    const auto logged = logs_.Count("[HTTP-MODE]");
    auto frame =
        protocol::EncodeBinaryHTTPRequestStart(cases[i].tunnel_id, fmt::format("r{}", i), document);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(edge_->SendRaw(id, std::string(frame->begin(), frame->end()), true));
    ASSERT_TRUE(WaitUntil(
        [&] { return edge_->ReceivedFrames(protocol::FrameHTTPResponseStart) == answered + 1; }));
    EXPECT_EQ(logs_.Count("[HTTP-MODE]"), logged + cases[i].logged);
  }
  // Across both cases exactly one [HTTP-MODE] line appears, and this is its text.
  EXPECT_EQ(logs_.Matching("[HTTP-MODE]"),
            std::vector<std::string>{"[HTTP-MODE] Invalid upstream: upstream host is empty"});
}

}  // namespace
}  // namespace vantro::client
