// Blocking request/response HTTP calls on libcurl: update check, login, account API, self-heal
// probes. Proxies come from the environment (libcurl's rules), TLS peers are verified against the
// system trust store, and every call has a whole-request time-out, a cancellation context and a
// cap on the response body. Call it off the I/O threads: it blocks the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vantro::net {

// Header fields in order, names as written or received, repeated names allowed.
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// Large enough for any reply the program expects; small enough that a hostile server cannot
// exhaust memory.
inline constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;

struct HTTPRequest {
  std::string Method = "GET";  // "HEAD" asks for the head only
  std::string URL;             // http or https
  HTTPHeaders Headers;         // sent as given; nothing else is added but what HTTP needs
  std::string Body;
  std::chrono::milliseconds Timeout{0};   // whole request, redirects included; 0: none
  bool FollowRedirects = true;            // at most 10, like Go's client
  std::shared_ptr<base::Context> Cancel;  // null: never cancelled
  std::size_t MaxBodyBytes = kDefaultMaxBodyBytes;
  // Keep the first MaxBodyBytes of the body and end the transfer there, as a success, instead of
  // failing on a longer body.
  bool CutBodyAtMax = false;
  // When set, the final response's body is handed here piece by piece, with that response's
  // status, instead of being kept in Body; MaxBodyBytes does not apply. Returning false ends the
  // transfer, and PerformHTTP fails with kind Cancelled.
  std::function<bool(long status, std::string_view piece)> BodySink;
};

struct HTTPResponse {
  long Status = 0;
  HTTPHeaders Headers;  // of the final response
  std::string Body;

  // The first value of a header, names compared case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
};

// Performs one request. Every failure reads like Go's client errors, `Get "URL": <cause>`:
// a time-out has kind Timeout, a cancelled context gives "context canceled" with kind Cancelled,
// and a body over the cap fails instead of being cut short. Any status is a response, not an
// error.
Result<HTTPResponse> PerformHTTP(const HTTPRequest& request);

}  // namespace vantro::net
