// Forwarded connections inside the client, driven frame by frame from the edge's side.
#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "protocol/binary_frames.hpp"
#include "support/tcp_services.hpp"

namespace vantro::client::testing {
namespace {

using protocol::kEventConnect;
using protocol::kEventConnectAck;
using protocol::kEventConnectFail;
using protocol::kEventDisconnect;

class ClientForwardingTest : public ClientEdgeTest {
 protected:
  // A connected client with one slot and one tunnel to `local`.
  void Open(const std::string& local) {
    client_ = Connected(1);
    auto tunnel = client_->CreateTunnel(local, "", "", "", "", false);
    ASSERT_TRUE(tunnel) << tunnel.error().message();
    tunnelID_ = tunnel->ID;
    slot_ = edge_->Slots().front().ConnectionID;
  }

  void Event(const std::string& tunnel, const std::string& conn, std::uint8_t code) {
    auto frame = protocol::EncodeBinaryConnectionEvent(tunnel, conn, code);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(edge_->SendRaw(slot_, std::string(frame->begin(), frame->end()), true));
  }
  void Data(const std::string& conn, const std::string& bytes) {
    auto frame = protocol::EncodeBinaryDataForward(tunnelID_, conn, protocol::AsBytes(bytes));
    ASSERT_TRUE(frame);
    ASSERT_TRUE(edge_->SendRaw(slot_, std::string(frame->begin(), frame->end()), true));
  }
  std::uint64_t Events(std::uint8_t code) const { return edge_->ReceivedEvents(code); }

  std::shared_ptr<TunnelClient> client_;
  std::string tunnelID_;
  std::uint64_t slot_ = 0;
};

// A port nothing listens on.
std::string RefusingAddress() {
  vantro::testing::LocalService gone;
  gone.Stop();
  return gone.address();
}

TEST_F(ClientForwardingTest, RefusedDialSendsOneConnectFailAndReportsLocalDown) {
  std::vector<std::string> down;
  std::mutex mu;
  client_ = Connected(1, FastTimings(), [&](TunnelClient& c) {
    c.OnLocalDown = [&](const std::string& key) {
      std::lock_guard lock(mu);
      down.push_back(key);
    };
  });
  const std::string local = RefusingAddress();
  auto tunnel = client_->CreateTunnel(local, "", "", "", "", false);
  ASSERT_TRUE(tunnel);
  tunnelID_ = tunnel->ID;
  slot_ = edge_->Slots().front().ConnectionID;

  // Unknown tunnels get no answer at all; the known one after it proves the first was handled.
  Event("no-such-tunnel", "c0", kEventConnect);
  Event(tunnelID_, "c1", kEventConnect);
  Event(tunnelID_, "c2", kEventConnect);
  ASSERT_TRUE(WaitUntil([&] { return Events(kEventConnectFail) == 2; }));
  EXPECT_EQ(edge_->ReceivedFrames(protocol::FrameConnectionEvent), 2u);
  EXPECT_EQ(Events(kEventDisconnect), 0u);
  std::lock_guard lock(mu);
  EXPECT_EQ(down, std::vector<std::string>{local}) << "reported once, on the change";
}

TEST_F(ClientForwardingTest, EdgeWordsAreIgnoredAndAnEdgeDisconnectGetsNoReply) {
  vantro::testing::LocalService local;
  Open(local.address());

  Event(tunnelID_, "c1", kEventConnect);
  ASSERT_TRUE(WaitUntil([&] { return Events(kEventConnectAck) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return local.open() == 1; }));
  // The client's own words coming from the edge change nothing.
  Event(tunnelID_, "c1", kEventConnectAck);
  Event(tunnelID_, "c1", kEventConnectFail);
  Event(tunnelID_, "c1", 9);
  Data("c1", "echo\n");
  // The edge ends it: the local connection closes, and nothing is said back.
  Event(tunnelID_, "c1", kEventDisconnect);
  ASSERT_TRUE(WaitUntil([&] { return local.open() == 0; }));
  Data("c1", "late");  // dropped
  Event(tunnelID_, "c2", kEventConnect);
  ASSERT_TRUE(WaitUntil([&] { return Events(kEventConnectAck) == 2; }));
  EXPECT_EQ(Events(kEventDisconnect), 0u);
  EXPECT_EQ(Events(kEventConnectFail), 0u);
  // The service counts its accept on its own thread, maybe after the acknowledgement is in.
  EXPECT_TRUE(WaitUntil([&] { return local.accepted() == 2; }));
}

TEST_F(ClientForwardingTest, LocalCloseSendsOneDisconnectAndReleasesThePin) {
  vantro::testing::LocalService local;
  Open(local.address());
  const auto pins_before = Peer::pins(*client_);

  Event(tunnelID_, "c1", kEventConnect);
  Data("c1", "bye\n");  // sent before the dial completes; the service answers and closes
  ASSERT_TRUE(WaitUntil([&] { return Events(kEventDisconnect) == 1; }));
  EXPECT_EQ(Events(kEventConnectAck), 1u);
  EXPECT_GE(edge_->ReceivedFrames(protocol::FrameDataForward), 1u);  // "bye"
  EXPECT_TRUE(WaitUntil([&] { return Peer::pins(*client_) == pins_before; }));
}

TEST_F(ClientForwardingTest, ReusedIdReplacesTheEntryAndTheOlderEndsSilently) {
  vantro::testing::LocalService local;
  Open(local.address());

  Event(tunnelID_, "dup", kEventConnect);
  ASSERT_TRUE(WaitUntil([&] { return local.open() == 1; }));
  Event(tunnelID_, "dup", kEventConnect);
  ASSERT_TRUE(WaitUntil([&] { return local.accepted() == 2 && Events(kEventConnectAck) == 2; }));
  // Data now goes to the newer connection; "bye" makes it close, which the edge hears once.
  Data("dup", "bye\n");
  ASSERT_TRUE(WaitUntil([&] { return Events(kEventDisconnect) == 1; }));
  // The older connection is still open (the local service may see the newer one's close just
  // after the edge heard of it); ending the client ends it without a word.
  EXPECT_TRUE(WaitUntil([&] { return local.open() == 1; })) << local.open();
  client_->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return local.open() == 0; }));
  EXPECT_EQ(Events(kEventDisconnect), 1u);
}

}  // namespace
}  // namespace vantro::client::testing
