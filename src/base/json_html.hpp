// The one JSON writer for texts that must escape "<", ">" and "&" (as Go's encoding/json does):
// compact output, those characters as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, and
// each byte that is not valid UTF-8 as \ufffd instead of an exception. Floating-point numbers are
// written as Go writes them (42.0 as 42, 1e21 as 1e+21).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vantro::base {

std::string DumpJSONHTMLSafe(const nlohmann::ordered_json& value);

// The same for a plain json value (keys in its sorted order).
std::string DumpJSONHTMLSafe(const nlohmann::json& value);

// The same, one member or element per line with `indent` per level (Go's MarshalIndent with no
// prefix). NaN and the infinities cannot be written: "json: unsupported value: NaN".
Result<std::string> DumpJSONHTMLSafeIndent(const nlohmann::json& value, std::string_view indent);

}  // namespace vantro::base
