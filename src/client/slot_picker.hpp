// Which slot carries a stream. All frames of one visitor stream (a TCP connection or an HTTP
// request) must leave on the same WebSocket so that their order holds end to end: a stream is
// pinned to the slot the edge opened it on, or to a round-robin choice at its first send.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/string_hash.hpp"

namespace vantro::client {

struct wsSlot;

class slotPicker {
 public:
  using SlotPtr = std::shared_ptr<wsSlot>;

  // The slot pinned to `key` when it is still in `slots`; otherwise pins the next slot in
  // round-robin order (unless another caller pinned the key meanwhile) and returns the pin.
  // None when `slots` is empty.
  SlotPtr pick(std::string_view key, const std::vector<SlotPtr>& slots);

  // Pins `key` to `slot` unless the key is empty, the slot absent, or the key already pinned.
  void bind(std::string_view key, const SlotPtr& slot);

  // Forgets the key's pin.
  void release(std::string_view key);

  // Forgets every pin to `slot` (it has left the pool); returns the keys that were pinned to it.
  std::vector<std::string> dropSlot(const SlotPtr& slot);

  // Pins held now.
  std::size_t size() const;

 private:
  using PinMap = base::StringMap<SlotPtr>;

  std::atomic<std::uint32_t> next_rr_{0};
  mutable std::shared_mutex mu_;  // guards pinning_ only; held for map operations alone
  PinMap pinning_;
};

}  // namespace vantro::client
