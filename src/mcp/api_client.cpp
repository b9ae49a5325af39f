/*
 * Builds the account API client from the environment, sends one authenticated request, and turns a
 * reply into a value or an error text. newMCPAPIClient reads VANTRO_API_BASE and VANTRO_TOKEN,
 * checks a given base with validateMCPAPIBase and otherwise falls back to the app origin.
 * doRequest joins base and path, adds the bearer token and returns any status as a reply; callers
 * pass that reply to decodeOrError. The token is checked per request, so a client without one can
 * still be created.
 */
#include "mcp/api_client.hpp"

#include <boost/url/url_view.hpp>

#include "base/env.hpp"
#include "base/go_text.hpp"
#include "base/json_html.hpp"
#include "mcp/reply_json.hpp"
#include "net/http_fetch.hpp"
#include "net/url_parse.hpp"

namespace vantro::mcp {

Status validateMCPAPIBase(std::string_view raw) {
  auto parsed = net::ParseURLReference(raw);
  // Text without a scheme and authority parses as a relative reference and is refused here, as is
  // an authority with an empty host.
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return Failf("VANTRO_API_BASE {} must be an absolute https:// URL", base::Quote(raw));
  }
  const std::string scheme = parsed->scheme();
  // The copy is lowered through unsigned char so bytes above 127 are not passed to tolower as
  // negative values; "HTTPS" and "Http" therefore match.
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (lower(scheme) == "https") return Ok();
  if (lower(scheme) == "http") {
    std::string host(parsed->encoded_host());
    // The host of an IPv6 literal keeps its brackets, so "[::1]" is reduced to "::1" before the
    // comparison.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost" || host == "127.0.0.1" || host == "::1") return Ok();
  }
  return Failf(
      "VANTRO_API_BASE {} must use https:// (plain http:// is allowed only for localhost, "
      "127.0.0.1 or ::1)",
      base::Quote(raw));
}

Result<mcpAPIClient> newMCPAPIClient(const MCPSettings& settings, const EnvLookup& lookup) {
  const auto read = [&lookup](const char* name) {
    // An unset variable reads as "", the same as one set to blanks.
    auto value = lookup ? lookup(name) : base::LookupEnv(name);
    return base::TrimSpace(value.value_or(""));
  };
  mcpAPIClient client;
  client.app_origin = settings.AppOrigin;
  client.base = read("VANTRO_API_BASE");
  // The app origin is used unvalidated; only an explicitly given base is checked.
  if (client.base.empty()) {
    client.base = settings.AppOrigin;
  } else if (auto valid = validateMCPAPIBase(client.base); !valid) {
    return std::unexpected(valid.error());
  }
  client.token = read("VANTRO_TOKEN");
  return client;
}

Result<APIReply> mcpAPIClient::doRequest(const std::shared_ptr<base::Context>& ctx,
                                         std::string_view method, std::string_view path,
                                         const nlohmann::json* body) const {
  // Checked before any network traffic, so a missing token costs no request.
  if (token.empty()) {
    return Fail("VANTRO_TOKEN environment variable is not set. Mint a token at " + app_origin +
                "/tokens and pass it via the client's env config");
  }
  net::HTTPRequest request;
  request.Method = std::string(method);
  request.URL = base + std::string(path);
  request.Headers = {{"Authorization", "Bearer " + token}};
  if (body != nullptr) {
    request.Body = base::DumpJSONHTMLSafe(*body);
    request.Headers.emplace_back("Content-Type", "application/json");
  }
  request.Timeout = timings.RequestTimeout;
  request.Cancel = ctx;
  auto response = net::PerformHTTP(request);
  // Only a transport failure is an error here; a 4xx or 5xx status comes back as a reply.
  if (!response) return Wrap("reach vantro API", std::move(response.error()));
  return APIReply{std::move(response->Body), response->Status};
}

Status decodeOrError(const APIReply& reply, std::string_view method, std::string_view path,
                     nlohmann::json* destination, std::string_view app_origin) {
  // Checked before the 2xx range and without reading the body.
  if (reply.Status == 401) {
    return Fail("VANTRO_TOKEN is invalid or revoked. Mint a new one at " + std::string(app_origin) +
                "/tokens");
  }
  if (reply.Status >= 200 && reply.Status <= 299) {
    // Without a destination the body is not parsed, so a 2xx reply with a non-JSON body still
    // succeeds.
    if (destination == nullptr) return Ok();
    auto parsed = ParseReplyJSON(reply.Body);
    if (!parsed) return std::unexpected(parsed.error());
    *destination = std::move(*parsed);
    return Ok();
  }
  std::string message;
  // The body may be anything; unparseable text, a non-object or an empty "message" leaves the
  // message empty, so e.g. a 500 with body "oops\n" reads "... status 500 — oops".
  if (auto parsed = ParseReplyJSON(reply.Body); parsed && parsed->is_object()) {
    if (auto it = parsed->find("message"); it != parsed->end() && it->is_string()) {
      message = it->get<std::string>();
    }
  }
  if (!message.empty()) return Failf("{} {}: {}", method, path, message);
  return Failf("{} {}: status {} \u2014 {}", method, path, reply.Status,
               base::TrimSpace(reply.Body));
}

}  // namespace vantro::mcp
