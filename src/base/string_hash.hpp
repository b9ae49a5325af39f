// Hashing for tables keyed by text that are looked up with string_views, so that a lookup never
// builds a std::string: StringMap<V> finds by std::string, string_view or const char*.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantro::base {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace vantro::base
