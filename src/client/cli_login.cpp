/*
 * Talks to the account service for the console's login and status. The flow runs in order:
 * initiateCLILogin gets a one-time code, cliLoginPageURL builds the browser page for that code,
 * and pollForLogin asks the status endpoint with the same code until a token comes back. That
 * token then authorises fetchAccountTunnels; sendErrorReport needs no credentials. Every reply
 * goes through decodeBody and field, so missing or null fields keep their defaults while a field
 * of the wrong type is an error.
 */
#include "client/cli_login.hpp"

#include <cctype>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_error.hpp"

namespace vantro::client {
namespace {

using nlohmann::json;

// The first JSON value of the body, as a streaming decoder reads it.
Result<json> decodeBody(const std::string& body) {
  try {
    // A body that is empty or not JSON makes the parser throw, which becomes a failed result with
    // the parser's message.
    std::istringstream in(body);
    json doc;
    in >> doc;
    return doc;
  } catch (const json::exception& e) {
    return Fail(std::string(base::JSONErrorText(e.what())));
  }
}

// A field of a decoded object: absent or null leaves `out` as it is; another type is an error.
template <class T>
Status field(const json& object, const char* key, T& out) {
  // A decoded value that is not an object, such as an array or a number, reads as if every field
  // were absent.
  if (!object.is_object()) return Ok();
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  try {
    // get<T> throws on a type mismatch, so "ok": "yes" read into a bool fails as "ok: ..." instead
    // of being coerced.
    out = it->get<T>();
  } catch (const json::exception& e) {
    return Failf("{}: {}", key, base::JSONErrorText(e.what()));
  }
  return Ok();
}

// A query value as Go's url.QueryEscape writes it: unreserved bytes as they are, a blank as "+",
// everything else as %XX.
std::string queryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    // Converting to unsigned char first keeps isalnum defined for bytes of 0x80 and above, and
    // lets the shifts below see 0..255.
    const auto b = static_cast<unsigned char>(c);
    // Example: "a b/c" becomes "a+b%2Fc"; the blank turns into "+" and '/' (0x2F) into "%2F".
    if (std::isalnum(b) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first, then low: byte 0xE2 gives "%E2".
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::string> initiateCLILogin(const std::string& app_origin, const LoginTimings& timings) {
  net::HTTPRequest request;
  request.Method = "POST";
  request.URL = app_origin + "/api/cli-login/initiate";
  // The POST carries no body; only the header is set.
  request.Headers = {{"Content-Type", "application/json"}};
  request.Timeout = timings.InitiateTimeout;
  auto response = net::PerformHTTP(request);
  if (!response) return std::unexpected(std::move(response).error());
  auto doc = decodeBody(response->Body);
  if (!doc) return std::unexpected(std::move(doc).error());
  bool ok = false;
  std::string code;
  // An absent "ok" stays false, so a reply must carry both "ok": true and a non-empty "code" to
  // succeed.
  if (auto s = field(*doc, "ok", ok); !s) return std::unexpected(std::move(s).error());
  if (auto s = field(*doc, "code", code); !s) return std::unexpected(std::move(s).error());
  if (!ok || code.empty()) return Fail("server did not return a code");
  return code;
}

std::string cliLoginPageURL(const std::string& app_origin, const std::string& code) {
  return app_origin + "/cli-login?code=" + queryValue(code);
}

Result<std::string> pollForLogin(const std::string& app_origin, const std::string& code,
                                 std::chrono::nanoseconds timeout, std::FILE* progress,
                                 const LoginTimings& timings) {
  // The deadline is on the steady clock, so wall-clock changes neither shorten nor stretch the
  // login. A poll begun just before it may still run up to PollTimeout past it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::int64_t pending = 0;
  net::HTTPRequest request;
  request.URL = app_origin + "/api/cli-login/status?code=" + queryValue(code);
  request.Timeout = timings.PollTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto response = net::PerformHTTP(request);
    // Transport failures never end the poll early; they only cost a pause until the deadline.
    if (!response) {
      std::this_thread::sleep_for(timings.PollPause);
      continue;
    }
    // An answer that does not decode counts as pending.
    std::string status, token;
    if (auto doc = decodeBody(response->Body); doc) {
      // A field of the wrong type discards the status, so the answer is treated as pending.
      if (!field(*doc, "status", status) || !field(*doc, "token", token)) status.clear();
    }
    if (status == "expired") return Fail("login code expired — please try again");
    if (status == "completed") {
      // "completed" without a token keeps polling and does not count towards the progress dots.
      if (!token.empty()) return token;
      std::this_thread::sleep_for(timings.PollPause);
      continue;
    }
    // Dots appear on pending answers 3, 6, 9 and so on (counts 2, 5, 8 before the increment).
    if (pending % 3 == 2) {
      std::fputs(".", progress);
      std::fflush(progress);
    }
    ++pending;
    std::this_thread::sleep_for(timings.PollPause);
  }
  return Fail("timed out waiting for login");
}

Result<TunnelListReply> fetchAccountTunnels(const std::string& app_origin, const std::string& token,
                                            const LoginTimings& timings) {
  net::HTTPRequest request;
  request.URL = app_origin + "/api/tunnels";
  request.Headers = {{"Authorization", "Bearer " + token}};
  request.Timeout = timings.StatusTimeout;
  auto response = net::PerformHTTP(request);
  // Only a transport failure is an error here, and it is prefixed with "contact <origin>".
  if (!response) return Wrap(fmt::format("contact {}", app_origin), std::move(response).error());
  TunnelListReply reply;
  reply.Status = response->Status;
  // A non-2xx reply is a success carrying its status and an empty list; the caller decides what
  // the status means.
  if (reply.Status < 200 || reply.Status > 299) return reply;
  const auto decoded = [&]() -> Status {
    auto doc = decodeBody(response->Body);
    if (!doc) return std::unexpected(std::move(doc).error());
    // Starting from an empty array makes a missing or null "tunnels" an empty list, while
    // "tunnels": {} fails the check below.
    json tunnels = json::array();
    if (auto s = field(*doc, "tunnels", tunnels); !s) return s;
    if (!tunnels.is_array()) return Fail("tunnels: not an array");
    for (const auto& t : tunnels) {
      AccountTunnel tunnel;
      // All five fields are read before any status is checked; the first failure in this order is
      // returned and the half-filled tunnel is dropped.
      for (auto s :
           {field(t, "local_addr", tunnel.LocalAddr), field(t, "subdomain", tunnel.SubDomain),
            field(t, "custom_domain", tunnel.CustomDomain), field(t, "vpn_only", tunnel.VPNOnly),
            field(t, "active_connections", tunnel.ActiveConnections)}) {
        if (!s) return s;
      }
      reply.Tunnels.push_back(std::move(tunnel));
    }
    return Ok();
  }();
  if (!decoded) return Wrap("decode response", decoded.error());
  return reply;
}

Result<long> sendErrorReport(const std::string& app_origin, const ErrorReport& report,
                             const LoginTimings& timings) {
  // nlohmann's objects keep their keys sorted, which is the order the service expects.
  const json body = {{"error", report.Description}, {"os", report.OS}, {"version", report.Version}};
  net::HTTPRequest request;
  request.Method = "POST";
  request.URL = app_origin + "/api/report-error";
  request.Headers = {{"Content-Type", "application/json"}};
  request.Body = body.dump();
  request.Timeout = timings.ReportTimeout;
  auto response = net::PerformHTTP(request);
  if (!response) return std::unexpected(std::move(response).error());
  // Any HTTP status, 4xx and 5xx included, comes back as a value; only a transport failure is an
  // error.
  return response->Status;
}

}  // namespace vantro::client
