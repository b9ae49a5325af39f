#include "client/frame_cache.hpp"

#include <utility>

namespace vantro::client::frame_cache {
namespace {

// Enough for the frames of a few busy connections in flight on one loop; at 32 KiB each, a
// bounded amount of memory held while a busy loop goes quiet.
constexpr std::size_t kMaxKept = 16;
// Smaller buffers are not worth keeping: they are the frames of short reads.
constexpr std::size_t kMinCapacity = 32 * 1024;

thread_local std::vector<Frame> kept;

}  // namespace

Frame Take() {
  if (kept.empty()) return {};
  Frame frame = std::move(kept.back());
  kept.pop_back();
  return frame;
}

void Give(Frame&& frame) {
  if (frame.capacity() < kMinCapacity || kept.size() >= kMaxKept) return;
  kept.push_back(std::move(frame));
}

}  // namespace vantro::client::frame_cache
