/*
 * Pins the binary frame codec byte for byte. Each encoder runs against hand-written frames, and
 * each decoder is fed tables of frames whose outcome is flattened to one line of text. Round trips
 * cover the longest identifiers and every byte value. The tables fix a common layout: a leading
 * type byte, then each identifier as a one-byte length followed by its bytes, then a fixed tail
 * (event code or end flag) and a free-length remainder. The prepared data-forward path is checked
 * against the encoder, and the IsBinaryFrame check and the event name table close the file.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/binary_frames.hpp"

namespace vantro::protocol {
namespace {

// Takes int literals so tables can mix hex values and character literals; the cast keeps only the
// low byte of each value.
Frame Hex(std::initializer_list<int> bytes) {
  Frame out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Joins byte views end to end, for frames too long to write out by hand, such as those with
// 255-byte identifiers or a 32 KiB payload.
Frame Concat(std::initializer_list<Bytes> parts) {
  Frame out;
  for (Bytes p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds identifiers of an exact length; 255 is the most a one-byte length prefix can hold and 256
// the first length the encoders refuse.
std::string Repeat(std::size_t n, char c = 'x') {
  return std::string(n, c);
}

// Every encoder, run with fixed inputs; the expected bytes are written out by hand.
struct EncodeCase {
  const char* name;
  // Deferred so each encoder runs inside the loop, under its own SCOPED_TRACE name.
  std::function<Result<Frame>()> encode;
  Frame want;
};

TEST(BinaryFramesTest, EncodersWriteExactLayoutInOneExactAllocation) {
  const std::string id255 = Repeat(255);
  const Frame big_payload(32768, 0xab);
  // Worked example for the first case: type 0x02, length 2, "t1", length 2, "c1", then "hi" with
  // no length of its own, 9 bytes in all; with empty ids and payload the frame shrinks to its
  // three fixed bytes.
  const std::vector<EncodeCase> cases = {
      {"data forward t1/c1 \"hi\"",
       [] { return EncodeBinaryDataForward("t1", "c1", AsBytes("hi")); },
       Hex({0x02, 0x02, 0x74, 0x31, 0x02, 0x63, 0x31, 0x68, 0x69})},
      {"data forward, empty ids and payload", [] { return EncodeBinaryDataForward("", "", {}); },
       Hex({0x02, 0x00, 0x00})},
      {"data forward, 255-byte ids and 32 KiB",
       [&] { return EncodeBinaryDataForward(id255, id255, big_payload); },
       Concat({Hex({0x02, 0xff}), AsBytes(id255), Hex({0xff}), AsBytes(id255), big_payload})},
      {"connection event connect_ack",
       [] { return EncodeBinaryConnectionEvent("t", "c", kEventConnectAck); },
       Hex({0x03, 0x01, 0x74, 0x01, 0x63, 0x03})},
      {"connection event, unnamed code 200",
       [] { return EncodeBinaryConnectionEvent("", "", 200); }, Hex({0x03, 0x00, 0x00, 0xc8})},
      {"connection event, 255-byte ids",
       [&] { return EncodeBinaryConnectionEvent(id255, id255, kEventDisconnect); },
       Concat({Hex({0x03, 0xff}), AsBytes(id255), Hex({0xff}), AsBytes(id255), Hex({0x02})})},
      {"request start", [] { return EncodeBinaryHTTPRequestStart("t", "r1", "{}"); },
       Hex({0x04, 0x01, 0x74, 0x02, 0x72, 0x31, 0x7b, 0x7d})},
      {"response start", [] { return EncodeBinaryHTTPResponseStart("r1", "{}"); },
       Hex({0x06, 0x02, 0x72, 0x31, 0x7b, 0x7d})},
      {"response start, empty id and document",
       [] { return EncodeBinaryHTTPResponseStart("", ""); }, Hex({0x06, 0x00})},
      {"request chunk, more follows",
       [] { return EncodeBinaryHTTPChunk(FrameHTTPRequestChunk, "r", AsBytes("ab"), false); },
       Hex({0x05, 0x01, 0x72, 0x00, 0x61, 0x62})},
      {"response chunk, last and empty",
       [] { return EncodeBinaryHTTPChunk(FrameHTTPResponseChunk, "r", {}, true); },
       Hex({0x07, 0x01, 0x72, 0x01})},
      {"response chunk, 255-byte id",
       [&] { return EncodeBinaryHTTPChunk(FrameHTTPResponseChunk, id255, AsBytes("z"), true); },
       Concat({Hex({0x07, 0xff}), AsBytes(id255), Hex({0x01, 0x7a})})},
  };
  // Guards against an empty table passing without checking anything; the same guard precedes every
  // table loop below.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = c.encode();
    // Prints the encoder's error text when it fails, so the failing case shows why.
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    EXPECT_EQ(*frame, c.want);
    // Capacity equal to size is how the test's single exact allocation is checked: any spare
    // capacity, as left by growing the vector while writing, fails here.
    EXPECT_EQ(frame->capacity(), frame->size());
  }
}

TEST(BinaryFramesTest, EncodersRejectWithExactTexts) {
  const std::string id255 = Repeat(255);
  const std::string id256 = Repeat(256);
  // Either identifier being too long yields the same text naming both. Event code 0 is refused,
  // and so is any chunk type other than the two chunk frames, shown as two lowercase hex digits.
  const std::vector<std::pair<std::function<Result<Frame>()>, std::string>> cases = {
      {[&] { return EncodeBinaryDataForward(id256, "c", {}); },
       "tunnel_id or connection_id too long for binary frame"},
      {[&] { return EncodeBinaryDataForward(id255, id256, {}); },
       "tunnel_id or connection_id too long for binary frame"},
      {[&] { return EncodeBinaryConnectionEvent("t", id256, kEventConnect); },
       "tunnel_id or connection_id too long for binary frame"},
      // Identifier lengths are checked before the event code.
      {[&] { return EncodeBinaryConnectionEvent(id256, "c", 0); },
       "tunnel_id or connection_id too long for binary frame"},
      {[] { return EncodeBinaryConnectionEvent("t", "c", 0); }, "invalid binary event code 0"},
      {[&] { return EncodeBinaryHTTPRequestStart(id256, "r", "{}"); },
       "tunnel_id or request_id too long for binary frame"},
      {[&] { return EncodeBinaryHTTPRequestStart("t", id256, "{}"); },
       "tunnel_id or request_id too long for binary frame"},
      {[&] { return EncodeBinaryHTTPResponseStart(id256, "{}"); },
       "request_id too long for binary frame"},
      {[&] { return EncodeBinaryHTTPChunk(FrameHTTPResponseChunk, id256, {}, true); },
       "request_id too long for binary frame"},
      // The chunk type is checked before the request ID.
      {[&] { return EncodeBinaryHTTPChunk(FrameHTTPResponseStart, id256, {}, true); },
       "invalid HTTP chunk frame type 0x06"},
      {[] { return EncodeBinaryHTTPChunk(0xab, "r", {}, false); },
       "invalid HTTP chunk frame type 0xab"},
      {[] { return EncodeBinaryHTTPChunk(0, "r", {}, false); },
       "invalid HTTP chunk frame type 0x00"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& [encode, want] : cases) {
    SCOPED_TRACE(want);
    auto frame = encode();
    // Asserted rather than expected, so error() is only read when the encoder really failed.
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().message(), want);
  }
}

// A decoder's answer flattened to text, so one table covers records and errors alike.
std::string Show(const Result<DecodedDataForward>& d) {
  // A failed result becomes "error: " plus its message, so each table's want column can hold
  // either a record or an error.
  if (!d) return "error: " + d.error().message();
  return fmt::format("tunnel={} conn={} payload={}", d->TunnelID, d->ConnectionID,
                     AsText(d->Payload));
}
std::string Show(const Result<DecodedConnectionEvent>& d) {
  if (!d) return "error: " + d.error().message();
  return fmt::format("tunnel={} conn={} event={}", d->TunnelID, d->ConnectionID, d->Event);
}
std::string Show(const Result<DecodedHTTPRequestStart>& d) {
  if (!d) return "error: " + d.error().message();
  return fmt::format("tunnel={} req={} json={}", d->TunnelID, d->RequestID, AsText(d->JSONPayload));
}
std::string Show(const Result<DecodedHTTPResponseStart>& d) {
  if (!d) return "error: " + d.error().message();
  return fmt::format("req={} json={}", d->RequestID, AsText(d->JSONPayload));
}
std::string Show(const Result<DecodedHTTPChunk>& d) {
  if (!d) return "error: " + d.error().message();
  return fmt::format("req={} payload={} eof={}", d->RequestID, AsText(d->Payload), d->Eof);
}

struct DecodeCase {
  const char* name;
  Frame frame;
  std::string want;
};

// The decode callback turns one frame into text; the Frame converts to a Bytes view at the call.
void RunDecodeTable(const std::vector<DecodeCase>& cases,
                    const std::function<std::string(Bytes)>& decode) {
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.frame), c.want);
  }
}

TEST(BinaryFramesTest, DecodeDataForward) {
  // A data-forward frame needs at least three bytes (type and two length bytes), so "two bytes"
  // fails the type check, not a truncation check. A length pointing past the end names the field
  // being read, and a frame that stops right after the tunnel id, with no connection-id length
  // byte, is still blamed on tunnel_id.
  RunDecodeTable(
      {
          {"full", Hex({2, 2, 't', '1', 2, 'c', '1', 'h', 'i'}), "tunnel=t1 conn=c1 payload=hi"},
          {"ends right after the connection id", Hex({2, 1, 't', 1, 'c'}),
           "tunnel=t conn=c payload="},
          {"empty ids", Hex({2, 0, 0}), "tunnel= conn= payload="},
          {"empty", Hex({}), "error: not a data-forward frame"},
          {"two bytes", Hex({2, 0}), "error: not a data-forward frame"},
          {"wrong type", Hex({3, 0, 0}), "error: not a data-forward frame"},
          {"ends inside tunnel id", Hex({2, 3, 't', 't'}), "error: frame truncated in tunnel_id"},
          {"ends before connection id length", Hex({2, 1, 't'}),
           "error: frame truncated in tunnel_id"},
          {"ends inside connection id", Hex({2, 1, 't', 2, 'c'}),
           "error: frame truncated in connection_id"},
          {"maximal tunnel id length, nothing behind", Hex({2, 255, 0}),
           "error: frame truncated in tunnel_id"},
      },
      [](Bytes f) { return Show(DecodeBinaryDataForward(f)); });
}

TEST(BinaryFramesTest, DecodeConnectionEvent) {
  // A connection event needs at least four bytes. The event byte passes through unchecked,
  // including code 0, which the encoder refuses, and anything after it is ignored.
  RunDecodeTable(
      {
          {"connect_ack", Hex({3, 1, 't', 1, 'c', 3}), "tunnel=t conn=c event=3"},
          {"unnamed code passes through", Hex({3, 1, 't', 1, 'c', 9}), "tunnel=t conn=c event=9"},
          {"code 0 passes through", Hex({3, 0, 0, 0}), "tunnel= conn= event=0"},
          {"trailing bytes ignored", Hex({3, 0, 0, 2, 0xff, 0xff}), "tunnel= conn= event=2"},
          {"three bytes", Hex({3, 0, 0}), "error: not a connection-event frame"},
          {"wrong type", Hex({2, 0, 0, 1}), "error: not a connection-event frame"},
          {"ends inside tunnel id", Hex({3, 4, 't', 't'}), "error: frame truncated in tunnel_id"},
          {"ends inside connection id", Hex({3, 1, 't', 2, 'c'}),
           "error: frame truncated in connection_id or event"},
          {"no event byte", Hex({3, 1, 't', 1, 'c'}),
           "error: frame truncated in connection_id or event"},
      },
      [](Bytes f) { return Show(DecodeBinaryConnectionEvent(f)); });
}

TEST(BinaryFramesTest, DecodeHTTPStarts) {
  // Start frames take everything after the identifiers as the JSON document without parsing it;
  // request start needs three bytes, response start two.
  RunDecodeTable(
      {
          {"request start", Hex({4, 1, 't', 2, 'r', '1', '{', '}'}), "tunnel=t req=r1 json={}"},
          {"request start without document", Hex({4, 0, 0}), "tunnel= req= json="},
          {"request start, two bytes", Hex({4, 0}), "error: not an HTTPRequestStart frame"},
          {"request start, wrong type", Hex({6, 0, 0}), "error: not an HTTPRequestStart frame"},
          {"request start, ends inside tunnel id", Hex({4, 2, 't'}),
           "error: frame truncated in tunnel_id"},
          {"request start, ends inside request id", Hex({4, 1, 't', 3, 'r'}),
           "error: frame truncated in request_id"},
      },
      [](Bytes f) { return Show(DecodeBinaryHTTPRequestStart(f)); });
  RunDecodeTable(
      {
          {"response start", Hex({6, 2, 'r', '1', '{', '}'}), "req=r1 json={}"},
          {"response start without document", Hex({6, 0}), "req= json="},
          {"response start, one byte", Hex({6}), "error: not an HTTPResponseStart frame"},
          {"response start, wrong type", Hex({4, 0, 0}), "error: not an HTTPResponseStart frame"},
          {"response start, ends inside request id", Hex({6, 2, 'r'}),
           "error: frame truncated in request_id"},
      },
      [](Bytes f) { return Show(DecodeBinaryHTTPResponseStart(f)); });
}

TEST(BinaryFramesTest, DecodeHTTPChunk) {
  // A chunk frame needs three bytes: type, request-id length and end flag. The length is checked
  // before the type, so {6,0} reports "too short". The flag reads true only when it is exactly 1;
  // 2 and 0xff both read false.
  RunDecodeTable(
      {
          {"05 00", Hex({5, 0}), "error: chunk frame too short"},
          {"05 00 01", Hex({5, 0, 1}), "req= payload= eof=true"},
          {"05 00 02", Hex({5, 0, 2}), "req= payload= eof=false"},
          {"response chunk with body", Hex({7, 1, 'r', 0, 'a', 'b'}), "req=r payload=ab eof=false"},
          {"only exactly 1 ends the body", Hex({7, 1, 'r', 0xff}), "req=r payload= eof=false"},
          {"type 6", Hex({6, 0, 1}), "error: not an HTTP chunk frame"},
          {"type 4", Hex({4, 0, 1}), "error: not an HTTP chunk frame"},
          {"type checked after length", Hex({6, 0}), "error: chunk frame too short"},
          {"ends inside request id", Hex({5, 3, 'r', 'r'}),
           "error: frame truncated in request_id or eof"},
          {"no end flag", Hex({7, 1, 'r'}), "error: frame truncated in request_id or eof"},
      },
      [](Bytes f) { return Show(DecodeBinaryHTTPChunk(f)); });
}

// Decoded fields are views into the frame, so they stay valid only while frame lives. With "t1"
// and "conn", the tunnel id starts at offset 2 (after type and length), the connection id at 2+2+1
// = 5, and the payload at 5+4 = 9, running to the end.
TEST(BinaryFramesTest, DecodedFieldsViewTheFrameBuffer) {
  auto frame = EncodeBinaryDataForward("t1", "conn", AsBytes("payload"));
  ASSERT_TRUE(frame.has_value());
  auto decoded = DecodeBinaryDataForward(*frame);
  ASSERT_TRUE(decoded.has_value());
  const auto* begin = frame->data();
  const auto* end = begin + frame->size();
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(decoded->TunnelID.data()), begin + 2);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(decoded->ConnectionID.data()), begin + 5);
  EXPECT_EQ(decoded->Payload.data(), begin + 9);
  EXPECT_EQ(decoded->Payload.data() + decoded->Payload.size(), end);
}

TEST(BinaryFramesTest, RoundTripsMaximalIdentifiersAndEveryByteValue) {
  // 0xff in every identifier byte and payload bytes 0 to 255 check that no byte value is treated
  // specially; the loops cover both chunk types with both flag values, four frames in all.
  const std::string id255 = Repeat(255, '\xff');
  Frame payload(256);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  for (std::uint8_t type : {FrameHTTPRequestChunk, FrameHTTPResponseChunk}) {
    for (bool eof : {false, true}) {
      auto frame = EncodeBinaryHTTPChunk(type, id255, payload, eof);
      ASSERT_TRUE(frame.has_value());
      auto chunk = DecodeBinaryHTTPChunk(*frame);
      ASSERT_TRUE(chunk.has_value());
      EXPECT_EQ(chunk->RequestID, id255);
      EXPECT_EQ(Frame(chunk->Payload.begin(), chunk->Payload.end()), payload);
      EXPECT_EQ(chunk->Eof, eof);
    }
  }
  // A maximal tunnel id next to an empty connection id puts both a 255 and a 0 length byte in one
  // frame.
  auto event = EncodeBinaryConnectionEvent(id255, "", kEventConnectFail);
  ASSERT_TRUE(event.has_value());
  auto decoded = DecodeBinaryConnectionEvent(*event);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->TunnelID, id255);
  EXPECT_EQ(decoded->ConnectionID, "");
  EXPECT_EQ(decoded->Event, kEventConnectFail);
}

// A payload read straight into a prepared frame gives the same bytes as the encoder, with one
// allocation sized for the room asked for.
TEST(BinaryFramesTest, PreparedDataForwardMatchesTheEncoder) {
  // Asks for room for 32768 payload bytes. The header is 1 type byte + 1 length + 8 ("tunnel-1") +
  // 1 length + 7 ("conn-22") = 18.
  auto prepared = NewBinaryDataForward("tunnel-1", "conn-22", 32768);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->header, 3u + 8u + 7u);
  EXPECT_EQ(prepared->frame.size(), prepared->header + 32768);
  EXPECT_EQ(prepared->frame.capacity(), prepared->header + 32768);
  const std::string payload = "read into place";
  // The payload is written after the header and the frame is then shrunk to the bytes actually
  // used; the result must equal the encoder's output.
  std::copy(payload.begin(), payload.end(), prepared->frame.begin() + prepared->header);
  prepared->frame.resize(prepared->header + payload.size());
  auto encoded = EncodeBinaryDataForward("tunnel-1", "conn-22", AsBytes(payload));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(prepared->frame, *encoded);

  // The buffer of a frame of another connection, reused: its old bytes do not show through.
  auto reused = NewBinaryDataForward("t", "c", 4, std::move(prepared->frame));
  // The moved-in buffer held an 18-byte header plus 15 payload bytes; with "t" and "c" the header
  // is 5 bytes, so the frame must now be exactly 5 + 4 = 9 bytes with a fresh header.
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->frame.size(), reused->header + 4);
  std::copy_n("abcd", 4, reused->frame.begin() + reused->header);
  EXPECT_EQ(reused->frame, *EncodeBinaryDataForward("t", "c", AsBytes(std::string_view("abcd"))));

  // The identifier limit and its error text match the encoder's.
  auto too_long = NewBinaryDataForward(Repeat(256), "c", 10);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "tunnel_id or connection_id too long for binary frame");
}

TEST(BinaryFramesTest, IsBinaryFrame) {
  // The cases pin the edges: 0x01 and 0x08 are not binary frames while 0x02 and 0x07 are, and an
  // empty message or a JSON opening '{' is not.
  const std::vector<std::pair<Frame, bool>> cases = {
      {Hex({}), false},     {Hex({0x00}), false},   {Hex({0x01, 2}), false},
      {Hex({0x08}), false}, {Hex({0xff}), false},   {Hex({'{', '"'}), false},
      {Hex({0x02}), true},  {Hex({0x04, 0}), true}, {Hex({0x07}), true},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& [message, want] : cases) {
    // The ternary promotes the byte to int, so a failure prints it as a number, or -1 for an empty
    // message.
    EXPECT_EQ(IsBinaryFrame(message), want) << (message.empty() ? -1 : message[0]);
  }
}

TEST(BinaryFramesTest, EventCodesAndNames) {
  // The four named events map both ways. Any other code yields an empty name, and names must match
  // exactly, with no case folding or trimming; a name with no match gives 0.
  const std::vector<std::pair<std::uint8_t, std::string_view>> named = {
      {kEventConnect, "connect"},
      {kEventDisconnect, "disconnect"},
      {kEventConnectAck, "connect_ack"},
      {kEventConnectFail, "connect_fail"},
  };
  ASSERT_FALSE(named.empty());
  for (const auto& [code, name] : named) {
    EXPECT_EQ(EventStringFromCode(code), name);
    EXPECT_EQ(EventCodeFromString(name), code);
  }
  for (int code : {0, 5, 9, 255}) {
    EXPECT_EQ(EventStringFromCode(static_cast<std::uint8_t>(code)), "") << code;
  }
  for (std::string_view name : {"", "Connect", "connect ", "ack", "none"}) {
    EXPECT_EQ(EventCodeFromString(name), 0) << name;
  }
}

}  // namespace
}  // namespace vantro::protocol
