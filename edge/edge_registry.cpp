/*
 * Keeps the edge's in-memory table of control connections, signed-in clients, tunnels and the host
 * names bound to them, all under one mutex. A connection is opened, then authenticated as a client
 * whose token and grant are fixed by the client's first sign-in. Tunnels belong to the client, and
 * names_ maps each full host name (label plus domain, and any custom domain) to a tunnel id.
 * releaseLocked keeps names_, the client's tunnel list and tunnels_ in step, and closing a
 * client's last connection releases all its tunnels and forgets the client. Account store lookups
 * run before the mutex is taken.
 */
#include "edge/edge_registry.hpp"

#include <algorithm>

#include "base/go_text.hpp"
#include "base/random.hpp"
#include "edge/edge_config.hpp"

namespace vantro::edge {
namespace {

using base::Quote;

// Seconds as the auth reply carries them; a sub-second grant (tests) still reads as expiring.
std::int64_t CeilSeconds(std::chrono::nanoseconds d) {
  // Rounds up: 1.5s gives 2 and 300ms gives 1, so only a zero duration reports 0.
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

protocol::TunnelCreateResponseData CreateFailure(std::string message) {
  protocol::TunnelCreateResponseData reply;
  reply.Message = std::move(message);
  return reply;
}

}  // namespace

Registry::Registry(std::string domain, const AccountStore& accounts,
                   std::vector<std::string> custom_domains)
    : domain_(std::move(domain)),
      accounts_(accounts),
      custom_domains_(custom_domains.begin(), custom_domains.end()) {}

void Registry::ConnectionOpened(std::uint64_t conn) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry, and its authentication, untouched on a repeated call.
  conns_.try_emplace(conn);
}

std::vector<TunnelRecord> Registry::ConnectionClosed(std::uint64_t conn) {
  std::lock_guard lock(mu_);
  std::vector<TunnelRecord> released;
  auto it = conns_.find(conn);
  if (it == conns_.end()) return released;
  // Copied before the erase, which would leave a reference dangling.
  const Conn state = it->second;
  conns_.erase(it);
  if (!state.Authenticated) return released;
  auto client = clients_.find(state.ClientID);
  if (client == clients_.end()) return released;
  client->second.Connections.erase(conn);
  // Tunnels outlive a connection while the client still has another one open.
  if (!client->second.Connections.empty()) return released;
  // A copy, because releaseLocked removes each id from this same list while the loop runs.
  const std::vector<std::string> ids = client->second.Tunnels;
  for (const auto& id : ids) {
    auto t = tunnels_.find(id);
    if (t == tunnels_.end()) continue;
    released.push_back(t->second);
    releaseLocked(t->second);
  }
  clients_.erase(client);
  return released;
}

protocol::AuthResponseData Registry::Authenticate(std::uint64_t conn,
                                                  const protocol::AuthRequestData& req) {
  // Asked before the registry's lock is taken: the store never waits for the registry.
  const auto who = accounts_.Authenticate(req.SessionToken);
  std::lock_guard lock(mu_);
  // operator[] creates the entry for a connection that ConnectionOpened never saw.
  Conn& c = conns_[conn];
  protocol::AuthResponseData reply;
  auto fail = [&](std::string message) {
    // On failure an unauthenticated connection still records the id it claimed, so Slots shows who
    // tried; an authenticated one keeps its own id.
    if (!c.Authenticated) c.ClientID = req.ClientID;
    reply.Message = std::move(message);
    return reply;
  };
  if (req.ClientID.empty()) return fail("client_id is required");
  if (req.SessionToken.empty()) return fail("session token is required");
  if (!who) return fail("invalid session token");
  if (c.Authenticated && c.ClientID != req.ClientID) {
    return fail("this connection is already authenticated as another client");
  }
  auto client = clients_.find(req.ClientID);
  if (client != clients_.end() && client->second.Token != req.SessionToken) {
    // A client id is not a secret; it must not let another token reach this client's tunnels.
    return fail("client_id is in use by another session");
  }
  // The grant and account are taken once, at the client's first sign-in; later connections with
  // the same token reuse them.
  if (client == clients_.end()) {
    auto hex = base::RandomHex(8);
    if (!hex) return fail("could not start a session: " + hex.error().message());
    Client fresh;
    fresh.Token = req.SessionToken;
    fresh.SessionID = "sess_" + *hex;
    fresh.AccountID = who->AccountID;
    fresh.Grant = who->Grant;
    client = clients_.emplace(req.ClientID, std::move(fresh)).first;
  }
  client->second.Connections.insert(conn);
  c.ClientID = req.ClientID;
  c.Authenticated = true;

  const TokenGrant& g = client->second.Grant;
  reply.Success = true;
  reply.SessionID = client->second.SessionID;
  reply.MaxTunnels = g.MaxTunnels;
  reply.VPNAccess = g.VPNAccess;
  reply.TunnelDurationSecs = CeilSeconds(g.TunnelDuration);
  return reply;
}

void Registry::NoteClaim(std::uint64_t conn, const std::string& client_id) {
  std::lock_guard lock(mu_);
  Conn& c = conns_[conn];
  if (!c.Authenticated) c.ClientID = client_id;
}

bool Registry::IsAuthenticated(std::uint64_t conn) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  return it != conns_.end() && it->second.Authenticated;
}

std::string Registry::randomLabelLocked() {
  // Four random bytes give 2^32 labels; a clash is retried, and a broken random source gives up.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto hex = base::RandomHex(4);
    if (!hex) return {};
    if (!names_.contains(*hex + "." + domain_)) return *hex;
  }
  // After 16 clashes the label is empty as well, and CreateTunnel reports that as a failure.
  return {};
}

CreateOutcome Registry::CreateTunnel(std::uint64_t conn, const protocol::TunnelCreateData& req) {
  // Looked up before the lock for the same reason as in Authenticate; empty when no subdomain is
  // asked for.
  const auto reserved_by =
      req.SubDomain.empty() ? std::nullopt : accounts_.ReservedBy(req.SubDomain);
  std::lock_guard lock(mu_);
  auto c = conns_.find(conn);
  if (c == conns_.end() || !c->second.Authenticated)
    return {CreateFailure("not authenticated"), {}};
  // An authenticated connection's client entry exists: Authenticate adds it before marking the
  // connection, and ConnectionClosed erases it only with the client's last connection.
  Client& client = clients_.at(c->second.ClientID);
  const TokenGrant& grant = client.Grant;

  if (req.Protocol != "tcp" && req.Protocol != "http") {
    return {CreateFailure(fmt::format("unsupported protocol {} (want \"tcp\" or \"http\")",
                                      Quote(req.Protocol))),
            {}};
  }
  if (req.VPNOnly && !grant.VPNAccess) {
    return {CreateFailure("VPN-only tunnels are not available for this account"), {}};
  }
  // MaxTunnels 0 means no limit; with a limit of 3, a fourth tunnel is refused while three are
  // open.
  if (grant.MaxTunnels > 0 &&
      static_cast<std::int64_t>(client.Tunnels.size()) >= grant.MaxTunnels) {
    return {CreateFailure(fmt::format("tunnel limit reached ({})", grant.MaxTunnels)), {}};
  }

  std::string tunnel_id;
  // Up to 16 draws against tunnels_; a failed random source ends the call at once.
  for (int attempt = 0; attempt < 16 && tunnel_id.empty(); ++attempt) {
    auto hex = base::RandomHex(8);
    if (!hex) return {CreateFailure("could not assign a tunnel id: " + hex.error().message()), {}};
    if (!tunnels_.contains("tun_" + *hex)) tunnel_id = "tun_" + *hex;
  }
  if (tunnel_id.empty()) return {CreateFailure("could not assign a tunnel id"), {}};

  std::vector<std::string> warnings;
  std::string label;
  // A refused subdomain is not an error: the tunnel is still created, with a warning and a random
  // label.
  if (!req.SubDomain.empty()) {
    if (!IsValidLabel(req.SubDomain)) {
      warnings.push_back(
          fmt::format("subdomain {} is not a valid DNS label", Quote(req.SubDomain)));
    } else if (reserved_by && *reserved_by != client.AccountID) {
      warnings.push_back(
          fmt::format("subdomain {} is reserved by another account", Quote(req.SubDomain)));
    } else if (names_.contains(req.SubDomain + "." + domain_)) {
      warnings.push_back(fmt::format("subdomain {} is already in use", Quote(req.SubDomain)));
    } else {
      label = req.SubDomain;
    }
  }
  if (label.empty()) {
    label = randomLabelLocked();
    if (label.empty()) return {CreateFailure("could not assign a subdomain"), {}};
    // Here the last warning can only be the subdomain's, since custom-domain warnings come later;
    // a taken "app" reads "subdomain "app" is already in use; assigned random subdomain" followed
    // by the new label.
    if (!warnings.empty()) {
      warnings.back() += fmt::format("; assigned random subdomain {}", Quote(label));
    }
  }

  std::string custom;
  if (!req.CustomDomain.empty()) {
    // The name is normalized before the configured-set and in-use checks, and a refused custom
    // domain only warns: the tunnel is created without one.
    auto name = NormalizeHostName(req.CustomDomain);
    if (!name || !custom_domains_.contains(*name)) {
      warnings.push_back(
          fmt::format("custom domain {} is not configured on this edge", Quote(req.CustomDomain)));
    } else if (names_.contains(*name)) {
      warnings.push_back(
          fmt::format("custom domain {} is already in use", Quote(req.CustomDomain)));
    } else {
      custom = *name;
    }
  }

  TunnelRecord record;
  record.Info.TunnelID = tunnel_id;
  record.Info.ClientID = c->second.ClientID;
  record.Info.Protocol = req.Protocol;
  record.Info.SubDomain = label + "." + domain_;
  record.Info.CustomDomain = custom;
  record.Info.LocalAddr = req.LocalAddr;
  record.Info.Name = req.Name;
  record.Info.VPNOnly = req.VPNOnly;
  record.Info.HTTPPolicy = req.HTTPPolicy;
  record.Label = label;
  record.AccountID = client.AccountID;
  // created_ only grows, so Sequence gives creation order for AccountTunnels.
  record.Sequence = ++created_;
  record.ConnectionID = conn;
  record.Duration = grant.TunnelDuration;

  // Both names point at the tunnel id; releaseLocked erases exactly these two entries.
  names_[record.Info.SubDomain] = tunnel_id;
  if (!custom.empty()) names_[custom] = tunnel_id;
  client.Tunnels.push_back(tunnel_id);
  tunnels_.emplace(tunnel_id, record);

  protocol::TunnelCreateResponseData reply;
  reply.Success = true;
  reply.TunnelID = tunnel_id;
  reply.SubDomain = record.Info.SubDomain;
  reply.CustomDomain = custom;
  reply.VPNOnly = req.VPNOnly;
  reply.Warnings = std::move(warnings);
  return {std::move(reply), std::move(record)};
}

DestroyOutcome Registry::DestroyTunnel(std::uint64_t conn, const std::string& tunnel_id) {
  std::lock_guard lock(mu_);
  DestroyOutcome out;
  auto c = conns_.find(conn);
  auto t = tunnels_.find(tunnel_id);
  // An unknown tunnel and another client's tunnel get the same reply, so a client cannot tell them
  // apart.
  if (c == conns_.end() || !c->second.Authenticated || t == tunnels_.end() ||
      t->second.Info.ClientID != c->second.ClientID) {
    out.Reply.Message = fmt::format("unknown tunnel {}", Quote(tunnel_id));
    return out;
  }
  out.Tunnel = t->second;
  releaseLocked(t->second);
  out.Reply.Success = true;
  return out;
}

std::optional<RemovedTunnel> Registry::RemoveTunnel(const std::string& tunnel_id) {
  std::lock_guard lock(mu_);
  auto t = tunnels_.find(tunnel_id);
  if (t == tunnels_.end()) return std::nullopt;
  // The notice target is chosen before the release, since the record passed to it lives in
  // tunnels_.
  RemovedTunnel out{t->second, notifyTargetLocked(t->second)};
  releaseLocked(t->second);
  return out;
}

std::optional<std::uint64_t> Registry::notifyTargetLocked(const TunnelRecord& tunnel) const {
  auto client = clients_.find(tunnel.Info.ClientID);
  if (client == clients_.end() || client->second.Connections.empty()) return std::nullopt;
  // Prefer the connection that created the tunnel: its notices then follow its replies in order.
  if (client->second.Connections.contains(tunnel.ConnectionID)) return tunnel.ConnectionID;
  // Falls back to the first connection the client's collection yields.
  return *client->second.Connections.begin();
}

void Registry::releaseLocked(const TunnelRecord& tunnel) {
  const TunnelRecord copy = tunnel;  // `tunnel` may live in tunnels_
  names_.erase(copy.Info.SubDomain);
  if (!copy.Info.CustomDomain.empty()) names_.erase(copy.Info.CustomDomain);
  auto client = clients_.find(copy.Info.ClientID);
  if (client != clients_.end()) {
    auto& ids = client->second.Tunnels;
    ids.erase(std::remove(ids.begin(), ids.end(), copy.Info.TunnelID), ids.end());
  }
  // Erased last, with the key taken from the copy, so nothing read above refers into the removed
  // element.
  tunnels_.erase(copy.Info.TunnelID);
}

bool Registry::SetRemoteAddr(const std::string& tunnel_id, const std::string& remote_addr) {
  std::lock_guard lock(mu_);
  auto t = tunnels_.find(tunnel_id);
  // False once the tunnel is gone, for instance after its client's last connection closed.
  if (t == tunnels_.end()) return false;
  t->second.Info.RemoteAddr = remote_addr;
  return true;
}

std::vector<std::uint64_t> Registry::ClientConnections(const std::string& client_id) const {
  std::lock_guard lock(mu_);
  auto client = clients_.find(client_id);
  // Empty for an unknown client, including one forgotten when its last connection closed.
  if (client == clients_.end()) return {};
  return {client->second.Connections.begin(), client->second.Connections.end()};
}

bool Registry::HasTunnel(const std::string& tunnel_id) const {
  std::lock_guard lock(mu_);
  return tunnels_.contains(tunnel_id);
}

std::optional<TunnelInfo> Registry::LookupHost(const std::string& host) const {
  std::lock_guard lock(mu_);
  auto name = names_.find(host);
  if (name == names_.end()) return std::nullopt;
  // at relies on names_ and tunnels_ being changed together under the lock.
  return tunnels_.at(name->second).Info;
}

bool Registry::IsPublicName(const std::string& host) const {
  // Needs no lock: domain_ and custom_domains_ are set only by the constructor. The host need only
  // be well formed, not bound to a tunnel.
  if (custom_domains_.contains(host)) return true;
  if (host.size() <= domain_.size() + 1 || !host.ends_with(domain_)) return false;
  // With domain "example.test", "abc.example.test" gives cut 3, a dot there and label "abc";
  // "xexample.test" gives cut 0, where 'x' is not a dot.
  const std::size_t cut = host.size() - domain_.size() - 1;
  return host[cut] == '.' && IsValidLabel(std::string_view(host).substr(0, cut));
}

std::vector<SlotInfo> Registry::Slots() const {
  std::lock_guard lock(mu_);
  std::vector<SlotInfo> out;
  out.reserve(conns_.size());
  // A snapshot copied under the lock, so the caller may read it without holding mu_.
  for (const auto& [id, c] : conns_) out.push_back({id, c.ClientID, c.Authenticated});
  return out;
}

std::vector<TunnelInfo> Registry::Tunnels() const {
  std::lock_guard lock(mu_);
  std::vector<TunnelInfo> out;
  out.reserve(tunnels_.size());
  for (const auto& [id, t] : tunnels_) out.push_back(t.Info);
  return out;
}

std::vector<TunnelInfo> Registry::AccountTunnels(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  std::vector<const TunnelRecord*> found;
  for (const auto& [id, t] : tunnels_) {
    if (t.AccountID == account_id) found.push_back(&t);
  }
  // Sorting by Sequence restores creation order, which iterating over tunnels_ does not give.
  std::sort(found.begin(), found.end(),
            [](const TunnelRecord* a, const TunnelRecord* b) { return a->Sequence < b->Sequence; });
  std::vector<TunnelInfo> out;
  out.reserve(found.size());
  for (const auto* t : found) out.push_back(t->Info);
  return out;
}

bool Registry::IsLabelBound(std::string_view label) const {
  // Takes no lock itself; LabelTunnel does.
  return LabelTunnel(label).has_value();
}

std::optional<std::string> Registry::LabelTunnel(std::string_view label) const {
  std::lock_guard lock(mu_);
  // Only the label is given, so the domain is appended to match the full names stored in names_.
  const auto it = names_.find(std::string(label) + "." + domain_);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vantro::edge
