// JSON reader errors as users see them: nlohmann's text without its "[json.exception.x.y] " tag.
#pragma once

#include <string_view>

namespace vantro::base {

inline std::string_view JSONErrorText(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return what;
}

}  // namespace vantro::base
