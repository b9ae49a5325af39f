/*
 * Works out a readable reason for URL text that the URL grammar refused, and wraps it into the
 * parse error. URLProblem checks in order: control bytes, percent escapes, the scheme, the host
 * and port of the authority, then any character outside the URL set, and falls back to "malformed
 * URL" when none of these finds a fault. ParseURLReference accepts a parse only when there is no
 * authority or the path is empty or starts with "/".
 */
#include "net/url_parse.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/go_text.hpp"

namespace vantro::net {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unreserved and sub-delimiters: what a host name may hold besides percent escapes.
bool IsHostChar(char c) {
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool IsURLChar(char c) {
  return IsHostChar(c) || c == '%' || std::string_view(":/?#[]@").find(c) != std::string_view::npos;
}

// "" or ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

std::string QuoteChar(char c) {
  return base::Quote(std::string_view(&c, 1));
}

// Problems of the authority ("user@host:port"), or "" when there is none.
std::string AuthorityProblem(std::string_view authority) {
  // The last "@" ends the userinfo, so a "@" inside the userinfo does not cut the host short.
  const auto at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view name = host;
  // For a bracketed host only the part after "]" is checked, as an optional port: "[::1]:8x" gives
  // invalid port ":8x"; the address inside the brackets is not checked here.
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    if (!ValidOptionalPort(host.substr(close + 1))) {
      return fmt::format("invalid port {} after host", base::Quote(host.substr(close + 1)));
    }
    return "";
  }
  // The last ":" splits name from port: "app:8o" yields ":8o", which fails ValidOptionalPort.
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) {
      return fmt::format("invalid port {} after host", base::Quote(host.substr(colon)));
    }
    name = host.substr(0, colon);
  }
  for (char c : name) {
    if (!IsHostChar(c) && c != '%')
      return fmt::format("invalid character {} in host name", QuoteChar(c));
  }
  return "";
}

}  // namespace

std::string URLProblem(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "net/url: invalid control character in URL";
    }
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more bytes: for "a%4", i is 1 and i + 2 equals the size, so the error
    // quotes the short "%4".
    if (text[i] == '%' && (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2]))) {
      return fmt::format("invalid URL escape {}", base::Quote(text.substr(i, 3)));
    }
  }

  // A scheme is letters first, then letters, digits, "+", "-" or ".", up to a ":" that comes
  // before any "/", "?" or "#".
  std::string_view rest = text.substr(0, text.find_first_of("?#"));
  const auto colon = rest.find(':');
  // When there is no "/", find returns npos, so any colon counts as ending a scheme: "1a:b" fails
  // the letter-first test and gets the first-path-segment message.
  if (colon != std::string_view::npos && colon < rest.find('/')) {
    if (colon == 0) return "missing protocol scheme";
    const std::string_view scheme = rest.substr(0, colon);
    const bool valid =
        IsAlpha(scheme.front()) && scheme.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789+-.") == std::string_view::npos;
    if (!valid) return "first path segment in URL cannot contain colon";
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Only the authority up to the first "/" is checked; a query or fragment was already cut from
    // rest.
    if (auto problem = AuthorityProblem(rest.substr(0, rest.find('/'))); !problem.empty()) {
      return problem;
    }
  }
  // Scans the whole text, including any query and fragment.
  for (char c : text) {
    if (!IsURLChar(c)) return fmt::format("invalid character {} in URL", QuoteChar(c));
  }
  return "malformed URL";
}

Result<boost::urls::url_view> ParseURLReference(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  // The grammar ends an authority at the first byte a port cannot hold and reads the rest as a
  // path ("http://app:8o" would dial port 8): no such URL exists.
  if (parsed && (!parsed->has_authority() || parsed->encoded_path().empty() ||
                 parsed->encoded_path().front() == '/')) {
    return *parsed;
  }
  return std::unexpected(
      Error(fmt::format("parse {}: {}", base::Quote(text), URLProblem(text)), ErrorKind::Invalid));
}

}  // namespace vantro::net
