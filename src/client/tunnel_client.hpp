// One session with the tunnel edge: a pool of WebSocket slots to "/ws" of the server URL,
// authenticated with the user's session token, carrying control messages and stream frames, and
// the tunnels created over it. A driver makes one client per connection attempt, sets the
// callbacks, connects, creates its tunnel and finally disconnects and discards the client; the
// client never rebuilds a lost session itself, it reports the loss once through OnDisconnect.
//
// Free of Asio and Beast: the coroutines live in client_async.hpp, the slots in slot_pool.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/callback_gate.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/string_hash.hpp"
#include "client/client_timings.hpp"
#include "client/component_links.hpp"
#include "client/http_options.hpp"
#include "client/http_recorder.hpp"
#include "config/client_config.hpp"
#include "protocol/messages.hpp"

namespace vantro::base {
template <typename T>
class BoundedChannel;
}

namespace vantro::client {

// Settings live with the other configuration; the client is their main reader.
using config::ClientConfig;
using config::DefaultClientConfig;

struct wsSlot;
struct localConn;
class ClientMetrics;
class HealthMonitor;
class HttpProxy;
class SlotPool;
class TcpForwarder;
class TunnelClient;

std::shared_ptr<TunnelClient> NewTunnelClient(const ClientConfig& config, Timings timings = {});

// A tunnel as the client sees it, made from a successful creation reply.
struct ClientTunnel {
  std::string ID;            // assigned by the edge; key of the tunnel table
  std::string LocalAddr;     // local target as requested (the upstream for "http")
  std::string HTTPUpstream;  // the upstream for "http" tunnels, empty for "tcp"
  std::optional<protocol::HTTPPolicy> HTTPPolicy;  // the policy sent, when one was
  std::string RemoteAddr;                          // public address, if any
  std::string SubDomain;                           // full public host name, if any
  std::string CustomDomain;                        // bound custom domain, if any
  std::string Protocol;                            // "tcp" or "http"
  bool VPNOnly = false;
  bool Active = false;
  std::vector<std::string> Warnings;             // in the edge's order
  std::optional<httpTunnelRuntime> HTTPRuntime;  // "http" tunnels only
};

// TLS settings for raw connections to https upstreams. Copied for every dial; the defaults are
// the system trust store with verification on and the library's versions.
struct TLSClientTemplate {
  bool InsecureSkipVerify = false;  // refused at dial time: verification cannot be turned off
  int MinVersion = 0;               // an OpenSSL TLS1_x_VERSION; 0: library default (raised to 1.2)
  std::string CAFile;               // extra trust anchors (PEM), in addition to the system store
};

class TunnelClient : public std::enable_shared_from_this<TunnelClient>,
                     private SessionControl,
                     private TunnelDirectory,
                     private UpgradeDialer {
 public:
  struct PrivateTag {};
  TunnelClient(PrivateTag, ClientConfig config, Timings timings);
  // Cancels the client's context and closes its slots without waiting for anything.
  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // Set before connecting. They run on the client's own tasks and must not block: post a
  // signal or print a notice. None runs once Disconnect has begun.
  std::function<void(const std::string& tunnel_id, const std::string& message)> OnTunnelExpired;
  // At most once per client, when the session is lost; never once Disconnect has begun.
  std::function<void()> OnDisconnect;
  std::function<void(const std::string& local_addr)> OnLocalDown;
  std::function<void(const std::string& local_addr)> OnLocalUp;

  // The blocking operations below wait for work of the I/O runtime and must not be called from
  // one of its threads (nor from the callbacks above).

  // ConnectContext with a context that is never cancelled.
  Status Connect();
  // Dials the first slot and authenticates it; the other slots join in the background. On
  // success the client is authenticated with at least one live slot. A client is connected at
  // most once; after a failure it is discarded.
  Status ConnectContext(std::shared_ptr<base::Context> ctx);
  // Ends the client: no callback from here on (one already under way is waited for, unless
  // Disconnect is called from it), slots and local connections closed, extra slots still being
  // set up waited for. Always succeeds; safe to call again.
  Status Disconnect();

  // Asks the edge for a TCP tunnel and waits for its reply.
  Result<ClientTunnel> CreateTunnel(const std::string& local_addr, const std::string& remote_addr,
                                    const std::string& name, const std::string& subdomain,
                                    const std::string& custom_domain, bool vpn_only);
  // HTTP tunnels (http_tunnels.cpp). Set before creating the tunnel: the basic-auth credentials
  // (only their digest leaves the machine; both empty turns it off) and the Host the edge sends
  // to the upstream.
  void SetBasicAuth(const std::string& user, const std::string& password);
  void SetHostRewrite(const std::string& host);
  // An HTTP tunnel with the policy made of the two settings above.
  Result<ClientTunnel> CreateHTTPTunnel(const std::string& upstream, const std::string& name,
                                        const std::string& subdomain,
                                        const std::string& custom_domain);
  // An HTTP tunnel with exactly the policy given.
  Result<ClientTunnel> CreateHTTPTunnelWithOptions(const HTTPCreateOptions& options);

  // Set before connecting: where proxied requests are recorded (none: nowhere), under which
  // tunnel name, and the TLS template of raw upstream connections.
  std::shared_ptr<HTTPRecorder> Inspector;
  std::string InspectorTunnelName;
  TLSClientTemplate rawHTTPTLSConfig;
  // Set before connecting: the tunnel's traffic counters, shared by every client the driver
  // makes for it; none: nothing is counted.
  std::shared_ptr<ClientMetrics> Metrics;

  // Asks the edge to end a tunnel and forgets it at once; the reply is not awaited.
  Status DestroyTunnel(const std::string& tunnel_id);
  // A copy of the tunnel table.
  std::map<std::string, ClientTunnel> ListTunnels() const;

  // Live slots now.
  int PoolSize() const;

  // Local service health. Record a change of the reachability of a local target and report
  // whether it was one; OnLocalDown / OnLocalUp are called on a change only.
  bool markLocalDown(const std::string& key);
  bool markLocalUp(const std::string& key);
  // Starts a task that checks `address` every port-monitor period until the client ends.
  void MonitorLocalPort(const std::string& address);
  // Starts a task that asks the public URLs, every self-heal period while authenticated, whether
  // the edge still has the tunnel, and forces a reconnect (once) when one says it has none.
  void SelfHeal(std::vector<std::string> urls);
  // From the first successful authentication reply.
  bool VPNAccess() const { return vpn_access_.load(std::memory_order_acquire); }
  std::int64_t MaxTunnels() const { return max_tunnels_.load(std::memory_order_acquire); }
  const std::string& ClientID() const { return clientID; }

  // The Asio side of the client: its coroutines.
  struct Async;

 private:
  friend struct TunnelClientTestPeer;
  friend std::shared_ptr<TunnelClient> NewTunnelClient(const ClientConfig& config, Timings timings);

  using SlotPtr = std::shared_ptr<wsSlot>;

  // --- connect and authentication (tunnel_client.cpp) ---
  bool isAuthenticated() const override { return authenticated.load(std::memory_order_acquire); }
  void handleAuthResponse(const protocol::Message& message);
  // Queues one control message on the first slot without waiting.
  Status sendMessage(const protocol::Message& message);
  // The lost session, reported once; never once Disconnect has begun.
  void notifyDisconnect();
  void forceReconnect() override;

  // --- dispatch (dispatch.cpp) ---
  // Control messages other than DataForward, and stream frames other than data (the slot's read
  // task routes data itself, since it may have to wait for room).
  void handleMessage(const protocol::Message& message);
  void handleHealthCheckResponse();
  void handleBinaryFrame(const SlotPtr& slot, std::span<const std::uint8_t> frame);
  void handleConnectionEvent(const protocol::Message& message);
  std::optional<TunnelRoute> route(std::string_view tunnel_id) const override;
  void dialUpgrade(std::string tunnel_id, std::string connection_id, std::shared_ptr<localConn> lc,
                   httpTunnelRuntime runtime) override;

  // --- tunnels (tunnels.cpp, http_tunnels.cpp) ---
  Result<ClientTunnel> createTunnelWithProtocol(const std::string& tunnel_protocol,
                                                const std::string& local_addr,
                                                const std::string& remote_addr,
                                                const std::string& name,
                                                const std::string& subdomain,
                                                const std::string& custom_domain, bool vpn_only,
                                                const std::optional<protocol::HTTPPolicy>& policy);
  Result<ClientTunnel> createHTTPTunnelWithOptions(const HTTPCreateOptions& options);
  void handleTunnelCreateResponse(const protocol::Message& message);
  void handleTunnelDestroyResponse(const protocol::Message& message);
  void handleTunnelExpired(const protocol::Message& message);
  void handleErrorResponse(const protocol::Message& message);

  // --- the record ---
  // HTTP tunnel options, written by the driver before any tunnel is created.
  std::string httpBasicAuthSHA256;
  std::optional<Error> httpBasicAuthErr;
  std::string httpHostRewrite;

  const ClientConfig config;
  const Timings timings_;
  const std::string clientID;

  mutable std::shared_mutex mutex;  // guards tunnels, sessionID
  std::map<std::string, ClientTunnel> tunnels;
  std::string sessionID;

  std::atomic<bool> authenticated{false};
  std::atomic<std::int32_t> authedSlots{0};
  std::atomic<bool> vpn_access_{false};
  std::atomic<std::int64_t> max_tunnels_{0};

  // Verdicts of authentication replies, and replies to tunnel creation; capacity 1 each.
  std::unique_ptr<base::BoundedChannel<bool>> authResult;
  std::unique_ptr<base::BoundedChannel<protocol::TunnelCreateResponseData>> tunnelResult;

  // Lifetime of the client: every task and wait ends when it is cancelled.
  const std::shared_ptr<base::Context> ctx;
  // Cancelled once, by Disconnect.
  const std::shared_ptr<base::Context> done;

  // Every user callback goes through it; Disconnect closes it first.
  base::CallbackGate callbacks_;
  // What the parts' tasks hold on to; bound to the client once it is made.
  Lifeline life_;
  const std::unique_ptr<SlotPool> pool_;
  const std::unique_ptr<HealthMonitor> health_;
  const std::unique_ptr<TcpForwarder> forwarder_;
  const std::unique_ptr<HttpProxy> proxy_;
  std::atomic<bool> disconnectSent{false};
};

}  // namespace vantro::client
