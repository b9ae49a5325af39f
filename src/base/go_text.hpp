// Go-compatible quoting of text, as printed by "%q" in our messages (strconv.Quote).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantro::base {

// Double-quoted text with Go's escapes: \a \b \f \n \r \t \v \\ \", \xNN for other ASCII
// controls, DEL and bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for non-printable runes;
// printable Unicode is kept as it is.
std::string Quote(std::string_view text);

// The simpler quoting Go's time package uses inside its own error texts (durations, time
// parsing): every byte of a non-ASCII or control character becomes \xNN.
std::string QuoteTimeText(std::string_view text);

// Decodes one UTF-8 sequence at the start of `text` the way Go's utf8.DecodeRuneInString does:
// invalid, overlong, surrogate or truncated sequences yield U+FFFD with width 1; empty input yields
// U+FFFD with width 0.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
};
DecodedRune DecodeRune(std::string_view text);

// Appends the UTF-8 encoding of a valid rune.
void AppendRune(std::string& out, char32_t rune);

// Equal but for the case of ASCII letters (header names, schemes, "localhost").
bool EqualFold(std::string_view a, std::string_view b);

// A copy with the ASCII letters in lower case; other bytes as they are.
std::string AsciiLower(std::string_view text);

}  // namespace vantro::base
