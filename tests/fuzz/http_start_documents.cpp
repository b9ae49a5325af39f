// The JSON documents of the HTTP start frames: whatever decodes must encode and decode again to
// the same value, with a stable encoding.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "protocol/http_start_documents.hpp"

using namespace vantro::protocol;

namespace {

template <class T>
void RoundTrip(std::string_view text, vantro::Result<T> (*decode)(std::string_view)) {
  auto first = decode(text);
  if (!first) {
    FUZZ_CHECK(!first.error().message().empty());
    return;
  }
  const std::string encoded = EncodeJSON(*first);
  auto second = decode(encoded);
  FUZZ_CHECK(second && *second == *first);
  FUZZ_CHECK(EncodeJSON(*second) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantro::fuzz::AsText(data, size);
  RoundTrip(text, &DecodeHTTPRequestStartDocument);
  RoundTrip(text, &DecodeHTTPResponseStartDocument);
  return 0;
}
