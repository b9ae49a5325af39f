// The JSON documents of the HTTP start frames: whatever decodes must encode and decode again to
// the same value, with a stable encoding, and the direct path must agree with the library's.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "protocol/http_start_documents.hpp"

using namespace vantro::protocol;

namespace {

// Also: the direct path for plain documents agrees with the JSON library, reading and writing.
template <class T>
void RoundTrip(std::string_view text, vantro::Result<T> (*decode)(std::string_view),
               vantro::Result<T> (*decode_general)(std::string_view)) {
  auto first = decode(text);
  auto general = decode_general(text);
  FUZZ_CHECK(first.has_value() == general.has_value());
  if (!first) {
    FUZZ_CHECK(!first.error().message().empty());
    FUZZ_CHECK(first.error().message() == general.error().message());
    return;
  }
  FUZZ_CHECK(*first == *general);
  const std::string encoded = EncodeJSON(*first);
  FUZZ_CHECK(encoded == detail::EncodeGeneral(*first));
  auto second = decode(encoded);
  FUZZ_CHECK(second && *second == *first);
  FUZZ_CHECK(EncodeJSON(*second) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantro::fuzz::AsText(data, size);
  RoundTrip(text, &DecodeHTTPRequestStartDocument, &detail::DecodeGeneralRequestStart);
  RoundTrip(text, &DecodeHTTPResponseStartDocument, &detail::DecodeGeneralResponseStart);
  return 0;
}
