// The inspector's view of WebSocket upgrades: frames read from relayed bytes however the reads
// split them, masked or not, fragmented or interleaved with control frames, within the limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/inspector.hpp"
#include "client/websocket_tap.hpp"

namespace vantro::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One frame as a peer sends it: masked when it comes from the visitor.
Bytes Frame(int opcode, const std::string& payload, bool fin = true, bool masked = false,
            bool rsv1 = false) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | opcode));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | n));
  } else if (n < 65536) {
    out.push_back(mask_bit | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<std::uint8_t>(payload[i]) ^ (masked ? key[i % 4] : 0));
  }
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every message the reader finds, fed in pieces of `step` bytes.
std::vector<WebSocketMessage> Read(const Bytes& stream, std::size_t step, bool masked_side) {
  WebSocketTap::FrameReader reader(masked_side);
  std::vector<WebSocketMessage> out;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    const std::size_t n = std::min(step, stream.size() - at);
    reader.feed({stream.data() + at, n}, out);
  }
  return out;
}

TEST(WebSocketTapTest, ReadsMessagesHoweverTheBytesAreSplit) {
  const std::string big(70000, 'x');
  const Bytes stream = Join({
      Frame(1, "hello", true, true),
      // A fragmented text message with a ping between its frames.
      Frame(1, "frag-", false, true),
      Frame(9, "p", true, true),
      Frame(0, "ment", true, true),
      Frame(2, std::string(300, '\x01'), true, true),  // 16-bit length
      Frame(2, big, true, true),                       // 64-bit length
      Frame(8, "\x03\xe8", true, true),
  });
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(step);
    const auto messages = Read(stream, step, true);
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0].opcode, 1);
    EXPECT_EQ(messages[0].preview, "hello");  // unmasked
    EXPECT_TRUE(messages[0].fromVisitor);
    EXPECT_EQ(messages[1].opcode, 9);  // the ping completes first
    EXPECT_EQ(messages[2].preview, "frag-ment");
    EXPECT_EQ(messages[2].size, 9u);
    EXPECT_EQ(messages[3].size, 300u);
    EXPECT_EQ(messages[3].preview.size(), kMessagePreviewBytes);
    EXPECT_TRUE(messages[3].previewCut);
    EXPECT_EQ(messages[4].size, big.size());
    EXPECT_EQ(messages[5].opcode, 8);
  }
}

TEST(WebSocketTapTest, StopsAtTheLimitAndOnNonsense) {
  Bytes many;
  for (std::size_t i = 0; i < kTappedMessagesEachWay + 20; ++i) {
    const Bytes f = Frame(1, "m" + std::to_string(i));
    many.insert(many.end(), f.begin(), f.end());
  }
  EXPECT_EQ(Read(many, 5, false).size(), kTappedMessagesEachWay);

  // A 64-bit length with its top bit set is no WebSocket frame: nothing more is read.
  Bytes bad = {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1};
  const Bytes after = Frame(1, "later");
  bad.insert(bad.end(), after.begin(), after.end());
  EXPECT_TRUE(Read(bad, 3, false).empty());
}

Bytes Of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The tap through a real inspector: the upgrade as one entry, then its messages in the detail
// (text shown, binary and compressed as hex), none in the list.
TEST(WebSocketTapTest, RecordsTheUpgradeAndItsMessages) {
  auto inspector = NewInspector();
  {
    WebSocketTap tap(inspector, "chat");
    const std::string request =
        "GET /ws?room=1 HTTP/1.1\r\nHost: app.example\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\n\r\n";
    // The head arrives in two reads, the first frame right behind it.
    tap.fromVisitor(Of(request.substr(0, 20)));
    tap.fromVisitor(Join({Of(request.substr(20)), Frame(1, "hi \xc3\xa9t\xc3\xa9", true, true)}));
    tap.fromUpstream(Join({Of("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"),
                           Frame(1, "hi \xc3\xa9t\xc3\xa9"), Frame(2, "\x01\x02"),
                           Frame(1, "zz", true, false, true)}));
  }
  const auto entries = inspector->snapshot(Inspector::Bodies::Drop);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Method, "GET");
  EXPECT_EQ(entries[0].Path, "/ws?room=1");
  EXPECT_EQ(entries[0].TunnelName, "chat");
  EXPECT_EQ(entries[0].Status, 101);
  EXPECT_TRUE(entries[0].WebSocketMessages.empty());

  const auto entry = inspector->get(entries[0].ID);
  ASSERT_TRUE(entry);
  const auto json = InspectorEntryJSON(*entry);
  const auto& messages = json.at("websocket_messages");
  ASSERT_EQ(messages.size(), 4u) << json.dump();
  EXPECT_EQ(messages[0]["direction"], "in");
  EXPECT_EQ(messages[0]["text"], "hi \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(messages[1]["direction"], "out");
  EXPECT_EQ(messages[2]["hex"], "0102");
  EXPECT_EQ(messages[2]["size"], 2);
  EXPECT_EQ(messages[3]["compressed"], true);
  EXPECT_FALSE(messages[3].contains("text"));
  // The keys an existing reader knows keep their order; the new one comes last.
  EXPECT_EQ(json.items().begin().key(), "id");
  EXPECT_EQ((--json.end()).key(), "websocket_messages");
}

TEST(WebSocketTapTest, AnUpgradeThatIsRefusedOrNeverAnsweredIsRecordedAsSuch) {
  auto inspector = NewInspector();
  {
    WebSocketTap tap(inspector, "");
    tap.fromVisitor(Of("GET /ws HTTP/1.1\r\nHost: a\r\n\r\n"));
    tap.fromUpstream(Join({Of("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\n"), Of("no")}));
    tap.fromVisitor(Frame(1, "ignored", true, true));
  }
  {
    WebSocketTap tap(inspector, "");
    tap.fromVisitor(Of("GET /late HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  {
    // A head that never ends is given up on at 64 KiB: no entry.
    WebSocketTap tap(inspector, "");
    std::string endless = "GET /";
    endless.resize(70 * 1024, 'a');
    tap.fromVisitor(Of(endless));
  }
  const auto entries = inspector->snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Path, "/late");
  EXPECT_EQ(entries[0].Status, 0);
  EXPECT_EQ(entries[0].Error, "the connection ended before the upstream answered the upgrade");
  EXPECT_EQ(entries[1].Status, 403);
  EXPECT_TRUE(entries[1].WebSocketMessages.empty());
}

// A text preview cut inside a character shows the whole characters before it.
TEST(WebSocketTapTest, CutTextPreviewEndsOnACharacter) {
  WebSocketMessage m;
  m.opcode = 1;
  m.preview.assign(kMessagePreviewBytes - 1, 'a');
  m.preview.push_back('\xc3');
  m.previewCut = true;
  auto json = WebSocketMessageJSON(m);
  EXPECT_EQ(json["text"], std::string(kMessagePreviewBytes - 1, 'a'));
  EXPECT_EQ(json["preview_truncated"], true);
  m.preview = "\xff\xfe";  // no UTF-8 at all: shown as bytes
  json = WebSocketMessageJSON(m);
  EXPECT_EQ(json["hex"], "fffe");
}

}  // namespace
}  // namespace vantro::client
