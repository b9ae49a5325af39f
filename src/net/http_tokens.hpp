// The HTTP grammar checks every sender and receiver of header fields applies (RFC 9110 §5).
#pragma once

#include <string_view>

namespace vantro::net {

// A token (method or field name): one or more of the characters RFC 9110 allows.
bool IsHTTPToken(std::string_view text);

// A field value that cannot split a message: no control character but tab (so no CR, LF or
// NUL), no DEL.
bool IsHTTPFieldValue(std::string_view text);

}  // namespace vantro::net
