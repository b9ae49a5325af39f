// Byte encodings and digests shared across modules: standard Base64 (with padding), lowercase hex
// and SHA-256. Decoding follows Go's base64.StdEncoding, including its error text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vantro::base {

// Standard alphabet, "=" padding.
std::string Base64Encode(std::span<const std::uint8_t> data);
std::string Base64Encode(std::string_view data);

// Strict standard Base64 with padding. Like Go, CR and LF are skipped; anything else that is not
// part of the alphabet fails with "illegal base64 data at input byte N" (kind Invalid).
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// Lowercase hexadecimal, two digits per byte.
std::string HexEncode(std::span<const std::uint8_t> data);
std::string HexEncode(std::string_view data);

std::array<std::uint8_t, 32> Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);  // lowercase, 64 digits

}  // namespace vantro::base
