// URL parsing whose errors a person can act on: the URL library only names the grammar rule
// that failed, so the reason is worked out from the text itself.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "base/error.hpp"

namespace vantro::net {

// A URL or relative reference (RFC 3986), viewing `text`. Errors read
// `parse "<text>": <reason>`, for example `parse "http://[bad": missing ']' in host`.
Result<boost::urls::url_view> ParseURLReference(std::string_view text);

// Why `text`, refused by the URL grammar, is not a URL.
std::string URLProblem(std::string_view text);

}  // namespace vantro::net
