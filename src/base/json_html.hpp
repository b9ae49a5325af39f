// The one JSON writer for texts that must escape "<", ">" and "&" (as Go's encoding/json does):
// compact output, those characters as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, and
// each byte that is not valid UTF-8 as \ufffd instead of an exception.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vantro::base {

std::string DumpJSONHTMLSafe(const nlohmann::ordered_json& value);

// The same for a plain json value (keys in its sorted order).
std::string DumpJSONHTMLSafe(const nlohmann::json& value);

}  // namespace vantro::base
