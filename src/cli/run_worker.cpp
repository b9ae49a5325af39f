/*
 * Drives one tunnel of the run command. run loops over attempts, and each attempt makes a fresh
 * client, connects it, creates the HTTP tunnel, prints the tunnel as active and then blocks in
 * AttemptEvents until the client's callbacks report an expiry or a lost session, or the context is
 * cancelled. A Cleanup guard destroys a created tunnel and disconnects the client on every way out
 * of an attempt. The pause between attempts doubles up to the maximum and starts over after an
 * attempt that went active.
 */
#include "cli/run_worker.hpp"

#include <condition_variable>

#include "base/duration.hpp"
#include "cli/run_coordinator.hpp"

namespace vantro::cli {
namespace {

// What ends an active attempt, as the client's callbacks report it. Each kind holds at most one
// pending event; later ones are dropped, as nobody is waiting for a second.
class AttemptEvents {
 public:
  void postDisconnect() {
    std::lock_guard lock(mu_);
    disconnected_ = true;
    cv_.notify_all();
  }
  void postExpired(const std::string& tunnel_id, const std::string& message) {
    std::lock_guard lock(mu_);
    // A second expiry that arrives before waitEnd has taken the first is dropped.
    if (!expired_) expired_.emplace(tunnel_id, message);
    cv_.notify_all();
  }
  void postCancelled() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

  // The first of: an expiry of `tunnel_id` ("tunnel expired: ..."), the loss of the session
  // ("connection lost") or cancellation (no error). Expiries of other tunnels are read and
  // ignored.
  Status waitEnd(const std::string& tunnel_id) {
    std::unique_lock lock(mu_);
    for (;;) {
      // Expiry is checked before disconnect, and disconnect before cancellation. So a matching
      // expiry wins, and a lost session reports an error even when cancellation is also pending.
      cv_.wait(lock, [this] { return disconnected_ || expired_ || cancelled_; });
      if (expired_) {
        auto [id, message] = std::move(*expired_);
        expired_.reset();
        if (id == tunnel_id) return Fail("tunnel expired: " + message);
        // An expiry of another tunnel is discarded and the loop checks again, so a disconnect or
        // cancellation already pending still ends the wait.
        continue;
      }
      if (disconnected_) return Fail("connection lost");
      return Ok();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disconnected_ = false;
  std::optional<std::pair<std::string, std::string>> expired_;
  bool cancelled_ = false;
};

}  // namespace

std::chrono::nanoseconds nextRunRetryDelay(const RunTimings& timings,
                                           std::chrono::nanoseconds delay) {
  // With the default timings the delays run 3s, 6s, 12s, 24s, 30s, and then stay at 30s.
  return std::min(delay * 2, timings.MaxRetryDelay);
}

runWorker::runWorker(preparedRunTunnel runtime, config::ClientConfig client_config,
                     const runDependencies& deps, std::shared_ptr<runInspector> inspector,
                     std::shared_ptr<runLineWriter> output, RunTimings timings)
    : runtime_(std::move(runtime)),
      client_config_(std::move(client_config)),
      deps_(deps),
      inspector_(std::move(inspector)),
      output_(std::move(output)),
      timings_(timings) {}

void runWorker::run(const std::shared_ptr<base::Context>& ctx) {
  std::chrono::nanoseconds delay = timings_.FirstRetryDelay;
  while (!ctx->Cancelled()) {
    auto attempt = runAttempt(ctx);
    // When the run is cancelled during an attempt, the loop ends without printing an interruption
    // line.
    if (ctx->Cancelled()) return;
    // After an active attempt the pause is ActiveRetryDelay and the next delay doubles from it.
    // With the defaults, a tunnel that was up waits 3s, then 6s if the next attempt fails before
    // going active.
    const auto wait = attempt.active ? timings_.ActiveRetryDelay : delay;
    // A successful Status means the attempt ended without an error, and it is printed as "ended".
    const std::string reason = attempt.err ? "ended" : attempt.err.error().message();
    output_->Printf("[{}] interrupted: {}; retrying in {}", name(), reason,
                    base::FormatDuration(wait));
    const bool cancelled = deps_.waitRetry(ctx, wait);
    delay = nextRunRetryDelay(timings_, wait);
    if (cancelled) return;
  }
}

runWorker::AttemptResult runWorker::runAttempt(const std::shared_ptr<base::Context>& ctx) {
  // Each attempt gets a new client, so no state from a failed session carries into the next one.
  auto c = deps_.newClient(name(), client_config_);
  if (!c) return {false, Fail("create tunnel client")};

  std::optional<std::string> created_id;
  // Declared before events and the cancel registration, so it is destroyed last. It destroys the
  // tunnel only when one was created, always disconnects, and prints failures as warnings instead
  // of returning them.
  struct Cleanup {
    runWorker& worker;
    runClient& c;
    std::optional<std::string>& created_id;
    ~Cleanup() {
      if (created_id) {
        if (auto destroyed = c.DestroyTunnel(*created_id); !destroyed) {
          worker.output_->Printf("[{}] warning: destroy tunnel: {}", worker.name(),
                                 destroyed.error().message());
        }
      }
      if (auto disconnected = c.Disconnect(); !disconnected) {
        worker.output_->Printf("[{}] warning: disconnect: {}", worker.name(),
                               disconnected.error().message());
      }
    }
  } cleanup{*this, *c, created_id};

  auto events = std::make_shared<AttemptEvents>();
  // The callbacks hold their own copies of the writer and the name instead of referring to the
  // worker.
  auto output = output_;
  const std::string tunnel_name = name();
  c->SetCallbacks(runClientCallbacks{
      .OnDisconnect = [events] { events->postDisconnect(); },
      .OnTunnelExpired =
          [events](const std::string& tunnel_id, const std::string& message) {
            events->postExpired(tunnel_id, message);
          },
      .OnLocalDown =
          [output, tunnel_name](const std::string&) {
            output->Printf("[{}] upstream is unavailable; sibling tunnels remain active",
                           tunnel_name);
          },
      .OnLocalUp =
          [output, tunnel_name](const std::string&) {
            output->Printf("[{}] upstream is available again", tunnel_name);
          },
  });
  if (inspector_) c->SetInspector(inspector_);

  if (auto connected = c->Connect(ctx); !connected) {
    // A connect failure while the run is cancelled becomes a non-active Ok, so run returns without
    // a retry line.
    if (ctx->Cancelled()) return {false, Ok()};
    return {false, Wrap("connect", connected.error())};
  }
  if (ctx->Cancelled()) return {false, Ok()};

  auto tunnel =
      c->CreateHTTPTunnel(client::HTTPCreateOptions{.Upstream = runtime_.upstream,
                                                    .Name = name(),
                                                    .SubDomain = runtime_.config.Subdomain,
                                                    .CustomDomain = runtime_.config.Domain,
                                                    .HTTPPolicy = runtime_.policy});
  if (!tunnel) return {false, Wrap("create", tunnel.error())};
  // Recorded straight after creation, so Cleanup destroys the tunnel even when the strict check
  // below rejects it.
  created_id = tunnel->ID;

  if (auto strict = validateStrictRunAssignment(*tunnel, runtime_.config); !strict) {
    return {false, strict};
  }
  c->StartMonitorLocalPort(runtime_.monitorAddr);
  // A custom domain, when one was assigned, is shown instead of the subdomain.
  const std::string& public_host =
      tunnel->CustomDomain.empty() ? tunnel->SubDomain : tunnel->CustomDomain;
  output_->Printf("[{}] active https://{} -> {} (pool {})", name(), public_host, runtime_.upstream,
                  client_config_.PoolSize);

  // Kept alive during the wait so that cancellation wakes waitEnd. From here on the attempt counts
  // as active, whatever ends it.
  auto on_cancel = ctx->OnCancel([events] { events->postCancelled(); });
  return {true, events->waitEnd(tunnel->ID)};
}

}  // namespace vantro::cli
