/*
 * Reads named arguments from a tool call's JSON argument object, accepting the loose forms an AI
 * client may send. Find locates a member. ParseDecimal and NumberToInt turn strings and JSON
 * numbers into 64-bit integers, and RequireInt joins them with its error texts. GetInt and GetBool
 * return the caller's fallback instead of failing.
 */
#include "mcp/tool_arguments.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "base/go_text.hpp"

namespace vantro::mcp {
namespace {

using nlohmann::json;

const json* Find(const CallToolRequest& request, const std::string& name) {
  const auto it = request.Arguments.find(name);
  return it == request.Arguments.end() ? nullptr : &*it;
}

// A decimal integer with an optional sign and nothing else around it.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  // Only one leading '+' is removed, since from_chars accepts '-' but not '+': "+12" gives 12,
  // while "++12" and "+" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must parse and fit in 64 bits, so "12x", " 12" and "9223372036854775808" give
  // none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A JSON number as a 64-bit integer, the fraction dropped; none when out of range.
std::optional<std::int64_t> NumberToInt(const json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Truncation goes toward zero: 3.9 becomes 3 and -3.9 becomes -3, while 1e19 then fails the
  // range test below.
  const double d = std::trunc(value.get<double>());
  // 2^63 itself does not fit; everything below it converts exactly.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace

Result<std::string> RequireString(const CallToolRequest& request, const std::string& name) {
  const json* value = Find(request, name);
  if (value == nullptr) return Failf("required argument {} not found", base::Quote(name));
  if (!value->is_string()) return Failf("argument {} is not a string", base::Quote(name));
  return value->get<std::string>();
}

Result<std::int64_t> RequireInt(const CallToolRequest& request, const std::string& name) {
  const json* value = Find(request, name);
  if (value == nullptr) return Failf("required argument {} not found", base::Quote(name));
  // A string never reaches the number branch, so "3.5" fails with the conversion message while the
  // JSON number 3.5 gives 3.
  if (value->is_string()) {
    if (auto parsed = ParseDecimal(value->get_ref<const std::string&>())) return *parsed;
    return Failf("argument {} cannot be converted to int", base::Quote(name));
  }
  if (value->is_number()) {
    if (auto converted = NumberToInt(*value)) return *converted;
  }
  return Failf("argument {} is not an int", base::Quote(name));
}

std::int64_t GetInt(const CallToolRequest& request, const std::string& name,
                    std::int64_t fallback) {
  auto value = RequireInt(request, name);
  // A present but malformed value such as "abc" also yields the fallback, not only an absent one.
  return value ? *value : fallback;
}

bool GetBool(const CallToolRequest& request, const std::string& name, bool fallback) {
  const json* value = Find(request, name);
  if (value == nullptr) return fallback;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  // Matching is exact and case-sensitive, so "yes", " true" or "tRUE" fall through to the
  // fallback.
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (s == yes) return true;
    }
    for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (s == no) return false;
    }
  }
  return fallback;
}

}  // namespace vantro::mcp
