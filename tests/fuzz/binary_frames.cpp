// Binary frames: every decoder on any bytes. A frame that decodes is encoded back from its
// fields and must give the same bytes (the connection event up to its code, a chunk with its
// flag as 0 or 1), and every decoded field must view into the frame.
#include <algorithm>
#include <cstdint>

#include "fuzz_check.hpp"
#include "protocol/binary_frames.hpp"

using namespace vantro::protocol;
using vantro::fuzz::Within;

namespace {

// The four-iterator std::equal also requires equal lengths, so a prefix match is not enough.
bool SameBytes(const Frame& encoded, Bytes original) {
  return std::equal(encoded.begin(), encoded.end(), original.begin(), original.end());
}

}  // namespace

// Every decoder runs on the same input, independently.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes frame(data, size);
  const std::string_view whole = vantro::fuzz::AsText(data, size);

  // Being a binary frame depends only on the first byte: exactly the nonempty inputs whose first
  // byte is 2 through 7.
  FUZZ_CHECK(IsBinaryFrame(frame) == (size >= 1 && data[0] >= 2 && data[0] <= 7));

  if (auto d = DecodeBinaryDataForward(frame)) {
    FUZZ_CHECK(Within(whole, d->TunnelID) && Within(whole, d->ConnectionID) &&
               Within(whole, AsText(d->Payload)));
    auto again = EncodeBinaryDataForward(d->TunnelID, d->ConnectionID, d->Payload);
    FUZZ_CHECK(again && SameBytes(*again, frame));
  }
  if (auto d = DecodeBinaryConnectionEvent(frame)) {
    FUZZ_CHECK(Within(whole, d->TunnelID) && Within(whole, d->ConnectionID));
    auto again = EncodeBinaryConnectionEvent(d->TunnelID, d->ConnectionID, d->Event);
    // The encoder refuses event 0, so a decoded event of 0 cannot be encoded back.
    FUZZ_CHECK(static_cast<bool>(again) == (d->Event != 0));
    // Only a prefix of the frame's length is compared, so trailing bytes after a decoded event are
    // allowed.
    if (again) FUZZ_CHECK(SameBytes(*again, frame.first(again->size())));
  }
  if (auto d = DecodeBinaryHTTPRequestStart(frame)) {
    FUZZ_CHECK(Within(whole, d->TunnelID) && Within(whole, d->RequestID) &&
               Within(whole, AsText(d->JSONPayload)));
    auto again = EncodeBinaryHTTPRequestStart(d->TunnelID, d->RequestID, AsText(d->JSONPayload));
    FUZZ_CHECK(again && SameBytes(*again, frame));
  }
  if (auto d = DecodeBinaryHTTPResponseStart(frame)) {
    FUZZ_CHECK(Within(whole, d->RequestID) && Within(whole, AsText(d->JSONPayload)));
    auto again = EncodeBinaryHTTPResponseStart(d->RequestID, AsText(d->JSONPayload));
    FUZZ_CHECK(again && SameBytes(*again, frame));
  }
  if (auto d = DecodeBinaryHTTPChunk(frame)) {
    FUZZ_CHECK(Within(whole, d->RequestID) && Within(whole, AsText(d->Payload)));
    // The input's first byte is passed back as the type.
    auto again = EncodeBinaryHTTPChunk(data[0], d->RequestID, d->Payload, d->Eof);
    FUZZ_CHECK(again && again->size() == size);
    // The flag's offset is two bytes plus the request ID's length; for example, a 5-byte ID puts
    // the flag at 7.
    const std::size_t flag = 2 + d->RequestID.size();
    FUZZ_CHECK((*again)[flag] == (d->Eof ? 1 : 0));
    // Only a flag of 1 decodes as Eof. Any other value decodes as not Eof and is encoded back as
    // 0.
    FUZZ_CHECK(d->Eof == (data[flag] == 1));
    Frame expected(frame.begin(), frame.end());
    // Only the normalised flag may differ, so it is copied in before the whole frame is compared.
    expected[flag] = (*again)[flag];
    FUZZ_CHECK(*again == expected);
  }
  return 0;
}
