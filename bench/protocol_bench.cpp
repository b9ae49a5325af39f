// Micro-benchmarks of the wire codecs: the binary data path and the JSON control path.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocol/binary_frames.hpp"
#include "protocol/http_start_documents.hpp"
#include "protocol/messages.hpp"

namespace vantro::protocol {
namespace {

constexpr std::string_view kTunnelID = "tun_abc123";
constexpr std::string_view kConnectionID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";  // 36 chars

// One local read's worth of bytes, the largest payload a data frame carries.
std::vector<std::uint8_t> Payload() {
  // 32768 bytes of one repeated value; the content does not matter to the codecs measured.
  return std::vector<std::uint8_t>(32768, 0x5a);
}

// Baseline: one allocation and one copy of the payload, the floor for an encoder.
void BM_CopyBaseline32K(benchmark::State& state) {
  const auto payload = Payload();
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(payload);
    benchmark::DoNotOptimize(copy);
  }
  // Counts payload bytes, so its MB/s compares directly with the encoder below.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(payload.size()));
}
BENCHMARK(BM_CopyBaseline32K);

// Frames a 32 KiB payload with tunnel and connection IDs; comparing it with the copy baseline
// shows the cost beyond one copy.
void BM_EncodeDataForward32K(benchmark::State& state) {
  const auto payload = Payload();
  for (auto _ : state) {
    // The result goes through DoNotOptimize so the compiler cannot drop the encode.
    auto frame = EncodeBinaryDataForward(kTunnelID, kConnectionID, payload);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(payload.size()));
}
BENCHMARK(BM_EncodeDataForward32K);

void BM_DecodeDataForward32K(benchmark::State& state) {
  const auto payload = Payload();
  // The frame is encoded once outside the loop; only decoding is timed.
  const Frame frame = *EncodeBinaryDataForward(kTunnelID, kConnectionID, payload);
  for (auto _ : state) {
    auto decoded = DecodeBinaryDataForward(frame);
    benchmark::DoNotOptimize(decoded);
  }
  // Counts the whole frame, IDs and header included, not just the payload, so this figure is not
  // directly comparable with the encoder's.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.size()));
}
BENCHMARK(BM_DecodeDataForward32K);

void BM_EncodeHealthCheckMessage(benchmark::State& state) {
  for (auto _ : state) {
    // Builds and encodes a fresh message on every iteration, so both steps are timed together.
    auto message =
        NewMessage(MessageType::HealthCheck, "req_42_0123456789ab", HealthCheckData{true});
    auto text = EncodeMessage(*message);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeHealthCheckMessage);

const std::string& CreateResponseText() {
  // A function-local static: the response text is encoded once, on the first call, before any
  // timed loop uses it.
  static const std::string text = [] {
    TunnelCreateResponseData data{true,  std::string(kTunnelID),  "", "demo.vantro.dev", "",
                                  false, {"subdomain was taken"}, ""};
    return EncodeMessage(
        *NewMessage(MessageType::TunnelCreateResponse, "req_7_0123456789ab", data));
  }();
  return text;
}

void BM_DecodeTunnelCreateResponseMessage(benchmark::State& state) {
  const std::string& text = CreateResponseText();
  for (auto _ : state) {
    // Each iteration times both steps: parsing the text into a message and unmarshalling its data
    // into a fresh struct.
    auto message = DecodeMessage(text);
    TunnelCreateResponseData data;
    auto status = UnmarshalData(*message, data);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_DecodeTunnelCreateResponseMessage);

// Once per proxied HTTP request, in each direction.
void BM_DecodeRequestStartDocument(benchmark::State& state) {
  // Built once before the loop with six typical browser headers, so that only decoding is
  // measured.
  const std::string text =
      EncodeJSON(HTTPRequestStartPayload{"GET",
                                         "/api/items?page=2",
                                         {{"Host", "demo.vantro.dev"},
                                          {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"},
                                          {"Accept", "application/json"},
                                          {"Accept-Encoding", "gzip, deflate, br"},
                                          {"Cookie", "session=0123456789abcdef"},
                                          {"X-Forwarded-For", "203.0.113.9"}},
                                         false,
                                         "203.0.113.9:51234"});
  for (auto _ : state) {
    auto doc = DecodeHTTPRequestStartDocument(text);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_DecodeRequestStartDocument);

void BM_EncodeResponseStartDocument(benchmark::State& state) {
  const HTTPResponseStartPayload doc{200,
                                     HeaderFields{{"Content-Type", "application/json"},
                                                  {"Content-Length", "1234"},
                                                  {"Cache-Control", "no-store"},
                                                  {"Date", "Sat, 01 Mar 2025 09:05:09 GMT"}},
                                     false};
  // Only serialization of the fixed response document is timed.
  for (auto _ : state) {
    auto text = EncodeJSON(doc);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeResponseStartDocument);

}  // namespace
}  // namespace vantro::protocol

// Supplies main, which parses benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
