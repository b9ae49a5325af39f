/*
 * Builds the HTML pages of the command-line sign-in. Each page goes through Page, which fills the
 * shared head with the title and closes the document, and every caller-supplied text passes
 * through HtmlEscape before it lands in markup.
 */
#include "edge/cli_login_page.hpp"

#include <fmt/format.h>

namespace vantro::edge {
namespace {

// Doubled braces come out as single literal braces from fmt::format; only {title}, used twice, is
// substituted, and it arrives already escaped.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="same-origin">
<title>{title} - vantro</title>
<style>
body {{ font-family: system-ui, sans-serif; max-width: 32rem; margin: 3rem auto; padding: 0 1rem; }}
input[type=password] {{ width: 100%; padding: .4rem; box-sizing: border-box; }}
button {{ margin-top: 1rem; padding: .5rem 1.2rem; }}
.error {{ color: #b00020; }}
</style>
</head>
<body>
<h1>{title}</h1>
)";

std::string Page(std::string_view title, std::string_view body) {
  return fmt::format(kHead, fmt::arg("title", HtmlEscape(title))) + std::string(body) +
         "</body>\n</html>\n";
}

}  // namespace

// Escapes the five characters that carry meaning in HTML text and in quoted attributes, both quote
// kinds included, so escaped values can sit inside attribute quotes; other bytes, non-ASCII
// included, pass through unchanged. Example: a<b"c becomes a&lt;b&quot;c.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string CliLoginFormPage(std::string_view code, std::string_view form_token,
                             std::string_view error) {
  std::string body;
  if (!error.empty())
    body += fmt::format("<p class=\"error\" id=\"error\">{}</p>\n", HtmlEscape(error));
  // The code and form token travel as hidden fields, so the POST to /cli-login carries them back
  // with the typed token.
  body += fmt::format(
      R"(<p>A <code>vantro</code> command line is asking to sign in to this edge.
Approve only if you started <code>vantro login</code> yourself just now.</p>
<form method="post" action="/cli-login">
<input type="hidden" name="code" value="{}">
<input type="hidden" name="form_token" value="{}">
<label for="token">Account token</label>
<input type="password" id="token" name="token" autocomplete="current-password" required>
<button type="submit" id="approve">Sign in and approve</button>
</form>
)",
      HtmlEscape(code), HtmlEscape(form_token));
  return Page("Sign in to vantro", body);
}

// The text is escaped, so a message holding markup shows as literal characters.
std::string CliLoginMessagePage(std::string_view title, std::string_view text) {
  return Page(title, fmt::format("<p id=\"message\">{}</p>\n", HtmlEscape(text)));
}

}  // namespace vantro::edge
