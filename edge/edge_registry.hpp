// The edge's session state, without any I/O: control connections, the clients they belong to,
// tunnels and the public names they hold. Thread-safe; every call is one short critical section.
//
// A client is every connection that authenticated with the same client_id (and token). Its
// tunnels and names are released when its last connection closes, so that a client whose whole
// pool is gone leaves nothing behind; a reconnecting driver makes a new client anyway.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "edge/account_store.hpp"
#include "edge/edge_server.hpp"
#include "protocol/messages.hpp"

namespace vantro::edge {

struct TunnelRecord {
  TunnelInfo Info;
  std::string Label;                  // the label part of Info.SubDomain
  std::string AccountID;              // of the token the client authenticated with
  std::uint64_t ConnectionID = 0;     // where it was created
  std::chrono::nanoseconds Duration;  // from the grant; 0: never expires
  std::uint64_t Sequence = 0;         // order of creation
};

struct CreateOutcome {
  protocol::TunnelCreateResponseData Reply;
  std::optional<TunnelRecord> Tunnel;  // set on success
};

struct DestroyOutcome {
  protocol::TunnelDestroyResponseData Reply;
  std::optional<TunnelRecord> Tunnel;  // the removed tunnel on success
};

struct RemovedTunnel {
  TunnelRecord Tunnel;
  std::optional<std::uint64_t> NotifyConnection;  // a live connection of its client
};

class Registry {
 public:
  // `domain` and `custom_domains` must already be normalised host names. Tokens are checked
  // against `accounts` at every authentication, so a revoked one is refused at once.
  Registry(std::string domain, const AccountStore& accounts,
           std::vector<std::string> custom_domains);

  void ConnectionOpened(std::uint64_t conn);
  // Forgets the connection; when it was its client's last one, the client's tunnels are
  // released and returned.
  std::vector<TunnelRecord> ConnectionClosed(std::uint64_t conn);

  // Checks the token and joins the connection to its client. A failure leaves an earlier
  // successful authentication of the connection in place.
  protocol::AuthResponseData Authenticate(std::uint64_t conn, const protocol::AuthRequestData& req);
  // Records the client_id a connection claimed although its authentication was refused.
  void NoteClaim(std::uint64_t conn, const std::string& client_id);
  bool IsAuthenticated(std::uint64_t conn) const;

  CreateOutcome CreateTunnel(std::uint64_t conn, const protocol::TunnelCreateData& req);
  // Only the owning client may destroy a tunnel; any other id is unknown to it.
  DestroyOutcome DestroyTunnel(std::uint64_t conn, const std::string& tunnel_id);
  // Removes a tunnel whatever its owner (expiry).
  std::optional<RemovedTunnel> RemoveTunnel(const std::string& tunnel_id);

  // Records the public address of a tunnel; false when the tunnel is gone.
  bool SetRemoteAddr(const std::string& tunnel_id, const std::string& remote_addr);
  // The client's authenticated connections, in order of acceptance.
  std::vector<std::uint64_t> ClientConnections(const std::string& client_id) const;

  bool HasTunnel(const std::string& tunnel_id) const;
  // The tunnel bound to a host name (its subdomain or custom domain), if any.
  std::optional<TunnelInfo> LookupHost(const std::string& host) const;
  // True for names that belong to visitors: <label>.<domain> and the configured custom domains.
  bool IsPublicName(const std::string& host) const;

  std::vector<SlotInfo> Slots() const;
  std::vector<TunnelInfo> Tunnels() const;
  // The live tunnels of one account, in order of creation.
  std::vector<TunnelInfo> AccountTunnels(const std::string& account_id) const;
  // True when a live tunnel holds <label>.<domain>.
  bool IsLabelBound(std::string_view label) const;
  // The live tunnel that holds <label>.<domain>, if any.
  std::optional<std::string> LabelTunnel(std::string_view label) const;

 private:
  struct Conn {
    std::string ClientID;
    bool Authenticated = false;
  };
  struct Client {
    std::string Token;
    std::string AccountID;
    std::string SessionID;
    TokenGrant Grant;
    std::set<std::uint64_t> Connections;
    std::vector<std::string> Tunnels;  // in order of creation
  };

  std::string randomLabelLocked();
  void releaseLocked(const TunnelRecord& tunnel);
  std::optional<std::uint64_t> notifyTargetLocked(const TunnelRecord& tunnel) const;

  const std::string domain_;
  const AccountStore& accounts_;
  const std::set<std::string> custom_domains_;

  mutable std::mutex mu_;
  std::map<std::uint64_t, Conn> conns_;
  std::map<std::string, Client> clients_;
  std::map<std::string, TunnelRecord> tunnels_;
  std::uint64_t created_ = 0;  // tunnels created so far, for the order of AccountTunnels
  std::map<std::string, std::string> names_;  // host name -> tunnel id
};

}  // namespace vantro::edge
