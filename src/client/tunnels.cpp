// Tunnel lifecycle: asking the edge for a tunnel and waiting for the reply, destroying one, the
// tunnel table, and the edge's replies and notices about tunnels.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context_async.hpp"
#include "base/logger.hpp"
#include "client/client_async.hpp"
#include "client/identifiers.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// The timer's wait yields its error code as a tuple instead of throwing, so losing the race in
// awaitTunnelResult raises no exception.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Result<ClientTunnel> TunnelClient::CreateTunnel(const std::string& local_addr,
                                                const std::string& remote_addr,
                                                const std::string& name,
                                                const std::string& subdomain,
                                                const std::string& custom_domain, bool vpn_only) {
  // TCP tunnels carry no HTTP policy and get no HTTP runtime.
  return createTunnelWithProtocol("tcp", local_addr, remote_addr, name, subdomain, custom_domain,
                                  vpn_only, std::nullopt);
}

Result<ClientTunnel> TunnelClient::createTunnelWithProtocol(
    const std::string& tunnel_protocol, const std::string& local_addr,
    const std::string& remote_addr, const std::string& name, const std::string& subdomain,
    const std::string& custom_domain, bool vpn_only,
    const std::optional<protocol::HTTPPolicy>& policy) {
  // Checked first, so an unauthenticated client sends nothing and validates nothing.
  if (!isAuthenticated()) return Fail("not authenticated");

  // Everything is checked before anything is sent.
  auto normalized = normalizeHTTPPolicy(policy);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  std::optional<httpTunnelRuntime> runtime;
  // Only "http" builds a runtime; a "tcp" tunnel keeps HTTPRuntime empty, so route hands dispatch
  // no HTTP runtime for it.
  if (tunnel_protocol == "http") {
    auto built = newHTTPTunnelRuntime(local_addr);
    if (!built) return std::unexpected(std::move(built.error()));
    runtime = std::move(*built);
  }

  protocol::TunnelCreateData request{
      .LocalAddr = local_addr,
      .RemoteAddr = remote_addr,
      .Protocol = tunnel_protocol,
      .Name = name,
      .SubDomain = subdomain,
      .CustomDomain = custom_domain,
      .VPNOnly = vpn_only,
      .HTTPPolicy = *normalized,
  };
  auto message =
      protocol::NewMessage(protocol::MessageType::TunnelCreate, generateRequestID(), request);
  if (!message) return Wrap("failed to create tunnel message", message.error());
  if (auto sent = sendMessage(*message); !sent) {
    return Wrap("failed to send tunnel request", sent.error());
  }

  // Replies are not matched to requests: whatever arrives next is the answer.
  auto reply = RunOnIoRuntime(Async::awaitTunnelResult(shared_from_this()));
  // The wait fails on timeout, on the client's end, or when the channel yields no reply.
  if (!reply) return std::unexpected(reply.error());
  // A refusal by the edge returns the edge's own message as the error text.
  if (!reply->Success) return Fail(reply->Message);

  ClientTunnel tunnel{
      .ID = reply->TunnelID,
      .LocalAddr = local_addr,
      .HTTPUpstream = tunnel_protocol == "http" ? local_addr : std::string(),
      .HTTPPolicy = *normalized,
      .RemoteAddr = reply->RemoteAddr,
      .SubDomain = reply->SubDomain,
      .CustomDomain = reply->CustomDomain,
      .Protocol = tunnel_protocol,
      .VPNOnly = reply->VPNOnly,
      .Active = true,
      .Warnings = reply->Warnings,
      .HTTPRuntime = std::move(runtime),
  };
  {
    std::unique_lock lock(mutex);
    // Assignment replaces any entry the table already holds under the same ID.
    tunnels[tunnel.ID] = tunnel;
  }
  return tunnel;
}

// Races the reply channel, the TunnelCreateWait timer and the client's context; operator|| cancels
// the two losers once one finishes, and outcome.index() says which won.
asio::awaitable<Result<protocol::TunnelCreateResponseData>> TunnelClient::Async::awaitTunnelResult(
    std::shared_ptr<TunnelClient> self) {
  TunnelClient& c = *self;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, c.timings_.TunnelCreateWait);
  auto race =
      c.tunnelResult->Receive() || timer.async_wait(kUseTuple) || base::AsyncWaitCancelled(c.ctx);
  auto outcome = co_await std::move(race);
  switch (outcome.index()) {
    case 0: {
      auto& reply = std::get<0>(outcome);
      // The channel gave nothing, so there is no reply to return.
      if (!reply) co_return Fail("tunnel creation failed");
      co_return std::move(*reply);
    }
    case 1:
      // Timeout kind lets callers tell a silent edge from a refusal.
      co_return Fail("tunnel creation timed out", ErrorKind::Timeout);
    default:
      // Only the client's context remains: Disconnect or the destructor ended the wait.
      co_return Fail("client disconnected", ErrorKind::Cancelled);
  }
}

// The request is sent, then the entry is dropped without waiting; handleTunnelDestroyResponse only
// logs a failure and never restores the entry.
Status TunnelClient::DestroyTunnel(const std::string& tunnel_id) {
  if (!isAuthenticated()) return Fail("not authenticated");
  auto message = protocol::NewMessage(protocol::MessageType::TunnelDestroy, generateRequestID(),
                                      protocol::TunnelDestroyData{.TunnelID = tunnel_id});
  if (!message) return Wrap("failed to create destroy message", message.error());
  // A failed send returns before the erase, so the tunnel stays in the table.
  if (auto sent = sendMessage(*message); !sent) {
    return Wrap("failed to send destroy request", sent.error());
  }
  std::unique_lock lock(mutex);
  // Erasing an ID that is not in the table changes nothing.
  tunnels.erase(tunnel_id);
  return Ok();
}

// Fields are copied out under the shared lock, so the caller can use them after it is released
// even if the tunnel is erased meanwhile.
std::optional<TunnelRoute> TunnelClient::route(std::string_view tunnel_id) const {
  std::shared_lock lock(mutex);
  auto it = tunnels.find(std::string(tunnel_id));
  if (it == tunnels.end()) return std::nullopt;
  return TunnelRoute{.localAddr = it->second.LocalAddr,
                     .protocol = it->second.Protocol,
                     .http = it->second.HTTPRuntime};
}

std::map<std::string, ClientTunnel> TunnelClient::ListTunnels() const {
  std::shared_lock lock(mutex);
  // Returns a copy, so callers iterate without holding the lock.
  return tunnels;
}

void TunnelClient::handleTunnelCreateResponse(const protocol::Message& message) {
  // No payload reads as a failure without a reason.
  protocol::TunnelCreateResponseData reply;
  // An unreadable reply is dropped and the waiting CreateTunnel eventually times out.
  if (!protocol::UnmarshalData(message, reply)) return;
  // With capacity 1 and no request matching, a reply that arrives after its request timed out
  // stays queued and is taken by the next creation as its answer.
  tunnelResult->TryOffer(std::move(reply));  // dropped when a reply is already waiting
}

void TunnelClient::handleTunnelDestroyResponse(const protocol::Message& message) {
  protocol::TunnelDestroyResponseData reply;
  if (!protocol::UnmarshalData(message, reply)) return;
  if (!reply.Success) base::Logf("Tunnel destruction failed: {}", reply.Message);
}

void TunnelClient::handleTunnelExpired(const protocol::Message& message) {
  protocol::TunnelExpiredData notice;
  if (!protocol::UnmarshalData(message, notice)) return;
  {
    // The entry is removed before the callback runs, so the callback already sees a table without
    // the tunnel.
    std::unique_lock lock(mutex);
    tunnels.erase(notice.TunnelID);
  }
  // Goes through the gate so nothing is called once Disconnect has closed it.
  if (OnTunnelExpired) callbacks_.Run([&] { OnTunnelExpired(notice.TunnelID, notice.Message); });
}

void TunnelClient::handleErrorResponse(const protocol::Message& message) {
  protocol::ErrorResponseData report;
  if (!protocol::UnmarshalData(message, report)) return;
  // Errors are only logged; nothing is offered to tunnelResult, so a creation waiting on one runs
  // to its timeout.
  base::Logf("Server error [{}]: {}", report.Code, report.Message);
}

}  // namespace vantro::client
