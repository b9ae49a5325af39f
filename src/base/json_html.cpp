/*
 * Writes nlohmann JSON values as text the way Go's encoder does with HTML escaping. AppendValue
 * walks the value recursively, hands strings to AppendString and floating-point numbers to
 * AppendFloat, and leaves the other scalars to nlohmann's own dump. The indented form first scans
 * the tree with FirstNonFinite and fails on NaN or an infinity; the compact forms write the value
 * directly.
 */
#include "base/json_html.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include "base/go_text.hpp"

namespace vantro::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Go's encodeState.string with HTML escaping on.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are handled one byte at a time; only bytes from 0x80 up go through UTF-8
    // decoding below.
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(kLowerHex[c >> 4]);
            out.push_back(kLowerHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
          break;
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // Width 1 together with U+FFFD marks an invalid byte. A real U+FFFD in the input decodes with
    // width 3 and is copied through unchanged.
    if (d.width == 1 && d.rune == 0xFFFD) {
      out.append("\\ufffd");
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, d.width));
    }
    // An invalid byte advances by exactly one, so the byte after it is decoded on its own.
    i += d.width;
  }
  out.push_back('"');
}

// Go's float encoding: the shortest text that reads back the same, in exponent form only below
// 1e-6 and from 1e21 on (with a one-digit negative exponent written as e-7, not e-07).
void AppendFloat(std::string& out, double f) {
  const double abs = std::fabs(f);
  // Zero is always written in fixed form. For example, 1e21 takes the scientific branch and prints
  // "1e+21", while 123.5 stays fixed and prints "123.5".
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, f,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  // If to_chars fails, the text is empty rather than partial.
  std::string text(buffer, ec == std::errc() ? end : buffer);
  const std::size_t n = text.size();
  // For 1e-7, to_chars gives "1e-07": n-4 is 'e', n-3 is '-', n-2 is '0', so erasing index n-2
  // leaves "1e-7". "1e-10" and "1e+21" do not match and stay as they are.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out.append(text);
}

// `indent` empty: compact. Otherwise one member or element per line, `indent` once per level,
// and empty objects and arrays stay "{}" and "[]".
template <typename Json>
void AppendValue(std::string& out, const Json& v, std::string_view indent, int depth) {
  // In compact mode (empty indent) no line break or indentation is ever written.
  const auto new_line = [&](int level) {
    if (indent.empty()) return;
    out.push_back('\n');
    for (int i = 0; i < level; ++i) out.append(indent);
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        new_line(depth + 1);
        AppendString(out, it.key());
        out.push_back(':');
        if (!indent.empty()) out.push_back(' ');
        AppendValue(out, it.value(), indent, depth + 1);
      }
      // first is still true only when no member was written, so the closing line break is skipped
      // for empty containers.
      if (!first) new_line(depth);
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first) out.push_back(',');
        first = false;
        new_line(depth + 1);
        AppendValue(out, element, indent, depth + 1);
      }
      if (!first) new_line(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string:
      // get_ref reads the stored string in place instead of copying it out.
      AppendString(out, v.template get_ref<const typename Json::string_t&>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      break;
    default:
      // null, booleans, integers, binary and discarded values: nlohmann's own text.
      out.append(v.dump());
      break;
  }
}

// Go refuses to encode NaN and the infinities; so do we, instead of writing invalid JSON.
template <typename Json>
std::optional<double> FirstNonFinite(const Json& v) {
  // The search is depth-first and stops at the first non-finite number in iteration order;
  // iterating an object yields its values, so keys are never inspected.
  if (v.is_number_float() && !std::isfinite(v.template get<double>())) {
    return v.template get<double>();
  }
  if (v.is_structured()) {
    for (const auto& element : v) {
      if (auto bad = FirstNonFinite(element)) return bad;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string DumpJSONHTMLSafe(const nlohmann::ordered_json& value) {
  std::string out;
  AppendValue(out, value, "", 0);
  return out;
}

std::string DumpJSONHTMLSafe(const nlohmann::json& value) {
  std::string out;
  AppendValue(out, value, "", 0);
  return out;
}

Result<std::string> DumpJSONHTMLSafeIndent(const nlohmann::json& value, std::string_view indent) {
  if (auto bad = FirstNonFinite(value)) {
    // The sign picks the text: a positive infinity gives "json: unsupported value: +Inf".
    return Failf("json: unsupported value: {}",
                 std::isnan(*bad) ? "NaN" : (*bad > 0 ? "+Inf" : "-Inf"));
  }
  std::string out;
  AppendValue(out, value, indent, 0);
  return out;
}

}  // namespace vantro::base
