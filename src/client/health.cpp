// Local service health (a periodic port check plus the outcome of real forwarding attempts) and
// the self-heal probe of the tunnel's public URLs.
#include "client/health.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context_async.hpp"
#include "base/logger.hpp"
#include "base/spawn.hpp"
#include "client/client_async.hpp"
#include "net/http_fetch.hpp"
#include "net/tcp_dial.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kEdgeMarkerHeader = "X-Vantro-Edge";
constexpr std::string_view kNoTunnel = "no-tunnel";

}  // namespace

bool CheckLocalPort(const std::string& address, std::chrono::nanoseconds timeout) {
  auto check = [](std::string addr, std::chrono::nanoseconds limit) -> asio::awaitable<bool> {
    auto socket = co_await net::DialTCP(std::move(addr), limit);
    co_return socket.has_value();
  };
  return RunOnIoRuntime(check(address, timeout));
}

bool TunnelClient::markLocalDown(const std::string& key) {
  {
    std::lock_guard lock(localDownMu);
    if (!localDown.insert(key).second) return false;
  }
  if (OnLocalDown) callbacks.Run([&] { OnLocalDown(key); });
  return true;
}

bool TunnelClient::markLocalUp(const std::string& key) {
  {
    std::lock_guard lock(localDownMu);
    if (localDown.erase(key) == 0) return false;
  }
  if (OnLocalUp) callbacks.Run([&] { OnLocalUp(key); });
  return true;
}

void TunnelClient::MonitorLocalPort(const std::string& address) {
  base::Spawn(asio::make_strand(base::IoContext().get_executor()), "local port monitor",
              Async::monitorLocalPort(weak_from_this(), ctx, address, timings));
}

asio::awaitable<void> TunnelClient::Async::monitorLocalPort(std::weak_ptr<TunnelClient> weak,
                                                            std::shared_ptr<base::Context> ctx,
                                                            std::string address, Timings timings) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  for (;;) {
    ticker.expires_after(timings.PortMonitorPeriod);
    (void)co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                    base::AsyncWaitCancelled(ctx));
    if (ctx->Cancelled()) co_return;
    auto socket = co_await net::DialTCP(address, timings.PortCheckTimeout);
    const bool up = socket.has_value();
    if (socket) socket->close();
    auto c = weak.lock();
    if (!c || ctx->Cancelled()) co_return;
    if (up) {
      c->markLocalUp(address);
    } else {
      c->markLocalDown(address);
    }
  }
}

bool probeEdgeWedge(const std::shared_ptr<base::Context>& ctx, const std::string& url,
                    std::chrono::nanoseconds timeout) {
  net::HTTPRequest request;
  request.Method = "HEAD";
  request.URL = url;
  request.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  request.Cancel = ctx;
  auto response = net::PerformHTTP(request);
  if (!response) return false;
  if (response->Status != 404) return false;
  const auto marker = response->Header(kEdgeMarkerHeader);
  return marker && *marker == kNoTunnel;
}

void TunnelClient::SelfHeal(std::vector<std::string> urls) {
  std::erase_if(urls, [](const std::string& u) { return u.empty(); });
  if (urls.empty()) return;
  // The probes are blocking HTTP requests, so they get a thread of their own rather than a
  // place on the I/O runtime. It holds the client weakly and ends with the client's context.
  std::thread([weak = weak_from_this(), client_ctx = ctx, timings = timings,
               urls = std::move(urls)] {
    for (;;) {
      if (client_ctx->WaitFor(timings.SelfHealPeriod)) return;
      {
        auto c = weak.lock();
        if (!c) return;
        if (!c->isAuthenticated()) continue;
      }
      for (const auto& url : urls) {
        if (!probeEdgeWedge(client_ctx, url, timings.SelfHealRequestTimeout)) continue;
        if (client_ctx->Cancelled()) return;
        auto c = weak.lock();
        if (!c) return;
        base::Logf("Public URL {} reports no tunnel bound — forcing reconnect", url);
        c->forceReconnect();
        return;
      }
    }
  }).detach();
}

}  // namespace vantro::client
