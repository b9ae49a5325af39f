// Binary data frames exchanged with the tunnel edge: byte layouts, encoders and decoders.
// A pure codec: no state, no locks, no I/O. Decoded records view into the caller's buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vantro::protocol {

using Frame = std::vector<std::uint8_t>;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint8_t FrameDataForward = 2;
inline constexpr std::uint8_t FrameConnectionEvent = 3;
inline constexpr std::uint8_t FrameHTTPRequestStart = 4;
inline constexpr std::uint8_t FrameHTTPRequestChunk = 5;
inline constexpr std::uint8_t FrameHTTPResponseStart = 6;
inline constexpr std::uint8_t FrameHTTPResponseChunk = 7;

// Connection event codes; 0 is invalid, 5..255 have no name.
inline constexpr std::uint8_t kEventConnect = 1;
inline constexpr std::uint8_t kEventDisconnect = 2;
inline constexpr std::uint8_t kEventConnectAck = 3;
inline constexpr std::uint8_t kEventConnectFail = 4;

// Views text as bytes and back, without copying.
inline Bytes AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// True when a received message is a binary frame (type byte 2..7); anything else is JSON.
bool IsBinaryFrame(Bytes message);

// "connect" → 1 … "connect_fail" → 4; any other text → 0.
std::uint8_t EventCodeFromString(std::string_view event);
// 1..4 → the event name; every other code → "".
std::string_view EventStringFromCode(std::uint8_t code);

struct DecodedDataForward {
  std::string_view TunnelID;
  std::string_view ConnectionID;
  Bytes Payload;
};

struct DecodedConnectionEvent {
  std::string_view TunnelID;
  std::string_view ConnectionID;
  std::uint8_t Event = 0;  // passed up unvalidated
};

struct DecodedHTTPRequestStart {
  std::string_view TunnelID;
  std::string_view RequestID;
  Bytes JSONPayload;
};

struct DecodedHTTPResponseStart {
  std::string_view RequestID;
  Bytes JSONPayload;
};

struct DecodedHTTPChunk {
  std::string_view RequestID;
  Bytes Payload;
  bool Eof = false;  // last chunk of the body (EOF itself is a <cstdio> macro)
};

// Encoders allocate the exact frame size once and copy the payload, so the caller's buffer
// may be reused as soon as they return.
Result<Frame> EncodeBinaryDataForward(std::string_view tunnel_id, std::string_view connection_id,
                                      Bytes payload);
Result<Frame> EncodeBinaryConnectionEvent(std::string_view tunnel_id,
                                          std::string_view connection_id, std::uint8_t event);
// A data-forward frame whose payload is read straight into place, saving the copy: a frame of
// header plus `payload_room` bytes, the header written and the payload area left for the
// caller, who then shrinks the frame to header + bytes read. `reuse` may bring the buffer of
// an earlier frame: only the part of the payload area it lacks is zero-filled.
struct DataForwardFrame {
  Frame frame;
  std::size_t header = 0;  // offset of the payload
};
Result<DataForwardFrame> NewBinaryDataForward(std::string_view tunnel_id,
                                              std::string_view connection_id,
                                              std::size_t payload_room, Frame reuse = {});

// The data frames of one connection whose bytes are read straight into place. The room starts
// small, so that an idle connection holds a few KiB, grows to a whole frame once a read fills
// it, and shrinks again after a short read; a short read into a large room becomes an
// exact-size frame, so that frames waiting in a queue do not each hold a whole room.
class DataForwardReads {
 public:
  DataForwardReads(std::string_view tunnel_id, std::string_view connection_id,
                   std::size_t small_room, std::size_t large_room)
      : tunnel_id_(tunnel_id),
        connection_id_(connection_id),
        small_(small_room),
        large_(large_room),
        room_(small_room) {}

  // True while the room is a whole frame: a spare buffer is then worth passing to Prepare.
  bool Streaming() const { return room_ == large_; }
  // Where the next read goes: the payload area of a fresh frame (or of `reuse`'s buffer).
  Result<std::span<std::uint8_t>> Prepare(Frame reuse = {});
  // The frame with the `n` bytes the read put there; the room adapts to `n`.
  Result<Frame> Finish(std::size_t n);

 private:
  std::string tunnel_id_;
  std::string connection_id_;
  std::size_t small_;
  std::size_t large_;
  std::size_t room_;
  DataForwardFrame next_;
};
// Edge side: the client only ever receives request starts.
Result<Frame> EncodeBinaryHTTPRequestStart(std::string_view tunnel_id, std::string_view request_id,
                                           std::string_view json_document);
Result<Frame> EncodeBinaryHTTPResponseStart(std::string_view request_id,
                                            std::string_view json_document);
// frame_type is FrameHTTPRequestChunk or FrameHTTPResponseChunk.
Result<Frame> EncodeBinaryHTTPChunk(std::uint8_t frame_type, std::string_view request_id,
                                    Bytes payload, bool eof);

Result<DecodedDataForward> DecodeBinaryDataForward(Bytes frame);
Result<DecodedConnectionEvent> DecodeBinaryConnectionEvent(Bytes frame);
Result<DecodedHTTPRequestStart> DecodeBinaryHTTPRequestStart(Bytes frame);
// Edge side: the client only ever sends response starts.
Result<DecodedHTTPResponseStart> DecodeBinaryHTTPResponseStart(Bytes frame);
// Accepts both chunk types, in either direction.
Result<DecodedHTTPChunk> DecodeBinaryHTTPChunk(Bytes frame);

}  // namespace vantro::protocol
