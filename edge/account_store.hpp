// The edge's accounts: who may open tunnels and call the account API, with their session and
// service tokens and reserved subdomains. Kept in memory, and in DIR/accounts.json when the edge
// has a data directory. Tokens are stored only as SHA-256 digests; the plaintext of a new token
// leaves the store once, in the call that made it. Thread-safe; every call is one short critical
// section, and the store never calls out while it holds its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "edge/edge_server.hpp"

namespace vantro::edge {

struct Account {
  std::string ID;  // "acct_<hex>"
  std::string Email;
  std::string Plan;
};

// The limits of a plan. Only the subdomain cap is the API's own; the rest comes from the grant
// the account was made from.
struct PlanLimits {
  std::int64_t MaxSubdomains = 0;
};

// Who a bearer token speaks for.
struct Principal {
  std::string AccountID;
  bool Service = false;      // a service token: tunnels and API calls, but no token minting
  std::int64_t TokenID = 0;  // of the service token
  TokenGrant Grant;          // the account's tunnel limits (Token left empty)
};

struct ServiceToken {
  std::int64_t ID = 0;
  std::string AccountID;
  std::string Name;
  std::string Digest;          // SHA-256 of the plaintext, hex
  std::int64_t CreatedAt = 0;  // Unix seconds
  std::int64_t ExpiresAt = 0;  // Unix seconds; 0: never
};

struct ReservedDomain {
  std::int64_t ID = 0;
  std::string AccountID;
  std::string Subdomain;  // the label
  std::int64_t CreatedAt = 0;
};

struct NewServiceToken {
  ServiceToken Record;
  std::string Plaintext;
};

// Why a request was refused, with the HTTP status the API answers.
struct AccountError {
  int Status = 400;
  std::string Message;
};

template <class T>
using AccountResult = std::expected<T, AccountError>;

class AccountStore {
 public:
  // An empty directory keeps everything in memory. Otherwise DIR/accounts.json is read when it
  // exists; a file that cannot be read or parsed is an error, and the file is left untouched.
  static Result<std::unique_ptr<AccountStore>> Open(const std::string& data_dir, PlanLimits plan,
                                                    std::string email_domain);

  // Makes sure an account holds `grant.Token` as a session token, and gives that account the
  // grant's tunnel limits for this run.
  Status SeedToken(const TokenGrant& grant);

  std::optional<Principal> Authenticate(std::string_view token) const;
  std::optional<Account> GetAccount(const std::string& account_id) const;
  PlanLimits Limits() const { return plan_; }

  // A new session token for the account, for a finished browser login.
  AccountResult<std::string> MintSessionToken(const std::string& account_id);

  std::vector<ServiceToken> ServiceTokens(const std::string& account_id) const;
  AccountResult<NewServiceToken> CreateServiceToken(const std::string& account_id, std::string name,
                                                    std::int64_t expiry_seconds);
  AccountResult<void> RevokeServiceToken(const std::string& account_id, std::int64_t id);

  std::vector<ReservedDomain> Domains(const std::string& account_id) const;
  AccountResult<ReservedDomain> ReserveDomain(const std::string& account_id,
                                              std::string_view subdomain);
  // `bound` says whether a label is held by a live tunnel; it runs under the store's lock, so it
  // must not call back into the store.
  template <class Bound>
  AccountResult<void> ReleaseDomain(const std::string& account_id, std::int64_t id, Bound bound) {
    std::lock_guard lock(mu_);
    auto it = domains_.find(id);
    if (it == domains_.end() || it->second.AccountID != account_id) {
      return std::unexpected(AccountError{404, "no such subdomain"});
    }
    if (bound(it->second.Subdomain)) {
      return std::unexpected(
          AccountError{409, "subdomain is in use by an active tunnel; stop the tunnel first"});
    }
    const ReservedDomain removed = it->second;
    domains_.erase(it);
    if (auto saved = saveLocked(); !saved) {
      domains_.emplace(removed.ID, removed);
      return std::unexpected(AccountError{500, "could not save the account store"});
    }
    return {};
  }
  // The account that reserved a label, if any.
  std::optional<std::string> ReservedBy(std::string_view label) const;

  // 3-32 lowercase letters, digits and hyphens, no hyphen at either end.
  static bool IsValidSubdomain(std::string_view name);

 private:
  AccountStore(std::string path, PlanLimits plan, std::string email_domain);
  Status loadLocked(std::string_view text);
  Status saveLocked();
  std::string newAccountLocked();

  const std::string path_;  // empty: memory only
  const PlanLimits plan_;
  const std::string email_domain_;

  mutable std::mutex mu_;
  std::int64_t next_id_ = 1;
  std::map<std::string, Account> accounts_;              // by id
  std::map<std::string, std::string> sessions_;          // digest -> account id
  std::map<std::int64_t, ServiceToken> service_tokens_;  // by id
  std::map<std::int64_t, ReservedDomain> domains_;       // by id
  std::map<std::string, TokenGrant> grants_;             // account id -> limits, this run only
};

}  // namespace vantro::edge
