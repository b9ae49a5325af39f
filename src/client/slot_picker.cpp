/*
 * Pins stream keys to slots in a map guarded by a shared mutex, which is held only for single map
 * operations. `pick` reads a pin under the shared lock and drops it if its slot has left. If there
 * is no pin, it chooses the next slot round-robin and stores that choice unless a pin already
 * exists. `dropSlot` returns the keys it removes so the caller can end their streams.
 */
#include "client/slot_picker.hpp"

#include <algorithm>
#include <mutex>

namespace vantro::client {

slotPicker::SlotPtr slotPicker::pick(std::string_view key, const std::vector<SlotPtr>& slots) {
  if (slots.empty()) return nullptr;

  SlotPtr pinned;
  {
    std::shared_lock lock(mu_);
    if (auto it = pinning_.find(key); it != pinning_.end()) pinned = it->second;
  }
  if (pinned) {
    if (std::find(slots.begin(), slots.end(), pinned) != slots.end()) return pinned;
    // Pinned to a slot that has left the pool: forget it, unless it was re-pinned meanwhile.
    std::unique_lock lock(mu_);
    if (auto it = pinning_.find(key); it != pinning_.end() && it->second == pinned) {
      pinning_.erase(it);
    }
  }

  // The counter wraps at 2^32 without harm; with 3 slots, n = 7 picks slots[1].
  const std::uint32_t n = next_rr_.fetch_add(1, std::memory_order_relaxed);
  const SlotPtr& chosen = slots[n % static_cast<std::uint32_t>(slots.size())];
  std::unique_lock lock(mu_);
  // Load-or-store: two callers picking the same fresh key end up on the same slot.
  auto [it, inserted] = pinning_.try_emplace(std::string(key), chosen);
  (void)inserted;
  // This may be a slot another caller pinned first, not `chosen`.
  return it->second;
}

void slotPicker::bind(std::string_view key, const SlotPtr& slot) {
  if (key.empty() || !slot) return;
  std::unique_lock lock(mu_);
  pinning_.try_emplace(std::string(key), slot);
}

void slotPicker::release(std::string_view key) {
  std::unique_lock lock(mu_);
  if (auto it = pinning_.find(key); it != pinning_.end()) pinning_.erase(it);
}

std::vector<std::string> slotPicker::dropSlot(const SlotPtr& slot) {
  std::vector<std::string> keys;
  if (!slot) return keys;
  std::unique_lock lock(mu_);
  // Keys are collected in the same pass that erases them, all under one lock.
  std::erase_if(pinning_, [&](const auto& entry) {
    if (entry.second != slot) return false;
    keys.push_back(entry.first);
    return true;
  });
  return keys;
}

std::size_t slotPicker::size() const {
  std::shared_lock lock(mu_);
  return pinning_.size();
}

}  // namespace vantro::client
