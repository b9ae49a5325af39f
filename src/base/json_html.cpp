#include "base/json_html.hpp"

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
    if (d.width == 1 && d.rune == 0xFFFD) {
      out.append("\\ufffd");
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out.push_back('"');
}

template <typename Json>
void AppendValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, it.key());
        out.push_back(':');
        AppendValue(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, element);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const typename Json::string_t&>());
      break;
    default:
      // null, booleans, numbers, binary and discarded values: nlohmann's own text.
      out.append(v.dump());
      break;
  }
}

}  // namespace

std::string DumpJSONHTMLSafe(const nlohmann::ordered_json& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

std::string DumpJSONHTMLSafe(const nlohmann::json& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

}  // namespace vantro::base
