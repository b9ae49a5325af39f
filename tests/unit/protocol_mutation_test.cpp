// Mutated input for every decoder of the wire protocol: valid messages and frames with flipped
// bits, cut ends, inserted bytes and extreme length fields. Decoders must fail cleanly or
// succeed with views inside the input; under the sanitizers any overrun shows up here.
#include <gtest/gtest.h>

#include <random>

#include "protocol/binary_frames.hpp"
#include "protocol/messages.hpp"

namespace vantro::protocol {
namespace {

// Builds ten valid inputs, five binary frames and then five encoded messages, all of which Mutate
// later edits; the test asserts exactly ten, so a new seed must be counted there too.
std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  // Copies each encoded frame's bytes into a string seed, and a failed encode is reported as a
  // test failure.
  auto frame = [&](Result<Frame> f) {
    EXPECT_TRUE(f);
    seeds.emplace_back(f->begin(), f->end());
  };
  const std::string payload = "payload bytes";
  frame(EncodeBinaryDataForward("t-1", "c-1", AsBytes(payload)));
  frame(EncodeBinaryConnectionEvent("t-1", "c-1", kEventDisconnect));
  frame(EncodeBinaryHTTPRequestStart("t-1", "r-1", R"({"method":"GET","path":"/"})"));
  frame(EncodeBinaryHTTPResponseStart("r-1", R"({"status":200,"headers":[["a","b"]]})"));
  frame(EncodeBinaryHTTPChunk(FrameHTTPRequestChunk, "r-1", AsBytes(payload), true));
  // Each message uses the same request id, and the encoded form is stored as the seed.
  auto message = [&](MessageType type, const auto& data) {
    auto m = NewMessage(type, "req_1_0123456789ab", data);
    EXPECT_TRUE(m);
    seeds.push_back(EncodeMessage(*m));
  };
  AuthResponseData auth;
  auth.Success = true;
  auth.SessionID = "s";
  message(MessageType::AuthResponse, auth);
  TunnelCreateResponseData created;
  created.Success = true;
  created.TunnelID = "t";
  created.Warnings = {"w"};
  message(MessageType::TunnelCreateResponse, created);
  message(MessageType::DataForward,
          DataForwardData{.TunnelID = "t", .ConnectionID = "c", .Data = {1, 2, 3}});
  message(MessageType::ConnectionEvent,
          ConnectionEventData{.TunnelID = "t", .ConnectionID = "c", .Event = "connect"});
  ErrorResponseData error;
  error.Code = 1;
  error.Message = "m";
  message(MessageType::ErrorResponse, error);
  return seeds;
}

// Makes one to four random edits, each drawn from five kinds. The position is drawn before the
// kind, so every kind works with the same index. Example: a cut at position 0 empties the string;
// after that, bit flips and extreme values do nothing, while inserts and duplicated slices can
// still add bytes.
std::string Mutate(std::string input, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // The position is in [0, size), or 0 when the input is empty, so every later index and insert
    // stays within the string.
    const std::size_t at = input.empty() ? 0 : rng() % input.size();
    switch (rng() % 5) {
      case 0:  // flip a bit
        if (!input.empty()) input[at] = static_cast<char>(input[at] ^ (1 << (rng() % 8)));
        break;
      case 1:  // cut the end
        // Because at is below the size, this always shortens a non-empty input, and an empty input
        // stays empty.
        input.resize(at);
        break;
      case 2:  // insert a byte
        // Inserting at position at shifts the rest right by one; at the original end this is never
        // reached because at < size.
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(rng()));
        break;
      case 3:  // an extreme value where a length might be
        if (!input.empty()) input[at] = static_cast<char>((rng() % 2) ? 0xff : 0x00);
        break;
      default:  // duplicate a slice
        // substr clamps the count to what remains after at, so near the end fewer than the drawn
        // number of bytes are copied, and an empty input gains nothing.
        input += input.substr(at, rng() % 16);
        break;
    }
  }
  return input;
}

// Compares pointers only. An empty view passes whatever its pointer is. Example: for a 10-byte
// input at address A, a view at A+8 of size 2 ends at A+10 and passes, while size 3 fails.
bool Inside(std::string_view view, std::string_view whole) {
  return view.empty() ||
         (view.data() >= whole.data() && view.data() + view.size() <= whole.data() + whole.size());
}

// Runs every decoder on the same bytes and, for each success, checks that one of the returned
// views points into the input. A decoded message is unmarshalled into each data type and
// re-encoded; those results are ignored, so only crashes or sanitizer reports count there.
void DecodeEverything(const std::string& input) {
  const Bytes bytes = AsBytes(input);
  if (auto f = DecodeBinaryDataForward(bytes)) {
    EXPECT_TRUE(Inside(f->ConnectionID, input) && Inside(AsText(f->Payload), input));
  }
  if (auto f = DecodeBinaryConnectionEvent(bytes)) {
    EXPECT_TRUE(Inside(f->TunnelID, input));
  }
  if (auto f = DecodeBinaryHTTPRequestStart(bytes)) {
    EXPECT_TRUE(Inside(AsText(f->JSONPayload), input));
  }
  if (auto f = DecodeBinaryHTTPResponseStart(bytes)) {
    EXPECT_TRUE(Inside(f->RequestID, input));
  }
  if (auto f = DecodeBinaryHTTPChunk(bytes)) {
    EXPECT_TRUE(Inside(AsText(f->Payload), input));
  }
  (void)IsBinaryFrame(bytes);
  if (auto m = DecodeMessage(input)) {
    AuthResponseData auth;
    TunnelCreateResponseData create;
    DataForwardData data;
    ConnectionEventData event;
    ErrorResponseData error;
    TunnelExpiredData expired;
    (void)UnmarshalData(*m, auth);
    (void)UnmarshalData(*m, create);
    (void)UnmarshalData(*m, data);
    (void)UnmarshalData(*m, event);
    (void)UnmarshalData(*m, error);
    (void)UnmarshalData(*m, expired);
    (void)EncodeMessage(*m);
  }
}

TEST(ProtocolMutation, DecodersSurviveMutatedInput) {
  const auto seeds = Seeds();
  ASSERT_EQ(seeds.size(), 10u);
  std::mt19937 rng(20261216);
  int decoded = 0;
  // The loop cycles through the seeds in order, so each of the ten seeds gets 4000 mutated
  // variants; the fixed generator seed makes every run produce the same inputs.
  for (int i = 0; i < 40000; ++i) {
    const std::string input = Mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    DecodeEverything(input);
    // Counts the inputs that the message decoder or the data-forward frame decoder still accepts
    // after mutation.
    if (DecodeMessage(input) || DecodeBinaryDataForward(AsBytes(input))) ++decoded;
  }
  // Some mutations leave a valid input behind, so both outcomes are exercised.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace vantro::protocol
