/*
 * Encodes and decodes the binary tunnel frames. Each frame starts with a type byte, then one or
 * two identifiers, each behind its own length byte, then a tail that depends on the type: raw
 * payload, an event byte, a JSON document, or an eof byte followed by payload. Encoders check
 * identifier lengths against the one-byte limit and build the frame through FrameWriter in a
 * single reservation. Decoders check the buffer length before reading each length byte and
 * identifier, and return views into the caller's frame. NewBinaryDataForward and DataForwardReads
 * let a read fill a frame's payload area in place; each Finish needs a Prepare before it.
 */
#include "protocol/binary_frames.hpp"

#include <array>
#include <cstring>

namespace vantro::protocol {

namespace {

// Identifiers travel behind a single length byte.
constexpr std::size_t kMaxIDLength = 255;

// Appends into a buffer reserved to the exact frame size, so the frame costs one allocation.
class FrameWriter {
 public:
  explicit FrameWriter(std::size_t size) { frame_.reserve(size); }

  FrameWriter& Byte(std::uint8_t b) {
    frame_.push_back(b);
    return *this;
  }
  // Writes the length byte, then the text. Callers check id.size() <= kMaxIDLength first, since
  // the cast keeps only the low byte.
  FrameWriter& ID(std::string_view id) {
    frame_.push_back(static_cast<std::uint8_t>(id.size()));
    return Raw(AsBytes(id));
  }
  FrameWriter& Raw(Bytes bytes) {
    frame_.insert(frame_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Moves the buffer out, so a writer is used once, at the end of its chain.
  Frame Take() { return std::move(frame_); }

 private:
  Frame frame_;
};

// Views the identifier whose length byte sits at length_offset. Callers must already have checked
// that the frame holds it. Example: with frame bytes {2, 3, 'a', 'b', 'c'}, IDAt(frame, 1) gives
// "abc".
std::string_view IDAt(Bytes frame, std::size_t length_offset) {
  return AsText(frame.subspan(length_offset + 1, frame[length_offset]));
}

// The index is the event code. Entry 0 is empty, so code 0 maps to "".
constexpr std::array<std::string_view, 5> kEventNames = {"", "connect", "disconnect", "connect_ack",
                                                         "connect_fail"};

}  // namespace

// The six type bytes 2..7 are contiguous, so one range check covers them all. An empty message is
// not binary.
bool IsBinaryFrame(Bytes message) {
  return !message.empty() && message[0] >= FrameDataForward && message[0] <= FrameHTTPResponseChunk;
}

std::uint8_t EventCodeFromString(std::string_view event) {
  // Starting at kEventConnect skips entry 0, so "" yields 0 rather than matching the empty name.
  for (std::size_t code = kEventConnect; code < kEventNames.size(); ++code) {
    if (kEventNames[code] == event) return static_cast<std::uint8_t>(code);
  }
  return 0;
}

std::string_view EventStringFromCode(std::uint8_t code) {
  return code < kEventNames.size() ? kEventNames[code] : std::string_view{};
}

Result<Frame> EncodeBinaryDataForward(std::string_view tunnel_id, std::string_view connection_id,
                                      Bytes payload) {
  if (tunnel_id.size() > kMaxIDLength || connection_id.size() > kMaxIDLength) {
    return Fail("tunnel_id or connection_id too long for binary frame");
  }
  // The 3 counts the type byte and the two length bytes. Example: "t1", "c9" and 10 payload bytes
  // give 3+2+2+10 = 17 bytes.
  return FrameWriter(3 + tunnel_id.size() + connection_id.size() + payload.size())
      .Byte(FrameDataForward)
      .ID(tunnel_id)
      .ID(connection_id)
      .Raw(payload)
      .Take();
}

Result<DataForwardFrame> NewBinaryDataForward(std::string_view tunnel_id,
                                              std::string_view connection_id,
                                              std::size_t payload_room, Frame reuse) {
  if (tunnel_id.size() > kMaxIDLength || connection_id.size() > kMaxIDLength) {
    return Fail("tunnel_id or connection_id too long for binary frame");
  }
  const std::size_t header = 3 + tunnel_id.size() + connection_id.size();
  const std::size_t size = header + payload_room;
  DataForwardFrame out{.frame = std::move(reuse), .header = header};
  Frame& frame = out.frame;
  // A reused buffer with enough capacity keeps its storage, and resize zero-fills only past its
  // current size. Otherwise it is cleared first, so reserve does not copy the old bytes into the
  // new block.
  if (frame.capacity() < size) {
    frame.clear();
    frame.reserve(size);  // one allocation
  }
  // Sizes the frame to the whole room, so the payload area exists for the caller. The header
  // written below overwrites only the leading bytes.
  frame.resize(size);
  std::size_t at = 0;
  frame[at++] = FrameDataForward;
  for (const std::string_view id : {tunnel_id, connection_id}) {
    frame[at++] = static_cast<std::uint8_t>(id.size());
    std::memcpy(frame.data() + at, id.data(), id.size());
    at += id.size();
  }
  return out;
}

// Builds next_ from the stored identifiers and the current room_. The returned span points into
// next_, so it stays valid only until Finish or the next Prepare replaces it.
Result<std::span<std::uint8_t>> DataForwardReads::Prepare(Frame reuse) {
  auto next = NewBinaryDataForward(tunnel_id_, connection_id_, room_, std::move(reuse));
  if (!next) return std::unexpected(next.error());
  next_ = std::move(*next);
  return std::span(next_.frame.data() + next_.header, room_);
}

Result<Frame> DataForwardReads::Finish(std::size_t n) {
  Result<Frame> frame = Frame{};
  // A read shorter than small_ into a room larger than small_ is copied into an exact-size frame,
  // and the large buffer is dropped when next_ resets. Any other read keeps the prepared frame,
  // cut down to header + n.
  if (n < small_ && room_ > small_) {
    frame = EncodeBinaryDataForward(tunnel_id_, connection_id_,
                                    Bytes(next_.frame.data() + next_.header, n));
  } else {
    next_.frame.resize(next_.header + n);
    frame = std::move(next_.frame);
  }
  // The prepared frame serves one read only, so each Finish needs a fresh Prepare.
  next_ = {};
  // A full read grows the room to large_, a read below small_ shrinks it to small_, and any other
  // read leaves it as is. Example with small 4096 and large 65536: reading 4096 bytes makes the
  // room 65536, and a later read of 100 bytes makes it 4096 again.
  room_ = n == room_ ? large_ : (n < small_ ? small_ : room_);
  return frame;
}

Result<Frame> EncodeBinaryConnectionEvent(std::string_view tunnel_id,
                                          std::string_view connection_id, std::uint8_t event) {
  if (tunnel_id.size() > kMaxIDLength || connection_id.size() > kMaxIDLength) {
    return Fail("tunnel_id or connection_id too long for binary frame");
  }
  // Only 0 is refused; codes 5..255 pass through.
  if (event == 0) return Fail("invalid binary event code 0");
  // The 4 counts the type byte, two length bytes and the event byte.
  return FrameWriter(4 + tunnel_id.size() + connection_id.size())
      .Byte(FrameConnectionEvent)
      .ID(tunnel_id)
      .ID(connection_id)
      .Byte(event)
      .Take();
}

Result<Frame> EncodeBinaryHTTPRequestStart(std::string_view tunnel_id, std::string_view request_id,
                                           std::string_view json_document) {
  if (tunnel_id.size() > kMaxIDLength || request_id.size() > kMaxIDLength) {
    return Fail("tunnel_id or request_id too long for binary frame");
  }
  // The JSON text has no length prefix of its own, so it runs to the frame's end.
  return FrameWriter(3 + tunnel_id.size() + request_id.size() + json_document.size())
      .Byte(FrameHTTPRequestStart)
      .ID(tunnel_id)
      .ID(request_id)
      .Raw(AsBytes(json_document))
      .Take();
}

Result<Frame> EncodeBinaryHTTPResponseStart(std::string_view request_id,
                                            std::string_view json_document) {
  if (request_id.size() > kMaxIDLength) return Fail("request_id too long for binary frame");
  // There is a single identifier, so the overhead is 2: the type byte and one length byte.
  return FrameWriter(2 + request_id.size() + json_document.size())
      .Byte(FrameHTTPResponseStart)
      .ID(request_id)
      .Raw(AsBytes(json_document))
      .Take();
}

Result<Frame> EncodeBinaryHTTPChunk(std::uint8_t frame_type, std::string_view request_id,
                                    Bytes payload, bool eof) {
  if (frame_type != FrameHTTPRequestChunk && frame_type != FrameHTTPResponseChunk) {
    return Failf("invalid HTTP chunk frame type 0x{:02x}", frame_type);
  }
  if (request_id.size() > kMaxIDLength) return Fail("request_id too long for binary frame");
  // The 3 counts the type byte, the length byte and the eof byte. Eof is written as 1 or 0, and
  // the decoder reads only 1 as true.
  return FrameWriter(3 + request_id.size() + payload.size())
      .Byte(frame_type)
      .ID(request_id)
      .Byte(eof ? 1 : 0)
      .Raw(payload)
      .Take();
}

Result<DecodedDataForward> DecodeBinaryDataForward(Bytes frame) {
  // The minimum of 3 bytes is the type byte plus two length bytes with empty identifiers. The t +
  // 3 check makes frame[2 + t] readable before it is used. Example: {2, 1, 'a', 2, 'b', 'c', x, y}
  // gives "a", "bc" and a payload of x, y.
  if (frame.size() < 3 || frame[0] != FrameDataForward) return Fail("not a data-forward frame");
  const std::size_t t = frame[1];
  if (frame.size() < t + 3) return Fail("frame truncated in tunnel_id");
  const std::size_t n = frame[2 + t];
  if (frame.size() < t + n + 3) return Fail("frame truncated in connection_id");
  return DecodedDataForward{IDAt(frame, 1), IDAt(frame, 2 + t), frame.subspan(3 + t + n)};
}

Result<DecodedConnectionEvent> DecodeBinaryConnectionEvent(Bytes frame) {
  if (frame.size() < 4 || frame[0] != FrameConnectionEvent) {
    return Fail("not a connection-event frame");
  }
  const std::size_t t = frame[1];
  if (frame.size() < t + 3) return Fail("frame truncated in tunnel_id");
  const std::size_t n = frame[2 + t];
  // The + 4 also covers the event byte at 3 + t + n.
  if (frame.size() < t + n + 4) return Fail("frame truncated in connection_id or event");
  return DecodedConnectionEvent{IDAt(frame, 1), IDAt(frame, 2 + t), frame[3 + t + n]};
}

Result<DecodedHTTPRequestStart> DecodeBinaryHTTPRequestStart(Bytes frame) {
  if (frame.size() < 3 || frame[0] != FrameHTTPRequestStart) {
    return Fail("not an HTTPRequestStart frame");
  }
  const std::size_t t = frame[1];
  if (frame.size() < t + 3) return Fail("frame truncated in tunnel_id");
  const std::size_t r = frame[2 + t];
  if (frame.size() < t + r + 3) return Fail("frame truncated in request_id");
  return DecodedHTTPRequestStart{IDAt(frame, 1), IDAt(frame, 2 + t), frame.subspan(3 + t + r)};
}

Result<DecodedHTTPResponseStart> DecodeBinaryHTTPResponseStart(Bytes frame) {
  if (frame.size() < 2 || frame[0] != FrameHTTPResponseStart) {
    return Fail("not an HTTPResponseStart frame");
  }
  const std::size_t r = frame[1];
  // The payload after the identifier may be empty.
  if (frame.size() < r + 2) return Fail("frame truncated in request_id");
  return DecodedHTTPResponseStart{IDAt(frame, 1), frame.subspan(2 + r)};
}

Result<DecodedHTTPChunk> DecodeBinaryHTTPChunk(Bytes frame) {
  // Either chunk type is accepted. The 3 bytes are the type, the length byte and the eof byte,
  // with an empty identifier.
  if (frame.size() < 3) return Fail("chunk frame too short");
  if (frame[0] != FrameHTTPRequestChunk && frame[0] != FrameHTTPResponseChunk) {
    return Fail("not an HTTP chunk frame");
  }
  const std::size_t r = frame[1];
  // Covers the identifier and the eof byte at 2 + r. Any eof byte other than 1 reads as false.
  if (frame.size() < r + 3) return Fail("frame truncated in request_id or eof");
  return DecodedHTTPChunk{IDAt(frame, 1), frame.subspan(3 + r), frame[2 + r] == 1};
}

}  // namespace vantro::protocol
