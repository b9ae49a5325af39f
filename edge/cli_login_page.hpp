// The browser side of a command-line login: plain HTML pages that work without JavaScript.
// Everything they echo is escaped.
#pragma once

#include <string>
#include <string_view>

namespace vantro::edge {

std::string HtmlEscape(std::string_view text);

// The sign-in form for a pending code. `error` (may be empty) is shown above the form.
std::string CliLoginFormPage(std::string_view code, std::string_view form_token,
                             std::string_view error);
// A page with a heading and one paragraph (approved, expired, refused).
std::string CliLoginMessagePage(std::string_view title, std::string_view text);

}  // namespace vantro::edge
