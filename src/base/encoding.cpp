/*
 * Encodes bytes as padded standard Base64 or lowercase hex, and hashes with SHA-256 through
 * OpenSSL's EVP interface. Decoding reads the input four alphabet symbols at a time, looks each
 * byte up in a table built at compile time, skips CR and LF, and reports the offset of the first
 * bad byte as an Invalid error. The string_view overloads treat the characters as bytes and
 * forward to the span versions.
 */
#include "base/encoding.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace vantro::base {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr std::uint8_t kInvalid = 0xff;

// Every byte maps to kInvalid except the 64 alphabet symbols, which map to their 6-bit values. '='
// and newlines stay invalid here because the decoder handles them itself.
constexpr std::array<std::uint8_t, 256> MakeDecodeMap() {
  std::array<std::uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) map[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return map;
}
constexpr auto kDecodeMap = MakeDecodeMap();

std::unexpected<Error> CorruptInput(std::size_t offset) {
  return std::unexpected<Error>(
      Error(fmt::format("illegal base64 data at input byte {}", offset), ErrorKind::Invalid));
}

bool IsNewline(char c) {
  return c == '\n' || c == '\r';
}

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Reserves four symbols for each started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kBase64Alphabet[(v >> 18) & 0x3f]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3f]);
    out.push_back(kBase64Alphabet[(v >> 6) & 0x3f]);
    out.push_back(kBase64Alphabet[v & 0x3f]);
  }
  // One leftover byte gives two symbols and "==", and two leftover bytes give three symbols and
  // "=". For example, "ab" encodes as "YWI=".
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 0x3f]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3f]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  return Base64Encode(AsBytes(data));
}

// Mirrors Go's decodeQuantum so that the reported offsets agree with Go for every input.
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view src) {
  std::vector<std::uint8_t> out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    // dbuf starts zeroed so the slots after padding add nothing to val. dlen counts the symbols
    // read before '=', and the quantum yields dlen - 1 bytes.
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool trailing_garbage = false;
    std::size_t garbage_at = 0;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;  // only newlines were left
        // The input ended inside a quantum. The offset is si minus the symbols already read, so
        // "QQ" reports byte 0.
        return CorruptInput(si - static_cast<std::size_t>(j));
      }
      const char in = src[si++];
      const std::uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // A newline fills no slot, so the same j is tried again with the next byte.
        --j;
        continue;
      }
      if (in != '=') return CorruptInput(si - 1);
      // Padding: only valid after two or three symbols.
      if (j == 0 || j == 1) return CorruptInput(si - 1);
      // After two symbols and '=', a second '=' must follow, with only newlines allowed between
      // them. "QQ=" ending there reports offset 3.
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return CorruptInput(src.size());
        if (src[si] != '=') return CorruptInput(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // After padding only newlines may remain. The offset of anything else is kept and returned
      // once this quantum is decoded.
      if (si < src.size()) {
        trailing_garbage = true;
        garbage_at = si;
      }
      dlen = j;
      break;
    }
    const std::uint32_t val = (std::uint32_t{dbuf[0]} << 18) | (std::uint32_t{dbuf[1]} << 12) |
                              (std::uint32_t{dbuf[2]} << 6) | dbuf[3];
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(val >> 16),
                                   static_cast<std::uint8_t>(val >> 8),
                                   static_cast<std::uint8_t>(val)};
    // Two symbols yield one byte, three yield two and four yield three, so "QQ==" gives the single
    // byte 'A'.
    out.insert(out.end(), bytes, bytes + (dlen - 1));
    if (trailing_garbage) return CorruptInput(garbage_at);
    if (dlen < 4) break;
  }
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The high nibble comes first, so 0xaf becomes "af".
    out[2 * i] = kLowerHex[data[i] >> 4];
    out[2 * i + 1] = kLowerHex[data[i] & 0x0f];
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  return HexEncode(AsBytes(data));
}

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  // EVP_Digest only fails when OpenSSL cannot allocate; there is no sensible recovery.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    std::abort();
  }
  return digest;
}

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256(data));
}

}  // namespace vantro::base
