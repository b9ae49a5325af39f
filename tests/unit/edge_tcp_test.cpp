// TCP tunnels of the development edge: public listeners and visitor connections carried as
// binary frames over client slots that the test drives by hand.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>

#include "edge/edge_server.hpp"
#include "protocol/binary_frames.hpp"
#include "protocol/messages.hpp"
#include "unit/edge_test_peer.hpp"

namespace vantro::edge {
namespace {

using namespace test_peer;

constexpr std::size_t kMaxPayload = 32 * 1024;

// A visitor of a tunnel's public address, driven from one thread at a time.
class Visitor {
 public:
  // receive_buffer > 0 shrinks the socket's receive buffer, so that a visitor that does not read
  // stops the edge sooner.
  bool Connect(const std::string& address, int receive_buffer = 0) {
    const auto colon = address.rfind(':');
    error_code ec;
    const auto ip = asio::ip::make_address(address.substr(0, colon), ec);
    if (ec || colon == std::string::npos) return false;
    const tcp::endpoint endpoint(ip,
                                 static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    socket_.open(endpoint.protocol(), ec);
    if (receive_buffer > 0) {
      socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    }
    auto done = std::make_shared<std::optional<error_code>>();
    socket_.async_connect(endpoint, [done](error_code e) { *done = e; });
    RunUntil(
        ioc_, [done] { return done->has_value(); }, kWait);
    return done->has_value() && !done->value();
  }

  bool Write(const std::string& data) {
    auto done = std::make_shared<std::optional<error_code>>();
    asio::async_write(socket_, asio::buffer(data),
                      [done](error_code e, std::size_t) { *done = e; });
    RunUntil(
        ioc_, [done] { return done->has_value(); }, kWait);
    return done->has_value() && !done->value();
  }

  // Everything read once `n` bytes have arrived, the connection has ended or time ran out.
  const std::string& ReadUntilSize(std::size_t n, std::chrono::milliseconds timeout = kWait) {
    Pump([&] { return received_.size() >= n || ended_; }, timeout);
    return received_;
  }
  // True when the edge ended the connection in time.
  bool WaitForEnd(std::chrono::milliseconds timeout = kWait) {
    Pump([&] { return ended_; }, timeout);
    return ended_;
  }
  const std::string& received() const { return received_; }

  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  void Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (!reading_) {
      reading_ = true;
      ReadMore();
    }
    RunUntil(ioc_, done, timeout);
  }
  void ReadMore() {
    socket_.async_read_some(asio::buffer(buffer_), [this](error_code ec, std::size_t n) {
      received_.append(buffer_.data(), n);
      if (ec) {
        ended_ = true;
        return;
      }
      ReadMore();
    });
  }

  asio::io_context ioc_;
  tcp::socket socket_{ioc_};
  std::array<char, 64 * 1024> buffer_{};
  std::string received_;
  bool reading_ = false;
  bool ended_ = false;
};

std::string DataFrame(const std::string& tunnel, const std::string& conn, const std::string& data) {
  return Text(protocol::EncodeBinaryDataForward(tunnel, conn, protocol::AsBytes(data)));
}

std::string EventFrame(const std::string& tunnel, const std::string& conn, std::uint8_t code) {
  return Text(protocol::EncodeBinaryConnectionEvent(tunnel, conn, code));
}

struct Event {
  std::string tunnel;
  std::string conn;
  std::uint8_t code = 0;
};

class EdgeTcpTest : public EdgeTestBase {
 protected:
  static protocol::TunnelCreateResponseData Create(TestClient& client,
                                                   const std::string& proto = "tcp") {
    protocol::TunnelCreateData req;
    req.Protocol = proto;
    return CreateTunnel(client, std::move(req));
  }

  // The next message must be a connection event.
  static std::optional<Event> NextEvent(TestClient& client) {
    auto raw = client.ReadRaw();
    if (!raw) return std::nullopt;
    auto ev = protocol::DecodeBinaryConnectionEvent(protocol::AsBytes(*raw));
    if (!ev) {
      ADD_FAILURE() << "expected a connection event, got " << raw->size()
                    << " bytes: " << raw->substr(0, 80);
      return std::nullopt;
    }
    return Event{std::string(ev->TunnelID), std::string(ev->ConnectionID), ev->Event};
  }

  // A visitor connected, and the connection id that the edge announced for it.
  std::string ConnectVisitor(TestClient& client, Visitor& visitor, const std::string& tunnel_id,
                             const std::string& remote_addr, int receive_buffer = 0) {
    EXPECT_TRUE(visitor.Connect(remote_addr, receive_buffer));
    auto ev = NextEvent(client);
    EXPECT_TRUE(ev);
    if (!ev) return "";
    EXPECT_EQ(ev->tunnel, tunnel_id);
    EXPECT_EQ(ev->code, protocol::kEventConnect);
    return ev->conn;
  }

  // Data frames of one connection until `n` bytes have arrived.
  static std::string ReadData(TestClient& client, const std::string& tunnel,
                              const std::string& conn, std::size_t n) {
    std::string out;
    while (out.size() < n) {
      auto raw = client.ReadRaw();
      if (!raw) break;
      auto data = protocol::DecodeBinaryDataForward(protocol::AsBytes(*raw));
      if (!data) {
        ADD_FAILURE() << "expected a data frame, got " << raw->substr(0, 80);
        break;
      }
      EXPECT_EQ(data->TunnelID, tunnel);
      EXPECT_EQ(data->ConnectionID, conn);
      EXPECT_LE(data->Payload.size(), kMaxPayload);
      out.append(protocol::AsText(data->Payload));
    }
    return out;
  }

  // The edge answers a health check after everything it queued before: the next message must be
  // that answer, so nothing else was on its way.
  static void ExpectNothingMore(TestClient& client) {
    ASSERT_TRUE(
        client.Send(Encode(MessageType::HealthCheck, "req_sync", protocol::HealthCheckData{true})));
    auto raw = client.ReadRaw();
    ASSERT_TRUE(raw);
    auto msg = protocol::DecodeMessage(*raw);
    ASSERT_TRUE(msg) << "unexpected frame of " << raw->size() << " bytes";
    EXPECT_EQ(msg->Type, MessageType::HealthCheckResponse);
  }

  static bool Refuses(const std::string& remote_addr) {
    return WaitUntil([&] {
      Visitor probe;
      return !probe.Connect(remote_addr);
    });
  }
};

TEST_F(EdgeTcpTest, TcpTunnelGetsItsOwnPublicListener) {
  auto client = Login("vantro-listen");
  const auto tunnel = Create(*client);
  ASSERT_FALSE(tunnel.RemoteAddr.empty());
  EXPECT_TRUE(tunnel.RemoteAddr.starts_with("127.0.0.1:")) << tunnel.RemoteAddr;
  EXPECT_NE(tunnel.RemoteAddr, edge_->ListenAddress());
  const auto tunnels = edge_->Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].RemoteAddr, tunnel.RemoteAddr);

  // HTTP tunnels are reached by name on the main listener instead.
  EXPECT_EQ(Create(*client, "http").RemoteAddr, "");

  std::set<std::string> ids;
  std::vector<std::unique_ptr<Visitor>> visitors;
  for (int i = 0; i < 3; ++i) {
    visitors.push_back(std::make_unique<Visitor>());
    ids.insert(ConnectVisitor(*client, *visitors.back(), tunnel.TunnelID, tunnel.RemoteAddr));
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.contains(""));
  EXPECT_TRUE(WaitUntil([&] { return edge_->OpenVisitorConnections() == 3; }));
}

TEST_F(EdgeTcpTest, BytesFlowBothWaysInOrder) {
  auto client = Login("vantro-bytes");
  const auto tunnel = Create(*client);
  Visitor visitor;
  const std::string conn = ConnectVisitor(*client, visitor, tunnel.TunnelID, tunnel.RemoteAddr);

  // The visitor may talk before the client has acknowledged: nothing is lost.
  const std::string up = Pattern(300 * 1024, 1);
  ASSERT_TRUE(visitor.Write(up));
  EXPECT_EQ(ReadData(*client, tunnel.TunnelID, conn, up.size()), up);
  ASSERT_TRUE(client->Send(EventFrame(tunnel.TunnelID, conn, protocol::kEventConnectAck), true));

  // Pieces of every size, an empty one among them, arrive whole and in order.
  const std::string down = Pattern(600 * 1024, 2);
  std::thread reader([&] { visitor.ReadUntilSize(down.size(), 20s); });
  std::size_t sent = 0;
  for (std::size_t piece = 0; sent < down.size(); piece = (piece * 7 + 1013) % kMaxPayload) {
    const std::size_t n = std::min(piece, down.size() - sent);
    ASSERT_TRUE(client->Send(DataFrame(tunnel.TunnelID, conn, down.substr(sent, n)), true));
    sent += n;
  }
  reader.join();
  EXPECT_EQ(visitor.received().size(), down.size());
  EXPECT_TRUE(visitor.received() == down);
  EXPECT_EQ(edge_->ReceivedEvents(protocol::kEventConnectAck), 1u);
  ExpectNothingMore(*client);
}

// How a connection ends, and what each side hears of it.
TEST_F(EdgeTcpTest, EachEndingIsToldToTheOtherSideOnce) {
  using End = std::function<void(TestClient&, Visitor&, const std::string& tunnel,
                                 const std::string& conn)>;
  // More than the socket buffers between edge and visitor hold (up to 4 MiB for the sender),
  // so that part of it is still queued in the edge when the connection ends.
  const std::string queued = Pattern(7 * 1024 * 1024, 4);
  const std::size_t all = queued.size();
  struct Case {
    std::string name;
    bool queue_first;  // the client queues `queued` for the visitor before the end
    End end;
    bool client_hears_disconnect;
    bool listener_stays;
  };
  const std::vector<Case> cases = {
      {"visitor closes", true,
       [all](TestClient&, Visitor& v, const std::string&, const std::string&) {
         v.ReadUntilSize(all);
         v.Close();
       },
       true, true},
      // What the client queued before its goodbye still reaches the visitor, who has not read
      // any of it yet.
      {"client disconnects", true,
       [](TestClient& c, Visitor&, const std::string& t, const std::string& id) {
         ASSERT_TRUE(c.Send(EventFrame(t, id, protocol::kEventDisconnect), true));
       },
       false, true},
      {"client fails to connect", false,
       [](TestClient& c, Visitor&, const std::string& t, const std::string& id) {
         ASSERT_TRUE(c.Send(EventFrame(t, id, protocol::kEventConnectFail), true));
       },
       false, true},
      {"tunnel destroyed", true,
       [all](TestClient& c, Visitor& v, const std::string& t, const std::string&) {
         v.ReadUntilSize(all);
         ASSERT_TRUE(c.Send(
             Encode(MessageType::TunnelDestroy, "req_destroy", protocol::TunnelDestroyData{t})));
       },
       true, false},
      {"tunnel expired", true,
       [this, all](TestClient&, Visitor& v, const std::string& t, const std::string&) {
         v.ReadUntilSize(all);
         ASSERT_TRUE(edge_->ExpireTunnel(t));
       },
       true, false},
  };
  ASSERT_FALSE(cases.empty());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Login("vantro-end-" + std::to_string(++n));
    const auto tunnel = Create(*client);
    Visitor visitor;
    const std::string conn =
        ConnectVisitor(*client, visitor, tunnel.TunnelID, tunnel.RemoteAddr, 4096);
    for (std::size_t at = 0; c.queue_first && at < all; at += kMaxPayload) {
      ASSERT_TRUE(
          client->Send(DataFrame(tunnel.TunnelID, conn, queued.substr(at, kMaxPayload)), true));
    }
    const auto disconnects_before = edge_->ReceivedEvents(protocol::kEventDisconnect);

    c.end(*client, visitor, tunnel.TunnelID, conn);

    EXPECT_TRUE(visitor.WaitForEnd());
    EXPECT_EQ(visitor.received().size(), c.queue_first ? all : 0);
    EXPECT_TRUE(visitor.received() == (c.queue_first ? queued : ""));
    if (c.client_hears_disconnect) {
      // Tunnel replies and notices may come first.
      std::optional<Event> ev;
      for (int i = 0; i < 3 && !ev; ++i) {
        auto raw = client->ReadRaw();
        ASSERT_TRUE(raw);
        if (protocol::DecodeMessage(*raw)) continue;
        auto decoded = protocol::DecodeBinaryConnectionEvent(protocol::AsBytes(*raw));
        ASSERT_TRUE(decoded);
        ev = Event{std::string(decoded->TunnelID), std::string(decoded->ConnectionID),
                   decoded->Event};
      }
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->tunnel, tunnel.TunnelID);
      EXPECT_EQ(ev->conn, conn);
      EXPECT_EQ(ev->code, protocol::kEventDisconnect);
    }
    EXPECT_TRUE(WaitUntil([&] { return edge_->OpenVisitorConnections() == 0; }));
    if (c.listener_stays) {
      ExpectNothingMore(*client);
      Visitor next;
      EXPECT_NE(ConnectVisitor(*client, next, tunnel.TunnelID, tunnel.RemoteAddr), "");
    } else {
      EXPECT_TRUE(Refuses(tunnel.RemoteAddr));
    }
    EXPECT_EQ(edge_->ReceivedEvents(protocol::kEventDisconnect) - disconnects_before,
              c.name == "client disconnects" ? 1u : 0u);
  }
}

TEST_F(EdgeTcpTest, VisitorsTakeTurnsOverSlotsAndEndWithTheirSlot) {
  auto first = Login("vantro-pool");
  auto second = Login("vantro-pool");
  const auto tunnel = Create(*first);
  Visitor a, b;
  const std::string on_first = ConnectVisitor(*first, a, tunnel.TunnelID, tunnel.RemoteAddr);
  const std::string on_second = ConnectVisitor(*second, b, tunnel.TunnelID, tunnel.RemoteAddr);
  ASSERT_NE(on_first, "");
  ASSERT_NE(on_second, "");

  // A connection answers only to its own slot.
  ASSERT_TRUE(second->Send(DataFrame(tunnel.TunnelID, on_first, "wrong slot"), true));
  ASSERT_TRUE(first->Send(DataFrame(tunnel.TunnelID, on_first, "right slot"), true));
  EXPECT_EQ(a.ReadUntilSize(10), "right slot");

  second.reset();  // the slot drops without a close handshake
  EXPECT_TRUE(b.WaitForEnd());
  EXPECT_TRUE(WaitUntil([&] { return edge_->OpenVisitorConnections() == 1; }));
  ASSERT_TRUE(a.Write("still here"));
  EXPECT_EQ(ReadData(*first, tunnel.TunnelID, on_first, 10), "still here");

  // The client's last slot takes its tunnel with it.
  first.reset();
  EXPECT_TRUE(a.WaitForEnd());
  EXPECT_TRUE(WaitUntil([&] { return edge_->OpenVisitorConnections() == 0; }));
  EXPECT_TRUE(Refuses(tunnel.RemoteAddr));
}

TEST_F(EdgeTcpTest, MalformedOrStrayFramesChangeNothing) {
  auto client = Login("vantro-strict");
  auto stranger = Login("vantro-stranger", "tok-other");
  const auto tunnel = Create(*client);
  Visitor visitor;
  const std::string conn = ConnectVisitor(*client, visitor, tunnel.TunnelID, tunnel.RemoteAddr);
  const std::string t = tunnel.TunnelID;
  const std::string data = DataFrame(t, conn, "x");
  const std::string event = EventFrame(t, conn, protocol::kEventDisconnect);
  std::string code_zero = event;
  code_zero.back() = '\0';  // the encoder refuses to write it

  struct Case {
    std::string name;
    std::string bytes;
    bool binary;
    bool from_stranger;
  };
  const std::vector<Case> cases = {
      {"type byte only", "\x02", true, false},
      {"data cut in the connection id", data.substr(0, 3 + t.size()), true, false},
      {"event without its code", event.substr(0, event.size() - 1), true, false},
      {"data for an unknown connection", DataFrame(t, "c999999", "x"), true, false},
      {"event code 0", code_zero, true, false},
      {"unnamed event code", EventFrame(t, conn, 9), true, false},
      {"connect from the client", EventFrame(t, conn, protocol::kEventConnect), true, false},
      {"HTTP frame", std::string("\x06\x01r{}", 5), true, false},
      {"data as JSON",
       Encode(MessageType::DataForward, "req_d", protocol::DataForwardData{t, conn, {'x'}, false}),
       false, false},
      {"data from another client", data, true, true},
      {"disconnect from another client", event, true, true},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    ASSERT_TRUE((c.from_stranger ? *stranger : *client).Send(c.bytes, c.binary)) << c.name;
  }
  ExpectNothingMore(*client);
  ExpectNothingMore(*stranger);

  // The connection is untouched: the next real bytes are the first the visitor sees.
  ASSERT_TRUE(client->Send(DataFrame(t, conn, "ok"), true));
  EXPECT_EQ(visitor.ReadUntilSize(2), "ok");
  ASSERT_TRUE(visitor.Write("up"));
  EXPECT_EQ(ReadData(*client, t, conn, 2), "up");
  EXPECT_EQ(edge_->OpenVisitorConnections(), 1u);
  EXPECT_EQ(edge_->ReceivedEvents(9), 1u);
  EXPECT_EQ(edge_->ReceivedEvents(protocol::kEventDisconnect), 1u);  // the stranger's, ignored
}

TEST_F(EdgeTcpTest, VisitorThatStopsReadingIsEndedWithoutStallingTheSlot) {
  auto options = Options();
  options.Timings.VisitorQueueWait = 50ms;
  StartEdge(options);
  auto client = Login("vantro-slow");
  const auto tunnel = Create(*client);
  Visitor slow;
  const std::string conn = ConnectVisitor(*client, slow, tunnel.TunnelID, tunnel.RemoteAddr, 4096);

  const std::string chunk = DataFrame(tunnel.TunnelID, conn, Pattern(kMaxPayload, 3));
  std::optional<Event> ev;
  for (int i = 0; i < 4000 && !ev; ++i) {
    ASSERT_TRUE(client->Send(chunk, true));
    if (auto raw = client->ReadRaw(0ms)) {
      auto decoded = protocol::DecodeBinaryConnectionEvent(protocol::AsBytes(*raw));
      ASSERT_TRUE(decoded);
      ev =
          Event{std::string(decoded->TunnelID), std::string(decoded->ConnectionID), decoded->Event};
    }
  }
  ASSERT_TRUE(ev) << "the slow visitor was never ended";
  EXPECT_EQ(ev->conn, conn);
  EXPECT_EQ(ev->code, protocol::kEventDisconnect);
  EXPECT_TRUE(WaitUntil([&] { return edge_->OpenVisitorConnections() == 0; }));

  // The slot itself kept going.
  Visitor next;
  const std::string other = ConnectVisitor(*client, next, tunnel.TunnelID, tunnel.RemoteAddr);
  ASSERT_TRUE(client->Send(DataFrame(tunnel.TunnelID, other, "fine"), true));
  EXPECT_EQ(next.ReadUntilSize(4), "fine");
}

TEST_F(EdgeTcpTest, ClientThatStopsReadingLosesItsSlotAndItsVisitors) {
  auto options = Options();
  options.Timings.WriteTimeout = 200ms;
  StartEdge(options);
  auto client = Login("vantro-stuck");
  const auto tunnel = Create(*client);
  Visitor visitor;
  ConnectVisitor(*client, visitor, tunnel.TunnelID, tunnel.RemoteAddr);

  // The client reads nothing more: the edge's writes to it stall, and the slot is given up.
  (void)visitor.Write(std::string(64 * 1024 * 1024, 'x'));
  EXPECT_TRUE(visitor.WaitForEnd());
  EXPECT_TRUE(WaitUntil([&] { return edge_->Slots().empty(); }));
  EXPECT_EQ(edge_->OpenVisitorConnections(), 0u);
}

}  // namespace
}  // namespace vantro::edge
