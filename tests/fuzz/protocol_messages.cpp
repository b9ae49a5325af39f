// JSON control messages: the envelope and every payload record. Whatever decodes must encode
// and decode again to the same value, and the encoding must then be stable; a normalised CIDR
// range must normalise to itself.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "protocol/messages.hpp"

using namespace vantro::protocol;

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  T first;
  if (!DecodeJSON(text, first)) return;
  const std::string encoded = EncodeJSON(first);
  T second;
  FUZZ_CHECK(DecodeJSON(encoded, second));
  FUZZ_CHECK(second == first);
  FUZZ_CHECK(EncodeJSON(second) == encoded);
}

void CheckCIDR(std::string_view text) {
  auto normalized = NormalizeHTTPPolicyCIDR(text);
  if (!normalized) {
    FUZZ_CHECK(!normalized.error().message().empty());
    return;
  }
  auto again = NormalizeHTTPPolicyCIDR(*normalized);
  FUZZ_CHECK(again && *again == *normalized);
}

void EveryPayload(std::string_view text) {
  RoundTrip<AuthRequestData>(text);
  RoundTrip<AuthResponseData>(text);
  RoundTrip<TunnelCreateData>(text);
  RoundTrip<TunnelCreateResponseData>(text);
  RoundTrip<TunnelDestroyData>(text);
  RoundTrip<TunnelDestroyResponseData>(text);
  RoundTrip<TunnelExpiredData>(text);
  RoundTrip<ConnectionEventData>(text);
  RoundTrip<DataForwardData>(text);
  RoundTrip<HealthCheckData>(text);
  RoundTrip<ErrorResponseData>(text);
  RoundTrip<HTTPPolicy>(text);
  HTTPPolicy policy;
  if (DecodeJSON(text, policy)) {
    for (const auto& cidr : policy.AllowCIDRs) CheckCIDR(cidr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantro::fuzz::AsText(data, size);
  if (size < 64) CheckCIDR(text);
  // Text that is not JSON fails every payload alike, through a parse exception each (slow under
  // the sanitizers): the envelope's decoder below covers that path once.
  if (nlohmann::json::accept(text)) EveryPayload(text);

  auto message = DecodeMessage(text);
  if (!message) return 0;
  (void)String(message->Type);
  const std::string encoded = EncodeMessage(*message);
  auto again = DecodeMessage(encoded);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->Type == message->Type && again->ID == message->ID &&
             again->Timestamp == message->Timestamp && again->Data == message->Data);
  FUZZ_CHECK(EncodeMessage(*again) == encoded);
  EveryPayload(message->Data);
  return 0;
}
