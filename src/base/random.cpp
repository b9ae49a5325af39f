/*
 * Draws random bytes through a replaceable function pointer that defaults to OpenSSL's RAND_bytes.
 * RandomBytes allocates the buffer and asks the current source to fill it, RandomHex hex-encodes
 * that result, and SetRandomSourceForTest swaps the pointer atomically.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "base/encoding.hpp"

namespace vantro::base {
namespace {

bool OpenSSLSource(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; our callers ask for a few dozen bytes at most.
  std::size_t done = 0;
  while (done < out.size()) {
    // Splits the request into pieces no longer than INT_MAX so each length fits the int parameter.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return false;
    done += chunk;
  }
  return true;
}

std::atomic<RandomSource> g_source{&OpenSSLSource};

}  // namespace

Result<std::vector<std::uint8_t>> RandomBytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // A request for zero bytes still calls the source with an empty span; the OpenSSL source returns
  // true at once.
  if (!g_source.load(std::memory_order_acquire)(bytes)) {
    return Fail("random source unavailable");
  }
  return bytes;
}

Result<std::string> RandomHex(std::size_t nbytes) {
  auto bytes = RandomBytes(nbytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return HexEncode(*bytes);
}

void SetRandomSourceForTest(RandomSource source) {
  // The release store pairs with the acquire load in RandomBytes.
  g_source.store(source != nullptr ? source : &OpenSSLSource, std::memory_order_release);
}

}  // namespace vantro::base
