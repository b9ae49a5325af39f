// The development edge: a real server for the tunnel protocol, run in-process by tests (port 0,
// fault knobs) and as the vantro-edge program.
//
// One listener takes every connection and reads it as HTTP. A request whose Host is a public
// name (<label>.<domain> or a custom domain) is a visitor's; any other host reaches the control
// endpoint "/ws", where clients open their WebSocket slots, and the release site's "/version".
// A visitor's request to an HTTP tunnel travels to the client as HTTP frames, whatever its path;
// a WebSocket upgrade on one becomes a raw byte stream like a TCP visitor's connection.
// A client is every slot that authenticated with the same client_id; its tunnels and names are
// released when its last slot closes. Every TCP tunnel has a public listener of its own, on the
// host of the main one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocol/messages.hpp"

namespace vantro::edge {

// What one accepted session token may do.
struct TokenGrant {
  std::string Token;
  std::int64_t MaxTunnels = 0;  // 0: no limit, and none reported
  bool VPNAccess = false;
  std::chrono::nanoseconds TunnelDuration{0};  // 0: tunnels never expire
};

// Misbehaviour the client must survive. Each knob may be changed while the edge runs.
struct Faults {
  // Live control WebSockets allowed; an upgrade beyond it is answered 503, which the client
  // sees as a failed dial. 0: no cap.
  std::atomic<int> MaxConnections{0};
  std::atomic<bool> NeverAnswerAuth{false};
  // >0: the Nth and later AuthRequests carrying the same client_id fail.
  std::atomic<int> FailAuthFrom{0};
  // Every control connection stops reading at its next message boundary: the message it is
  // waiting for is still handled (and pings before it still answered), then nothing is read, so
  // no pongs and no replies; the connection stays open until the idle time-out. Clearing it
  // resumes reading. A stopped connection notices the peer's close only once it reads again.
  std::atomic<bool> StopReading{false};
  // Holds back every reply to a client request (not notices such as TunnelExpired).
  std::atomic<std::chrono::milliseconds> ReplyDelay{std::chrono::milliseconds(0)};
  std::atomic<bool> NeverAnswerTunnelCreate{false};
  // A slow uplink: every control connection reads in bursts of about ReadBurstBytes and then
  // pauses ReadBurstPause before the next burst. 0 bytes: no bursts.
  std::atomic<std::size_t> ReadBurstBytes{0};
  std::atomic<std::chrono::milliseconds> ReadBurstPause{std::chrono::milliseconds(0)};
  // >= 0: the reply for a release executable (any release file but SHA256SUMS and its
  // signature) announces the file's whole length, sends this many bytes of it and ends the
  // connection: a download cut short.
  std::atomic<std::int64_t> CutReleaseBinariesAt{-1};
};

struct EdgeTimings {
  std::chrono::nanoseconds RequestTimeout{
      std::chrono::seconds(10)};  // TLS handshake, one request head
  std::chrono::nanoseconds IdleTimeout{
      std::chrono::seconds(120)};  // control connection without messages
  std::chrono::nanoseconds WriteTimeout{std::chrono::seconds(10)};  // one outgoing frame
  std::chrono::nanoseconds StopGrace{std::chrono::seconds(2)};      // Stop(): close handshakes
  // How long a slot's reader waits for room in a visitor's queue. While it waits, TCP pushes
  // back on the client, so a visitor on a slow link loses nothing; one that takes nothing for
  // the whole wait is ended (with a log line), which bounds how long it can hold up the others
  // on the slot.
  std::chrono::nanoseconds VisitorQueueWait{std::chrono::seconds(10)};
  // How long a visitor's HTTP request waits for the client's response to start, and then for
  // each further piece of it. A little over the client's own five-minute limit per request, so
  // that the client's answer, even a late error, arrives first.
  std::chrono::nanoseconds HTTPResponseTimeout{std::chrono::seconds(310)};
};

// The account service: where accounts live and the limits of its routes.
struct AccountOptions {
  std::string DataDir;             // empty: accounts are kept in memory only
  std::int64_t MaxSubdomains = 5;  // reserved subdomains per account
  std::chrono::nanoseconds LoginCodeTTL{std::chrono::minutes(10)};
  std::size_t MaxPendingLogins = 1000;  // codes waiting for their browser side at once
  int ReportLimit = 5;                  // error reports per caller address and window
  std::chrono::nanoseconds ReportWindow{std::chrono::hours(1)};
  // Custom domains whose ownership is still being checked: every account sees them listed as
  // unverified, and no tunnel may bind them.
  std::vector<std::string> PendingCustomDomains;
};

struct EdgeOptions {
  std::string Listen = "127.0.0.1:0";  // host:port; port 0 picks a free one
  std::string Domain = "localhost";    // public names are <label>.<Domain>
  std::vector<TokenGrant> Tokens;
  std::vector<std::string> CustomDomains;  // custom domains that may be bound
  std::string TLSCertFile, TLSKeyFile;     // both set: serve wss/https instead of ws/http
  std::string SiteVersion;  // latest release, answered at GET /version; empty: no such page
  // Releases, answered at GET /releases/<file>?v=<version> from <dir>/<version>/<file>; empty: no
  // such pages.
  std::string ReleasesDir;
  // Event loops; 0: one per core. An HTTP visitor's requests go to the client's slots on the
  // visitor's own loop when it has any there, so with one loop they simply take turns.
  std::size_t Loops = 0;
  // host:port of a Prometheus /metrics endpoint (an empty host is 127.0.0.1); empty: none, and
  // nothing is counted.
  std::string MetricsAddr;
  EdgeTimings Timings;
  AccountOptions Accounts;
};

// A control connection as the edge sees it (for tests).
struct SlotInfo {
  std::uint64_t ConnectionID = 0;  // edge-wide, in order of acceptance
  std::string ClientID;            // from the first AuthRequest; empty before it
  bool Authenticated = false;
};

struct TunnelInfo {
  std::string TunnelID;
  std::string ClientID;
  std::string Protocol;      // "tcp" or "http"
  std::string SubDomain;     // full host name, <label>.<domain>
  std::string CustomDomain;  // bound custom domain, or empty
  std::string LocalAddr;
  std::string RemoteAddr;  // "host:port" of the public listener of a TCP tunnel
  std::string Name;
  bool VPNOnly = false;
  std::optional<protocol::HTTPPolicy> HTTPPolicy;
};

class EdgeServer {
 public:
  // Binds the listener and starts serving on threads of its own (one per loop).
  static Result<std::unique_ptr<EdgeServer>> Start(EdgeOptions options);
  ~EdgeServer();
  EdgeServer(const EdgeServer&) = delete;
  EdgeServer& operator=(const EdgeServer&) = delete;

  std::uint16_t Port() const;
  std::string ListenAddress() const;   // the bound "host:port"
  std::string ServerURL() const;       // "http://127.0.0.1:PORT" (https with TLS)
  std::string MetricsAddress() const;  // the bound "host:port" of /metrics; empty without one
  const std::string& Domain() const;
  Faults& faults();

  // Introspection: live control connections in order of acceptance, tunnels by id, and how many
  // control messages of a type (binary frames of a type byte) have been received.
  std::vector<SlotInfo> Slots() const;
  std::vector<TunnelInfo> Tunnels() const;
  std::uint64_t ReceivedCount(protocol::MessageType type) const;
  std::uint64_t ReceivedFrames(std::uint8_t frame_type) const;
  // Connection events (binary frame type 3) received from clients, by event code.
  std::uint64_t ReceivedEvents(std::uint8_t event_code) const;
  // Live visitor connections of TCP tunnels, and WebSocket upgrades on HTTP tunnels.
  std::size_t OpenVisitorConnections() const;
  // Visitor requests on HTTP tunnels that are waiting for or receiving the client's response.
  std::size_t HTTPRequestsInFlight() const;

  // Sends a close frame with `code` on one control connection.
  Status CloseSlot(std::uint64_t connection_id, std::uint16_t code);
  // Drops one control connection without a close frame.
  Status DropSlot(std::uint64_t connection_id);
  // Ends a tunnel now, as if its time had run out: removes it and sends TunnelExpired to its
  // client. An empty message gives the usual expiry text.
  Status ExpireTunnel(const std::string& tunnel_id, const std::string& message = "");
  // Notices on one connection, with no change of state (any tunnel id may be named).
  Status SendTunnelExpired(std::uint64_t connection_id, const std::string& tunnel_id,
                           const std::string& message);
  Status SendErrorResponse(std::uint64_t connection_id, std::int64_t code,
                           const std::string& message);
  // Any bytes as one text or binary WebSocket message, for replies the protocol never produces.
  Status SendRaw(std::uint64_t connection_id, std::string bytes, bool binary);

  // Closes the listener and every connection (close code 1001), then stops the threads. Safe to
  // call more than once; the destructor calls it.
  void Stop();

  struct Impl;

 private:
  explicit EdgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantro::edge
