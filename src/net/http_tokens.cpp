/*
 * Checks header text one character at a time: a token needs at least one letter, digit or listed
 * punctuation mark and nothing else.
 */
#include "net/http_tokens.hpp"

namespace vantro::net {

bool IsHTTPToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool IsHTTPFieldValue(std::string_view text) {
  for (unsigned char c : text) {
    // An empty value passes, unlike an empty token.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace vantro::net
