/*
 * Keeps accounts, session digests, service tokens and reserved subdomains in maps guarded by one
 * mutex, and mirrors them to a JSON file after changes when the store has a path. Open builds the
 * store and loads the file under the lock. MintSessionToken, CreateServiceToken,
 * RevokeServiceToken and ReserveDomain edit the maps, call saveLocked, and undo their edit when
 * the save fails, so memory does not run ahead of the file. Secrets are handed back once, and only
 * their SHA-256 hex digest is kept, so Authenticate hashes the presented token and looks the
 * digest up. The one counter next_id_ numbers accounts, service tokens and reserved domains alike.
 */
#include "edge/account_store.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/go_text.hpp"
#include "base/random.hpp"

namespace vantro::edge {
namespace {

using nlohmann::json;

constexpr const char* kStoreFile = "accounts.json";
// Written into every saved document; loadLocked refuses any other value, and a missing key reads
// as 0, which is refused too.
constexpr int kStoreVersion = 1;
// Counted in bytes after trimming, so a name with multibyte characters reaches the cap in fewer
// characters.
constexpr std::size_t kMaxTokenName = 100;

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The only form in which the store keeps or looks up a secret, so the JSON file holds digests and
// no plaintext tokens.
std::string Digest(std::string_view token) {
  return base::Sha256Hex(token);
}

// A new secret: 32 random bytes as hex, with a prefix that says what it is for.
Result<std::string> NewSecret(std::string_view prefix) {
  auto hex = base::RandomHex(32);
  // A failure to get randomness is passed up unchanged; the callers turn it into a 500 reply.
  if (!hex) return std::unexpected(std::move(hex).error());
  return std::string(prefix) + *hex;
}

// The reply given when saveLocked fails; the underlying error is dropped, so no path or system
// detail reaches the API caller.
AccountError SaveFailed() {
  return AccountError{500, "could not save the account store"};
}

}  // namespace

AccountStore::AccountStore(std::string path, PlanLimits plan, std::string email_domain)
    : path_(std::move(path)), plan_(plan), email_domain_(std::move(email_domain)) {}

Result<std::unique_ptr<AccountStore>> AccountStore::Open(const std::string& data_dir,
                                                         PlanLimits plan,
                                                         std::string email_domain) {
  std::string path;
  // With an empty data_dir the path stays empty, and the store then skips every file read and
  // write.
  if (!data_dir.empty()) {
    // Mode 0700 keeps the directory, and with it the digests, readable only by the edge's own
    // user.
    if (auto made = base::MkdirAll(data_dir, 0700); !made) {
      return Wrap("account store", std::move(made).error());
    }
    path = (std::filesystem::path(data_dir) / kStoreFile).string();
  }
  std::unique_ptr<AccountStore> store(new AccountStore(path, plan, std::move(email_domain)));
  if (path.empty()) return store;
  auto text = base::ReadFile(path);
  if (!text) {
    // A missing file is a first start: the empty store is returned and the file appears with the
    // first save.
    if (text.error().Is(ErrorKind::NotExist)) return store;
    return Wrap("account store", std::move(text).error());
  }
  // No other thread can see the store yet, but loadLocked expects mu_ to be held.
  std::lock_guard lock(store->mu_);
  if (auto loaded = store->loadLocked(*text); !loaded) {
    // Startup stops rather than running empty, since the next save would overwrite the damaged
    // file and lose its accounts.
    return Failf("account store {} is damaged and was left as it is: {}", path,
                 loaded.error().message());
  }
  return store;
}

// Any missing key or wrong type makes at() or get() throw json::exception, which becomes a failed
// Status. Maps fill as entries are read, so a failure part way leaves earlier entries in place,
// but Open then drops the whole store.
Status AccountStore::loadLocked(std::string_view text) {
  try {
    const json doc = json::parse(text);
    if (!doc.is_object() || doc.value("version", 0) != kStoreVersion) {
      return Fail("unknown format version");
    }
    // Restored from the file rather than derived from the entries, so new ids continue past those
    // already issued.
    next_id_ = doc.at("next_id").get<std::int64_t>();
    for (const auto& a : doc.at("accounts")) {
      Account account{a.at("id").get<std::string>(), a.at("email").get<std::string>(),
                      a.at("plan").get<std::string>()};
      // Sessions are saved nested under their account and rebuilt here into the flat
      // digest-to-account map.
      for (const auto& digest : a.at("session_digests")) {
        sessions_[digest.get<std::string>()] = account.ID;
      }
      accounts_[account.ID] = std::move(account);
    }
    for (const auto& t : doc.at("service_tokens")) {
      ServiceToken token{
          t.at("id").get<std::int64_t>(),         t.at("account_id").get<std::string>(),
          t.at("name").get<std::string>(),        t.at("digest").get<std::string>(),
          t.at("created_at").get<std::int64_t>(), t.at("expires_at").get<std::int64_t>()};
      service_tokens_[token.ID] = std::move(token);
    }
    for (const auto& d : doc.at("domains")) {
      ReservedDomain domain{d.at("id").get<std::int64_t>(), d.at("account_id").get<std::string>(),
                            d.at("subdomain").get<std::string>(),
                            d.at("created_at").get<std::int64_t>()};
      domains_[domain.ID] = std::move(domain);
    }
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  return Ok();
}

// Serialises the whole state on every call, not only the change; a memory-only store returns Ok
// without writing anything.
Status AccountStore::saveLocked() {
  if (path_.empty()) return Ok();
  json accounts = json::array();
  for (const auto& [id, a] : accounts_) {
    json digests = json::array();
    // Each account's digests are gathered by scanning all sessions, so a save costs accounts times
    // sessions comparisons. grants_ is not written, as it lasts for this run only.
    for (const auto& [digest, owner] : sessions_) {
      if (owner == id) digests.push_back(digest);
    }
    accounts.push_back(
        {{"id", a.ID}, {"email", a.Email}, {"plan", a.Plan}, {"session_digests", digests}});
  }
  json tokens = json::array();
  for (const auto& [id, t] : service_tokens_) {
    tokens.push_back({{"id", t.ID},
                      {"account_id", t.AccountID},
                      {"name", t.Name},
                      {"digest", t.Digest},
                      {"created_at", t.CreatedAt},
                      {"expires_at", t.ExpiresAt}});
  }
  json domains = json::array();
  for (const auto& [id, d] : domains_) {
    domains.push_back({{"id", d.ID},
                       {"account_id", d.AccountID},
                       {"subdomain", d.Subdomain},
                       {"created_at", d.CreatedAt}});
  }
  const json doc = {{"version", kStoreVersion},
                    {"next_id", next_id_},
                    {"accounts", accounts},
                    {"service_tokens", tokens},
                    {"domains", domains}};
  // dump(2) indents by two spaces; the appended newline ends the file.
  return base::ReplaceFileAtomic(path_, doc.dump(2) + "\n");
}

std::string AccountStore::newAccountLocked() {
  const std::int64_t n = next_id_++;
  Account account{fmt::format("acct_{}", n), fmt::format("user{}@{}", n, email_domain_),
                  "self-hosted"};
  const std::string id = account.ID;
  accounts_[id] = std::move(account);
  return id;
}

// A token already known keeps its account; an unknown one gets a fresh account, which is saved.
// Either way the grant, with Token cleared so the stored copy holds no plaintext, replaces the
// account's limits in grants_.
Status AccountStore::SeedToken(const TokenGrant& grant) {
  std::lock_guard lock(mu_);
  const std::string digest = Digest(grant.Token);
  auto it = sessions_.find(digest);
  std::string account_id;
  if (it != sessions_.end()) {
    account_id = it->second;
  } else {
    account_id = newAccountLocked();
    sessions_[digest] = account_id;
    if (auto saved = saveLocked(); !saved) return saved;
  }
  TokenGrant limits = grant;
  limits.Token.clear();
  grants_[account_id] = std::move(limits);
  return Ok();
}

// Session digests are found by map lookup; service tokens need a linear scan because they are
// keyed by id. A matching but expired service token is refused at once. Example: ExpiresAt 1000 is
// refused from second 1000 on, and ExpiresAt 0 never expires.
std::optional<Principal> AccountStore::Authenticate(std::string_view token) const {
  // Refused before hashing, so an empty token never reaches the digest lookup.
  if (token.empty()) return std::nullopt;
  // Hashing happens before the lock, keeping the critical section short.
  const std::string digest = Digest(token);
  std::lock_guard lock(mu_);
  Principal who;
  if (auto it = sessions_.find(digest); it != sessions_.end()) {
    who.AccountID = it->second;
  } else {
    const std::int64_t now = NowUnix();
    for (const auto& [id, t] : service_tokens_) {
      if (t.Digest != digest) continue;
      if (t.ExpiresAt != 0 && t.ExpiresAt <= now) return std::nullopt;
      who.AccountID = t.AccountID;
      who.Service = true;
      who.TokenID = t.ID;
      break;
    }
    if (who.AccountID.empty()) return std::nullopt;
  }
  // A digest whose account is absent from accounts_ is refused.
  if (!accounts_.contains(who.AccountID)) return std::nullopt;
  // An account not seeded this run keeps a default-constructed Grant.
  if (auto g = grants_.find(who.AccountID); g != grants_.end()) who.Grant = g->second;
  return who;
}

std::optional<Account> AccountStore::GetAccount(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

// The secret is made before the lock and the account checked under it. On a failed save the digest
// is removed again, so a token the caller never receives cannot authenticate.
AccountResult<std::string> AccountStore::MintSessionToken(const std::string& account_id) {
  auto token = NewSecret("vts_");
  if (!token) return std::unexpected(AccountError{500, "no randomness available"});
  std::lock_guard lock(mu_);
  if (!accounts_.contains(account_id)) return std::unexpected(AccountError{404, "no such account"});
  const std::string digest = Digest(*token);
  sessions_[digest] = account_id;
  if (auto saved = saveLocked(); !saved) {
    sessions_.erase(digest);
    return std::unexpected(SaveFailed());
  }
  return *token;
}

std::vector<ServiceToken> AccountStore::ServiceTokens(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  std::vector<ServiceToken> out;
  for (const auto& [id, t] : service_tokens_) {
    if (t.AccountID == account_id) out.push_back(t);
  }
  return out;
}

AccountResult<NewServiceToken> AccountStore::CreateServiceToken(const std::string& account_id,
                                                                std::string name,
                                                                std::int64_t expiry_seconds) {
  name = base::TrimSpace(name);
  if (name.empty()) return std::unexpected(AccountError{400, "name is required"});
  // Checked after trimming, so surrounding spaces do not count toward the cap.
  if (name.size() > kMaxTokenName) {
    return std::unexpected(AccountError{400, "name is longer than 100 characters"});
  }
  if (expiry_seconds < 0) {
    return std::unexpected(AccountError{400, "expiry_seconds must not be negative"});
  }
  auto token = NewSecret("vst_");
  if (!token) return std::unexpected(AccountError{500, "no randomness available"});
  std::lock_guard lock(mu_);
  ServiceToken record;
  record.ID = next_id_++;
  record.AccountID = account_id;
  record.Name = std::move(name);
  record.Digest = Digest(*token);
  record.CreatedAt = NowUnix();
  // Example: created at 1000 with expiry_seconds 3600 gives ExpiresAt 4600; expiry_seconds 0
  // stores 0, a token that never expires.
  record.ExpiresAt = expiry_seconds > 0 ? record.CreatedAt + expiry_seconds : 0;
  // Copied into the map so the record can still be returned to the caller after the save.
  service_tokens_[record.ID] = record;
  if (auto saved = saveLocked(); !saved) {
    service_tokens_.erase(record.ID);
    return std::unexpected(SaveFailed());
  }
  // The plaintext returned here is the only copy; the store keeps just the digest.
  return NewServiceToken{std::move(record), std::move(*token)};
}

AccountResult<void> AccountStore::RevokeServiceToken(const std::string& account_id,
                                                     std::int64_t id) {
  std::lock_guard lock(mu_);
  auto it = service_tokens_.find(id);
  // A token of another account gets the same 404 as a missing id, so callers cannot tell foreign
  // ids from absent ones.
  if (it == service_tokens_.end() || it->second.AccountID != account_id) {
    return std::unexpected(AccountError{404, "no such service token"});
  }
  // Copied before the erase so a failed save can put it back.
  const ServiceToken removed = it->second;
  service_tokens_.erase(it);
  if (auto saved = saveLocked(); !saved) {
    service_tokens_.emplace(removed.ID, removed);
    return std::unexpected(SaveFailed());
  }
  return {};
}

std::vector<ReservedDomain> AccountStore::Domains(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  std::vector<ReservedDomain> out;
  for (const auto& [id, d] : domains_) {
    if (d.AccountID == account_id) out.push_back(d);
  }
  return out;
}

// Example: "my-app" passes; "ab" is too short, "My-app" fails on the uppercase letter and "-app"
// on the leading hyphen.
bool AccountStore::IsValidSubdomain(std::string_view name) {
  if (name.size() < 3 || name.size() > 32) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

AccountResult<ReservedDomain> AccountStore::ReserveDomain(const std::string& account_id,
                                                          std::string_view subdomain) {
  if (!IsValidSubdomain(subdomain)) {
    return std::unexpected(AccountError{
        400,
        "subdomain must be 3-32 lowercase letters, digits or hyphens, with no hyphen at either "
        "end"});
  }
  std::lock_guard lock(mu_);
  std::int64_t owned = 0;
  // One pass both refuses a label any account already holds, with 409, and counts the caller's own
  // reservations for the plan cap.
  for (const auto& [id, d] : domains_) {
    if (d.Subdomain == subdomain) {
      return std::unexpected(AccountError{409, "subdomain is already reserved"});
    }
    if (d.AccountID == account_id) ++owned;
  }
  // With MaxSubdomains 3 and three held, the fourth is refused with 403; a cap of 0 refuses every
  // reservation.
  if (owned >= plan_.MaxSubdomains) {
    return std::unexpected(AccountError{
        403, fmt::format("your plan allows {} reserved subdomains", plan_.MaxSubdomains)});
  }
  ReservedDomain domain{next_id_++, account_id, std::string(subdomain), NowUnix()};
  domains_[domain.ID] = domain;
  if (auto saved = saveLocked(); !saved) {
    domains_.erase(domain.ID);
    return std::unexpected(SaveFailed());
  }
  return domain;
}

// Linear scan by label that returns the first match in id order.
std::optional<std::string> AccountStore::ReservedBy(std::string_view label) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, d] : domains_) {
    if (d.Subdomain == label) return d.AccountID;
  }
  return std::nullopt;
}

}  // namespace vantro::edge
