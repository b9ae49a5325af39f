/*
 * Serves the edge's account HTTP API: a command-line login approved in the browser, rate-limited
 * error reports, and routes that need a bearer token. Handle answers the unauthenticated paths
 * itself and sends everything else through store_.Authenticate to authorized. The login runs in
 * order: initiateLogin stores a code with a form token, the command line polls loginStatus, the
 * browser opens loginPage and posts its form to approveLogin, which records the account, and the
 * next poll mints a session token and deletes the code. The pending codes and the per-peer report
 * times are shared by all requests and touched only under mu_.
 */
#include "edge/account_api.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <optional>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/go_text.hpp"
#include "base/logger.hpp"
#include "base/random.hpp"
#include "edge/cli_login_page.hpp"

namespace vantro::edge {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerName = "vantro-edge";
constexpr std::size_t kMaxReportTextBytes = 300;

ApiResponse Reply(const ApiRequest& req, http::status status, std::string content_type,
                  std::string body) {
  ApiResponse res{status, req.version()};
  res.set(http::field::server, kServerName);
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  return res;
}

ApiResponse Json(const ApiRequest& req, int status, const json& body) {
  // Callers pass numeric codes; the cast turns, for example, 429 into the matching Beast status.
  return Reply(req, static_cast<http::status>(status), "application/json", body.dump());
}

ApiResponse JsonError(const ApiRequest& req, int status, std::string_view message) {
  return Json(req, status, json{{"message", message}});
}

ApiResponse Html(const ApiRequest& req, int status, std::string body) {
  auto res =
      Reply(req, static_cast<http::status>(status), "text/html; charset=utf-8", std::move(body));
  // The page loads nothing and may not be framed by another site.
  res.set("Content-Security-Policy",
          "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
          "frame-ancestors 'none'");
  res.set("X-Frame-Options", "DENY");
  return res;
}

// Value of one hex digit in either case, or -1 so that the caller leaves the escape undecoded.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form or query component: "+" is a blank, "%XX" a byte; a malformed escape stays as it is.
std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Example: "a+b%2Fc%zz" decodes to "a b/c%zz"; the escape with non-hex digits is copied as it
  // is.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Decoded query or form parameters; the first value of each name wins.
std::map<std::string, std::string> Params(std::string_view encoded) {
  std::map<std::string, std::string> out;
  // Example: "a=1&&a=2&b" gives a="1" and b=""; the empty pair between the two ampersands is
  // skipped and try_emplace keeps the first a.
  while (!encoded.empty()) {
    const auto amp = encoded.find('&');
    const std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    out.try_emplace(FormDecode(pair.substr(0, eq)),
                    eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1)));
  }
  return out;
}

// One decoded query parameter of the target; "" when it is absent.
std::string QueryValue(std::string_view target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  auto params = Params(target.substr(q + 1));
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

std::string_view PathOf(std::string_view target) {
  // Without a '?', find returns npos and substr keeps the whole target.
  return target.substr(0, target.find('?'));
}

std::optional<std::int64_t> ParseID(std::string_view text) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Rejects text that from_chars leaves partly unread, out-of-range values, and zero or negative
  // IDs: "12x", "0", "-3" and "" all give nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

std::string BearerToken(const ApiRequest& req) {
  const std::string_view value = req[http::field::authorization];
  constexpr std::string_view kPrefix = "Bearer ";
  // The scheme is matched case-insensitively and must be followed by at least one character; a
  // header of only "Bearer " yields "".
  if (value.size() <= kPrefix.size() ||
      !base::EqualFold(value.substr(0, kPrefix.size()), kPrefix)) {
    return "";
  }
  return base::TrimSpace(std::string(value.substr(kPrefix.size())));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared first; CRYPTO_memcmp then takes the same time wherever the bytes differ,
  // so timing does not show how much of a token matched.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Clip(std::string_view text) {
  // Keeps at most the first 300 bytes of a reported field.
  return std::string(text.substr(0, kMaxReportTextBytes));
}

}  // namespace

AccountApi::AccountApi(AccountStore& store, const Registry& registry, ActiveConnections active,
                       std::vector<std::string> custom_domains, std::string public_domain, bool tls,
                       AccountOptions options)
    : store_(store),
      registry_(registry),
      active_(std::move(active)),
      custom_domains_(std::move(custom_domains)),
      public_domain_(std::move(public_domain)),
      tls_(tls),
      options_(std::move(options)) {}

bool AccountApi::Handles(std::string_view path) {
  // Paths this API answers: anything under /api/ plus the login page.
  return path.starts_with("/api/") || path == "/cli-login";
}

ApiResponse AccountApi::Handle(const ApiRequest& req, const std::string& peer) {
  const std::string_view target = req.target();
  const std::string_view path = PathOf(target);
  const auto method = req.method();
  const bool get = method == http::verb::get;
  const bool post = method == http::verb::post;

  // The four unauthenticated routes come first; each answers 405 to any method it does not serve.
  if (path == "/cli-login") {
    if (get) return loginPage(req, QueryValue(target, "code"));
    if (post) return approveLogin(req);
    return JsonError(req, 405, "method not allowed");
  }
  if (path == "/api/cli-login/initiate") {
    return post ? initiateLogin(req) : JsonError(req, 405, "method not allowed");
  }
  if (path == "/api/cli-login/status") {
    if (!get) return JsonError(req, 405, "method not allowed");
    return loginStatus(req, QueryValue(target, "code"));
  }
  if (path == "/api/report-error") {
    return post ? reportError(req, peer) : JsonError(req, 405, "method not allowed");
  }

  // Every other path needs a bearer token; a missing or malformed Authorization header passes ""
  // to Authenticate.
  const std::string token = BearerToken(req);
  const auto who = store_.Authenticate(token);
  if (!who) return JsonError(req, 401, "missing or invalid bearer token");
  return authorized(req, path, *who);
}

// ---- browser login -----------------------------------------------------------------------

void AccountApi::purgeLocked(Clock::time_point now) {
  // Drops codes whose expiry has passed; callers must hold mu_, and each caller here does.
  std::erase_if(codes_, [now](const auto& entry) { return entry.second.Expires <= now; });
}

ApiResponse AccountApi::initiateLogin(const ApiRequest& req) {
  // 128 bits: a code can be neither guessed nor enumerated within its lifetime.
  auto code = base::RandomHex(16);
  auto form_token = base::RandomHex(16);
  // If either random value is missing, no code is issued at all.
  if (!code || !form_token) return JsonError(req, 500, "no randomness available");
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    // Purging first keeps expired codes from counting against MaxPendingLogins.
    purgeLocked(now);
    if (codes_.size() >= options_.MaxPendingLogins) {
      return JsonError(req, 429, "too many logins in progress; try again later");
    }
    // An empty approved account marks the code as pending; it expires LoginCodeTTL from now.
    codes_[*code] = LoginCode{
        now + std::chrono::duration_cast<Clock::duration>(options_.LoginCodeTTL), *form_token, ""};
  }
  return Json(req, 200, json{{"ok", true}, {"code", *code}});
}

ApiResponse AccountApi::loginStatus(const ApiRequest& req, std::string_view code) {
  std::string account;
  {
    std::lock_guard lock(mu_);
    purgeLocked(Clock::now());
    auto it = codes_.find(std::string(code));
    // Unknown, expired and used codes read the same: the command line starts again.
    if (it == codes_.end()) return Json(req, 200, json{{"ok", true}, {"status", "expired"}});
    if (it->second.ApprovedAccount.empty()) {
      return Json(req, 200, json{{"ok", true}, {"status", "pending"}});
    }
    // Copied out so that the session token is minted after the lock is released.
    account = it->second.ApprovedAccount;
    codes_.erase(it);  // the token is handed out once
  }
  // If minting fails, the code is already erased, so the next poll reads expired and the command
  // line starts again.
  auto token = store_.MintSessionToken(account);
  if (!token) return JsonError(req, token.error().Status, token.error().Message);
  base::Logf("[ACCOUNT] command-line login completed for account {}", account);
  return Json(req, 200, json{{"ok", true}, {"status", "completed"}, {"token", *token}});
}

ApiResponse AccountApi::loginPage(const ApiRequest& req, std::string_view code) {
  std::string form_token;
  {
    std::lock_guard lock(mu_);
    purgeLocked(Clock::now());
    auto it = codes_.find(std::string(code));
    if (it == codes_.end()) {
      return Html(req, 410,
                  CliLoginMessagePage("Login link expired",
                                      "This login link is invalid, used or expired. Run vantro "
                                      "login again to get a new one."));
    }
    if (!it->second.ApprovedAccount.empty()) {
      return Html(req, 200,
                  CliLoginMessagePage("Login approved",
                                      "This login is already approved. You can close this "
                                      "window and return to your terminal."));
    }
    // The form token is copied under the lock and embedded in the page; approveLogin later
    // requires it back.
    form_token = it->second.FormToken;
  }
  return Html(req, 200, CliLoginFormPage(code, form_token, ""));
}

// A form posted from another site carries its own Origin, or Sec-Fetch-Site other than
// same-origin; browsers send at least one of them with every form post.
bool AccountApi::sameOrigin(const ApiRequest& req) const {
  const std::string_view fetch_site = req["Sec-Fetch-Site"];
  // Any Sec-Fetch-Site other than same-origin is refused, same-site included; an absent header
  // falls through to the Origin check.
  if (!fetch_site.empty() && fetch_site != "same-origin") return false;
  const std::string_view origin = req[http::field::origin];
  if (origin.empty()) return true;
  const std::string own = std::string(tls_ ? "https://" : "http://") +
                          std::string(std::string_view(req[http::field::host]));
  return base::EqualFold(origin, own);
}

ApiResponse AccountApi::approveLogin(const ApiRequest& req) {
  if (!sameOrigin(req)) {
    return Html(req, 403,
                CliLoginMessagePage("Request refused",
                                    "This form can only be sent from the edge's own login page."));
  }
  auto form = Params(req.body());
  // The map's operator[] yields an empty string for a missing field rather than throwing.
  const std::string& code = form["code"];
  std::string form_token;
  {
    std::lock_guard lock(mu_);
    purgeLocked(Clock::now());
    auto it = codes_.find(code);
    // A code that is already approved is treated as expired, so one code approves at most one
    // account.
    if (it == codes_.end() || !it->second.ApprovedAccount.empty()) {
      return Html(req, 410,
                  CliLoginMessagePage("Login link expired",
                                      "This login link is invalid, used or expired. Run vantro "
                                      "login again to get a new one."));
    }
    form_token = it->second.FormToken;
  }
  // Checked outside the lock against the copy taken above; a mismatch shows the refusal page and
  // leaves the code untouched.
  if (!ConstantTimeEqual(form["form_token"], form_token)) {
    return Html(req, 403,
                CliLoginMessagePage("Request refused",
                                    "This form can only be sent from the edge's own login page."));
  }
  const auto who = store_.Authenticate(base::TrimSpace(form["token"]));
  // A service token may not mint session tokens, so it cannot approve a login either.
  if (!who || who->Service) {
    return Html(req, 401, CliLoginFormPage(code, form_token, "That account token is not valid."));
  }
  {
    // The lock was released while authenticating, so the code is looked up again: another request
    // may have approved it or purged it in the meantime.
    std::lock_guard lock(mu_);
    auto it = codes_.find(code);
    if (it == codes_.end() || !it->second.ApprovedAccount.empty()) {
      return Html(req, 410,
                  CliLoginMessagePage("Login link expired",
                                      "This login link is invalid, used or expired. Run vantro "
                                      "login again to get a new one."));
    }
    // From here on, the next loginStatus poll reports completed.
    it->second.ApprovedAccount = who->AccountID;
  }
  base::Logf("[ACCOUNT] command-line login approved in the browser for account {}", who->AccountID);
  return Html(req, 200,
              CliLoginMessagePage("Login approved",
                                  "You are signed in. You can close this window and return to "
                                  "your terminal."));
}

// ---- error reports -----------------------------------------------------------------------

ApiResponse AccountApi::reportError(const ApiRequest& req, const std::string& peer) {
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    auto& times = reports_[peer];
    // Each peer keeps its recent report times oldest first; a time a full window old is dropped
    // before counting.
    const auto window = std::chrono::duration_cast<Clock::duration>(options_.ReportWindow);
    while (!times.empty() && now - times.front() >= window) times.pop_front();
    // With a ReportLimit of 5, a sixth report inside one window gets 429.
    if (static_cast<int>(times.size()) >= options_.ReportLimit) {
      return JsonError(req, 429, "too many reports");
    }
    // Recorded before the body is parsed, so malformed reports also count against the limit.
    times.push_back(now);
  }
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so gives
  // 400.
  const json body = json::parse(req.body(), nullptr, false);
  if (!body.is_object()) return JsonError(req, 400, "the report must be a JSON object");
  // Missing or non-string fields become empty; any other value is clipped to 300 bytes.
  const auto text = [&](const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? Clip(it->get<std::string>()) : std::string();
  };
  // Quoted, so that a report cannot forge log lines.
  base::Logf("[ACCOUNT] error report: os {} version {} error {}", base::Quote(text("os")),
             base::Quote(text("version")), base::Quote(text("error")));
  return Json(req, 200, json{{"ok", true}});
}

// ---- bearer routes -----------------------------------------------------------------------

ApiResponse AccountApi::authorized(const ApiRequest& req, std::string_view path,
                                   const Principal& who) {
  const auto method = req.method();
  const bool get = method == http::verb::get;
  const bool post = method == http::verb::post;
  const bool del = method == http::verb::delete_;
  const auto not_allowed = [&] { return JsonError(req, 405, "method not allowed"); };
  // Parses the body without throwing; anything that is not a JSON object gives nullopt.
  const auto body_object = [&]() -> std::optional<json> {
    json body = json::parse(req.body(), nullptr, false);
    if (!body.is_object()) return std::nullopt;
    return body;
  };

  if (path == "/api/me") {
    if (!get) return not_allowed();
    const auto account = store_.GetAccount(who.AccountID);
    // A principal whose account the store does not find is answered as an invalid token.
    if (!account) return JsonError(req, 401, "missing or invalid bearer token");
    // max_tunnels and vpn_access come from the principal's grant, max_subdomains from the store's
    // limits.
    return Json(req, 200,
                json{{"id", account->ID},
                     {"email", account->Email},
                     {"plan", account->Plan},
                     {"limits",
                      {{"max_tunnels", who.Grant.MaxTunnels},
                       {"max_subdomains", store_.Limits().MaxSubdomains},
                       {"vpn_access", who.Grant.VPNAccess}}}});
  }

  if (path == "/api/tunnels") {
    if (!get) return not_allowed();
    json tunnels = json::array();
    for (const auto& t : registry_.AccountTunnels(who.AccountID)) {
      // active_ is asked for each tunnel's live connection count at the time of the request.
      tunnels.push_back({{"id", t.TunnelID},
                         {"protocol", t.Protocol},
                         {"name", t.Name},
                         {"subdomain", t.SubDomain},
                         {"custom_domain", t.CustomDomain},
                         {"local_addr", t.LocalAddr},
                         {"remote_addr", t.RemoteAddr},
                         {"vpn_only", t.VPNOnly},
                         {"active_connections", active_(t.TunnelID)}});
    }
    return Json(req, 200, json{{"tunnels", tunnels}});
  }

  if (path == "/api/custom-domains") {
    if (!get) return not_allowed();
    // Custom domains are configured for the whole edge; every account may bind the verified ones.
    json out = json::array();
    // IDs are positions in this listing, counted from 1 with verified domains first; they are not
    // stored.
    std::int64_t id = 0;
    for (const auto& d : custom_domains_) {
      out.push_back({{"id", ++id}, {"domain", d}, {"verified", true}});
    }
    for (const auto& d : options_.PendingCustomDomains) {
      out.push_back({{"id", ++id}, {"domain", d}, {"verified", false}});
    }
    return Json(req, 200, out);
  }

  const auto domain_json = [&](const ReservedDomain& d) {
    // tunnel_id is null when no tunnel is bound to the subdomain's label.
    const auto tunnel = registry_.LabelTunnel(d.Subdomain);
    return json{{"id", d.ID},
                {"subdomain", d.Subdomain},
                {"url", d.Subdomain + "." + public_domain_},
                {"tunnel_id", tunnel ? json(*tunnel) : json(nullptr)},
                {"created_at", d.CreatedAt}};
  };
  // The exact /api/domains path is matched before the /api/domains/ prefix below.
  if (path == "/api/domains") {
    if (get) {
      json out = json::array();
      for (const auto& d : store_.Domains(who.AccountID)) out.push_back(domain_json(d));
      return Json(req, 200, out);
    }
    if (!post) return not_allowed();
    const auto body = body_object();
    if (!body || !body->contains("subdomain") || !(*body)["subdomain"].is_string()) {
      return JsonError(req, 400, "the body must be a JSON object with a subdomain");
    }
    auto reserved = store_.ReserveDomain(who.AccountID, (*body)["subdomain"].get<std::string>());
    // Store errors carry their own HTTP status and message, which pass through unchanged.
    if (!reserved) return JsonError(req, reserved.error().Status, reserved.error().Message);
    base::Logf("[ACCOUNT] account {} reserved subdomain {}", who.AccountID, reserved->ID);
    return Json(req, 201, domain_json(*reserved));
  }
  if (path.starts_with("/api/domains/")) {
    if (!del) return not_allowed();
    // Example: "/api/domains/7" releases ID 7, while "/api/domains/" or "/api/domains/x" answers
    // 404.
    const auto id = ParseID(path.substr(std::string_view("/api/domains/").size()));
    if (!id) return JsonError(req, 404, "no such subdomain");
    // The store gets a check against the registry, so it can see whether the label is bound to a
    // tunnel.
    auto released = store_.ReleaseDomain(who.AccountID, *id, [this](std::string_view label) {
      return registry_.IsLabelBound(label);
    });
    if (!released) return JsonError(req, released.error().Status, released.error().Message);
    base::Logf("[ACCOUNT] account {} released subdomain {}", who.AccountID, *id);
    return Json(req, 200, json{{"ok", true}, {"released_id", *id}});
  }

  const auto token_json = [](const ServiceToken& t) {
    return json{{"id", t.ID},
                {"name", t.Name},
                {"created_at", t.CreatedAt},
                {"expires_at", t.ExpiresAt == 0 ? json(nullptr) : json(t.ExpiresAt)}};
  };
  if (path == "/api/service-tokens") {
    if (get) {
      json out = json::array();
      for (const auto& t : store_.ServiceTokens(who.AccountID)) out.push_back(token_json(t));
      return Json(req, 200, out);
    }
    if (!post) return not_allowed();
    // Checked before the body is read: a service principal cannot create tokens.
    if (who.Service) return JsonError(req, 403, "service tokens cannot create tokens");
    const auto body = body_object();
    if (!body || !body->contains("name") || !(*body)["name"].is_string()) {
      return JsonError(req, 400, "the body must be a JSON object with a name");
    }
    std::int64_t expiry = 0;
    if (auto it = body->find("expiry_seconds"); it != body->end()) {
      // Only an integer expiry_seconds is accepted; a missing one leaves 0.
      if (!it->is_number_integer()) return JsonError(req, 400, "expiry_seconds must be an integer");
      expiry = it->get<std::int64_t>();
    }
    // A true expire_never wins: {"name":"ci","expiry_seconds":3600,"expire_never":true} creates
    // the token with 0.
    if (auto it = body->find("expire_never");
        it != body->end() && it->is_boolean() && it->get<bool>()) {
      expiry = 0;
    }
    auto created =
        store_.CreateServiceToken(who.AccountID, (*body)["name"].get<std::string>(), expiry);
    if (!created) return JsonError(req, created.error().Status, created.error().Message);
    // Only the record ID is logged, never the plaintext.
    base::Logf("[ACCOUNT] account {} created service token {}", who.AccountID, created->Record.ID);
    json out = token_json(created->Record);
    out["token"] = created->Plaintext;  // shown this once; only its digest is kept
    return Json(req, 201, out);
  }
  if (path.starts_with("/api/service-tokens/")) {
    if (!del) return not_allowed();
    const auto id = ParseID(path.substr(std::string_view("/api/service-tokens/").size()));
    if (!id) return JsonError(req, 404, "no such service token");
    // Scoped by the caller's account ID; the store's error status and message pass through.
    auto revoked = store_.RevokeServiceToken(who.AccountID, *id);
    if (!revoked) return JsonError(req, revoked.error().Status, revoked.error().Message);
    base::Logf("[ACCOUNT] account {} revoked service token {}", who.AccountID, *id);
    return Json(req, 200, json{{"ok", true}, {"revoked_id", *id}});
  }

  // Unknown /api/ paths reach this 404 only after authentication, so an unauthenticated caller
  // gets 401 instead.
  return JsonError(req, 404, "not found");
}

}  // namespace vantro::edge
