/*
 * Accepts an HTTP upstream and derives its three forms. ParseHTTPUpstream trims the text and
 * dispatches on "://": text without it goes to ParseBare, which handles a port or host:port, and
 * text with it goes to ParseOrigin, which parses it with Boost.URL and restricts it to an http or
 * https origin. Both paths check their port through validateHTTPUpstreamPort, whose Atoi follows
 * Go's integer rules. JoinHostPort builds the dial address.
 */
#include "config/upstream.hpp"

#include <cstdint>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/env.hpp"
#include "base/go_text.hpp"
#include "base/host_port.hpp"
#include "config/listen_addr.hpp"

namespace vantro::config {

namespace {

constexpr std::string_view kPortMessage = "HTTP upstream port must be a number from 1 to 65535";

// Go's strconv.Atoi: an optional sign and decimal digits filling the whole text, within int64.
std::optional<std::int64_t> Atoi(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // A negative value may reach one more than INT64_MAX, since INT64_MIN has no positive
  // counterpart.
  const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : INT64_MAX;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = c - '0';
    // This keeps magnitude * 10 + digit at or below the limit without overflowing the unsigned
    // arithmetic.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Unsigned negation wraps, so a magnitude of 2^63 converts to INT64_MIN.
  return negative ? std::int64_t(0 - magnitude) : std::int64_t(magnitude);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any colon is taken as an IPv6 host: "::1" with "8080" gives "[::1]:8080".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<ParsedHTTPUpstream> ParseBare(const std::string& text) {
  // A path, query, fragment or userinfo marker means the text is a malformed URL rather than
  // host:port.
  if (text.find_first_of("/?#@") != std::string::npos) {
    return Fail("HTTP upstream must be a port, host:port, or origin URL", ErrorKind::Invalid);
  }
  // Text that Atoi accepts is a port on localhost: "8080" becomes "localhost:8080", while "-1"
  // fails the range check.
  if (Atoi(text)) {
    if (auto ok = validateHTTPUpstreamPort(text); !ok) return std::unexpected(ok.error());
    const std::string addr = "localhost:" + text;
    return ParsedHTTPUpstream{addr, addr, ""};
  }
  auto parts = base::SplitHostPort(text);
  // An empty host is refused, so ":8080" is an error rather than a local port.
  if (!parts || parts->Host.empty()) {
    return Fail("HTTP upstream must be a numeric port or host:port", ErrorKind::Invalid);
  }
  if (auto ok = validateHTTPUpstreamPort(parts->Port); !ok) return std::unexpected(ok.error());
  const std::string addr = JoinHostPort(parts->Host, parts->Port);
  return ParsedHTTPUpstream{addr, addr, ""};
}

Result<ParsedHTTPUpstream> ParseOrigin(std::string_view raw, const std::string& text) {
  if (text.find_first_of("?#") != std::string::npos) {
    return Fail("HTTP upstream must be an origin URL without a query or fragment",
                ErrorKind::Invalid);
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return Wrap(fmt::format("invalid HTTP upstream {}", base::Quote(raw)),
                Error(parsed.error().message(), ErrorKind::Invalid));
  }
  const boost::urls::url_view& url = *parsed;
  // Boost.URL ends the authority at the first byte a port cannot hold and reads the rest as a
  // path ("http://app:8o" → port "8", path "o"); RFC 3986 has no such URL.
  if (url.has_authority() && !url.encoded_path().empty() && url.encoded_path().front() != '/') {
    const std::string authority(url.encoded_authority());
    const auto colon = authority.rfind(':');
    const std::string reason =
        colon == std::string::npos || authority.ends_with(']')
            ? "invalid character after host"
            : fmt::format("invalid port {} after host",
                          base::Quote(authority.substr(colon) + std::string(url.encoded_path())));
    return Wrap(fmt::format("invalid HTTP upstream {}", base::Quote(raw)),
                Error(reason, ErrorKind::Invalid));
  }

  std::string scheme(url.scheme());
  // ASCII-only lowercasing; "HTTP" becomes "http".
  for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (scheme != "http" && scheme != "https") {
    return Fail("HTTP upstream scheme must be http or https", ErrorKind::Invalid);
  }
  // The host as written, IPv6 without its brackets.
  const std::string host(url.encoded_host_address());
  if (!url.has_authority() || host.empty()) {
    return Fail("HTTP upstream must include a host", ErrorKind::Invalid);
  }
  if (url.has_userinfo()) {
    return Fail("HTTP upstream must not include credentials", ErrorKind::Invalid);
  }
  const std::string decoded_path = url.path();
  // Both forms are checked: "/%2F" decodes to "//" and fails, and "%2F" decodes to "/" but its
  // encoded form is not "/", so it fails too.
  if ((decoded_path != "" && decoded_path != "/") ||
      (url.encoded_path() != "" && url.encoded_path() != "/")) {
    return Fail("HTTP upstream must be an origin URL without a path, query, or fragment",
                ErrorKind::Invalid);
  }
  const std::string authority(url.encoded_authority());
  if (authority.ends_with(':'))
    return Fail("HTTP upstream port cannot be empty", ErrorKind::Invalid);

  const std::string port =
      url.has_port() ? std::string(url.port()) : std::string(scheme == "http" ? "80" : "443");
  if (auto ok = validateHTTPUpstreamPort(port); !ok) return std::unexpected(ok.error());
  return ParsedHTTPUpstream{scheme + "://" + authority, JoinHostPort(host, port), authority};
}

}  // namespace

Status validateHTTPUpstreamPort(std::string_view port) {
  const auto value = Atoi(port);
  if (!value || *value < 1 || *value > 65535) {
    return Fail(std::string(kPortMessage), ErrorKind::Invalid);
  }
  return Ok();
}

Result<ParsedHTTPUpstream> ParseHTTPUpstream(std::string_view raw) {
  const std::string text = base::TrimSpace(raw);
  if (text.empty()) return Fail("HTTP upstream cannot be empty", ErrorKind::Invalid);
  if (text.find("://") == std::string::npos) return ParseBare(text);
  // The untrimmed text is passed only so that error messages quote it.
  return ParseOrigin(raw, text);
}

}  // namespace vantro::config
