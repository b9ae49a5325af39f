/*
 * Tracks which local addresses are down and sends the client's down and up notices only when that
 * state changes, while two background jobs feed it: a periodic TCP check of a local port on a
 * strand of the I/O runtime, and a detached thread that probes public URLs. Both jobs hold the
 * monitor weakly through the lifeline and stop once the context is cancelled or the monitor is
 * gone. The probe thread forces a session reconnect when the edge reports that it has no tunnel
 * for a URL.
 */
#include "client/health_monitor.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context_async.hpp"
#include "base/io_runtime.hpp"
#include "base/logger.hpp"
#include "base/spawn.hpp"
#include "client/health.hpp"
#include "net/tcp_dial.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

}  // namespace

HealthMonitor::HealthMonitor(const Lifeline& life, std::shared_ptr<base::Context> ctx,
                             Timings timings, base::CallbackGate& callbacks, const Notice& on_down,
                             const Notice& on_up, SessionControl& session)
    : life_(life),
      ctx_(std::move(ctx)),
      timings_(timings),
      callbacks_(callbacks),
      on_down_(on_down),
      on_up_(on_up),
      session_(session) {}

bool HealthMonitor::markDown(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    // insert reports false for a key that is already down, so repeated failures send only one
    // notice.
    if (!down_.insert(key).second) return false;
  }
  // The notice runs after the lock is released, so a notice that calls back into the monitor
  // cannot block on mu_.
  if (on_down_) callbacks_.Run([&] { on_down_(key); });
  return true;
}

bool HealthMonitor::markUp(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    // An address that was never marked down erases nothing, so it gets no up notice.
    if (down_.erase(key) == 0) return false;
  }
  if (on_up_) callbacks_.Run([&] { on_up_(key); });
  return true;
}

void HealthMonitor::monitorPort(const std::string& address) {
  base::Spawn(asio::make_strand(base::IoContext().get_executor()), "local port monitor",
              monitorLoop(life_.watch(this), ctx_, address, timings_));
}

asio::awaitable<void> HealthMonitor::monitorLoop(std::weak_ptr<HealthMonitor> weak,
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
    auto self = weak.lock();
    // Checked again because the dial can outlast the monitor or the context.
    if (!self || ctx->Cancelled()) co_return;
    if (up) {
      self->markUp(address);
    } else {
      self->markDown(address);
    }
  }
}

void HealthMonitor::selfHeal(std::vector<std::string> urls) {
  std::erase_if(urls, [](const std::string& u) { return u.empty(); });
  // With no non-empty URL, no thread is started.
  if (urls.empty()) return;
  // The probes are blocking HTTP requests, so they get a thread of their own rather than a
  // place on the I/O runtime. It holds the client weakly and ends with the client's context.
  std::thread([weak = life_.watch(this), client_ctx = ctx_, timings = timings_,
               urls = std::move(urls)] {
    for (;;) {
      // Sleeps a full period before each round; the thread ends when the wait reports the context
      // ended.
      if (client_ctx->WaitFor(timings.SelfHealPeriod)) return;
      {
        // Locked only in this scope, so the thread does not keep the monitor alive while it sleeps
        // or probes.
        auto self = weak.lock();
        if (!self) return;
        if (!self->session_.isAuthenticated()) continue;
      }
      for (const auto& url : urls) {
        // A false result covers both a healthy answer and any request failure.
        if (!probeEdgeWedge(client_ctx, url, timings.SelfHealRequestTimeout)) continue;
        if (client_ctx->Cancelled()) return;
        auto self = weak.lock();
        if (!self) return;
        base::Logf("Public URL {} reports no tunnel bound — forcing reconnect", url);
        self->session_.forceReconnect();
        // After one forced reconnect the thread ends, so self-heal acts at most once.
        return;
      }
    }
  }).detach();
}

}  // namespace vantro::client
