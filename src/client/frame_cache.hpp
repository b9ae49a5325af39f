// Whole-size data frame buffers kept per thread between a streaming connection's reads. A fresh
// buffer for every 32 KiB read costs an allocation and a zero-fill, and new pages each time the
// heap has shrunk; the writer that sent a frame gives its buffer back here instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantro::client::frame_cache {

using Frame = std::vector<std::uint8_t>;

// A kept buffer of whole-read size (with old contents), or an empty one when none is kept.
Frame Take();
// Keeps the buffer of a frame that has been sent, when it is of whole-read size and fewer than
// a handful are kept.
void Give(Frame&& frame);

}  // namespace vantro::client::frame_cache
