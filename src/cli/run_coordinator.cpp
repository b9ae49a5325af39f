/*
 * Runs the run file's tunnels and keeps them in step with reloads. run loops through prepareRun,
 * preflight, an optional inspector and runWorkers, and starts that loop over when runWorkers
 * returns Restart; two scope guards close the inspector and then the origins whenever an iteration
 * ends. RequestReload, called from signal and file watches, and the context's OnCancel callback
 * both set a flag under reload_mu_ and wake the condition variable that runWorkers sleeps on. On a
 * reload, tunnels are matched by name and compared with the settings the file gave them; new and
 * changed ones are prepared first, then the removed and changed ones stop, then the replacements
 * start.
 */
#include "cli/run_coordinator.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/go_text.hpp"
#include "client/http_options.hpp"
#include "config/upstream.hpp"

namespace vantro::cli {
namespace {

// Callers pass a non-null origin; every call site checks or only ever stores non-null origins.
void closeOrigin(const std::shared_ptr<runStaticOrigin>& origin,
                 const std::function<void(std::string_view)>& writer) {
  if (auto closed = origin->Close(); !closed) {
    writer(fmt::format("Warning: close static origin: {}\n", closed.error().message()));
  }
}

// A null inspector is the normal case when the file sets no inspector address.
void closeInspector(const std::shared_ptr<runInspector>& inspector,
                    const std::function<void(std::string_view)>& writer) {
  if (!inspector) return;
  if (auto closed = inspector->Close(); !closed) {
    writer(fmt::format("Warning: close inspector: {}\n", closed.error().message()));
  }
}

// Runs the function when the scope ends, on every way out.
template <typename F>
struct OnScopeExit {
  F f;
  // Destroyed in reverse declaration order, so guards declared later run first.
  ~OnScopeExit() { f(); }
};
// Lets `OnScopeExit guard{lambda}` deduce the lambda's type.
template <typename F>
OnScopeExit(F) -> OnScopeExit<F>;

}  // namespace

void preparedRun::closeOrigins(const std::function<void(std::string_view)>& writer) {
  for (auto it = origins.rbegin(); it != origins.rend(); ++it) closeOrigin(*it, writer);
  // Clearing drops the shared references, so a second call finds nothing to close.
  origins.clear();
}

// prepareTunnel passes a config whose Host it may already have filled from the upstream, so a
// plain upstream tunnel usually gets a policy just for the host rewrite.
Result<std::optional<protocol::HTTPPolicy>> runHTTPPolicy(const config::RunTunnelConfig& tunnel) {
  protocol::HTTPPolicy policy;
  policy.HostRewrite = tunnel.Host;
  policy.AllowCIDRs = tunnel.AllowCIDRs;
  auto credentials = tunnel.ResolveBasicAuth();
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  // Only the digest leaves the process.
  if (!credentials->user.empty()) {
    policy.BasicAuthSHA256 = client::basicAuthDigest(credentials->user, credentials->password);
  }
  if (tunnel.RateLimit) {
    policy.RateLimitCount = tunnel.RateLimit->Requests;
    // The window is truncated to whole seconds: a window of 1500 ms becomes 1.
    policy.RateLimitWindowS =
        std::chrono::duration_cast<std::chrono::seconds>(tunnel.RateLimit->Window).count();
  }
  // Only the count decides whether rate limiting is asked for; a window with 0 requests counts as
  // none.
  if (policy.HostRewrite.empty() && policy.BasicAuthSHA256.empty() && policy.AllowCIDRs.empty() &&
      policy.RateLimitCount == 0) {
    return std::optional<protocol::HTTPPolicy>();
  }
  return std::optional<protocol::HTTPPolicy>(std::move(policy));
}

Status validateStrictRunAssignment(const client::ClientTunnel& tunnel,
                                   const config::RunTunnelConfig& config) {
  if (!config.StrictSubdomain) return Ok();
  // Case-insensitive prefix with a dot: a request for "app" accepts "App.example.net" but rejects
  // "application.example.net". When both fields are set, both must match.
  if (!config.Subdomain.empty() &&
      !base::AsciiLower(tunnel.SubDomain).starts_with(base::AsciiLower(config.Subdomain) + ".")) {
    return Fail(fmt::format("tunnel {}: requested subdomain {} was not assigned",
                            base::Quote(config.Name), base::Quote(config.Subdomain)));
  }
  if (!config.Domain.empty() && !base::EqualFold(tunnel.CustomDomain, config.Domain)) {
    return Fail(fmt::format("tunnel {}: requested custom domain {} was not assigned",
                            base::Quote(config.Name), base::Quote(config.Domain)));
  }
  return Ok();
}

// --- the coordinator ---

struct runCoordinator::workerHandle {
  config::RunTunnelConfig configured;  // as the file gave it, to compare with a reloaded file
  std::shared_ptr<runStaticOrigin> origin;
  std::shared_ptr<base::Context> ctx;
  std::unique_ptr<runWorker> worker;
  std::thread thread;

  // Must run before the last reference is dropped: destroying a joinable std::thread ends the
  // program, and the thread holds a raw pointer into worker.
  void stop() {
    ctx->Cancel();
    if (thread.joinable()) thread.join();
  }
};

runCoordinator::runCoordinator(config::RunConfig config, runDependencies deps, RunTimings timings)
    : config_(std::move(config)), deps_(std::move(deps)), timings_(timings) {}

void runCoordinator::RequestReload() {
  std::lock_guard lock(reload_mu_);
  // Requests made before anyone waits stay set, and several requests before the wake-up merge into
  // a single reload.
  reload_requested_ = true;
  reload_cv_.notify_all();
}

// Each iteration reads the token again and runs a new preflight, so a restart picks up a changed
// token and the limit for the new server.
Status runCoordinator::run(const std::shared_ptr<base::Context>& ctx) {
  for (;;) {
    auto prepared = prepareRun();
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    OnScopeExit close_origins{[&] { prepared->closeOrigins(deps_.errorOutput); }};

    if (auto checked = preflight(ctx, *prepared); !checked) return checked;
    // Cancellation during preflight returns Ok, and the guard closes the origins.
    if (ctx->Cancelled()) return Ok();

    std::shared_ptr<runInspector> inspector;
    if (!config_.InspectorAddr.empty()) {
      inspector = deps_.newInspector();
      if (!inspector) return Fail("create inspector");
      if (auto bound = inspector->Serve(config_.InspectorAddr); !bound) {
        (void)inspector->Close();
        return std::unexpected(std::move(bound.error()));
      }
    }
    // Declared after the origins' closer, so the inspector closes first.
    OnScopeExit close_inspector{[&] { closeInspector(inspector, deps_.errorOutput); }};

    // On Restart, runWorkers has already stopped every worker and stored the new config_; leaving
    // the scope closes the inspector and origins before the next prepareRun.
    if (runWorkers(ctx, *prepared, inspector) == WorkersEnd::Cancelled) return Ok();
    // A reload changed the server or the inspector address: everything starts again.
  }
}

Result<preparedRunTunnel> runCoordinator::prepareTunnel(const config::RunTunnelConfig& tunnel) {
  preparedRunTunnel out;
  out.config = tunnel;
  if (tunnel.Static) {
    staticsite::staticOptions options{.SPA = tunnel.Static->SPA,
                                      .CacheControl = tunnel.Static->CacheControl,
                                      .Precompressed = tunnel.Static->Precompressed};
    auto origin = deps_.prepareStatic(tunnel.Static->Root, options);
    if (!origin) {
      return Wrap(fmt::format("tunnel {}: prepare static origin", base::Quote(tunnel.Name)),
                  origin.error());
    }
    // A static tunnel forwards to its own origin's local address and watches that same address.
    out.origin = std::move(*origin);
    out.upstream = out.origin->LocalAddr();
    out.monitorAddr = out.upstream;
  } else {
    auto parsed = config::ParseHTTPUpstream(tunnel.Upstream);
    if (!parsed) {
      return Wrap(fmt::format("tunnel {}: upstream", base::Quote(tunnel.Name)), parsed.error());
    }
    out.upstream = parsed->target;
    out.monitorAddr = parsed->dialAddr;
    // Only the copy gets the filled Host; the file's settings stay unchanged for reload
    // comparisons.
    if (out.config.Host.empty()) out.config.Host = parsed->hostAuthority;
  }
  auto policy = runHTTPPolicy(out.config);
  if (!policy) {
    // The caller never sees this origin, so it is closed here.
    if (out.origin) closeOrigin(out.origin, deps_.errorOutput);
    return std::unexpected(std::move(policy.error()));
  }
  out.policy = std::move(*policy);
  return out;
}

Result<preparedRun> runCoordinator::prepareRun() {
  auto token = deps_.loadSessionToken();
  if (!token) return Wrap("load Vantro token", token.error());
  std::string session_token = base::TrimSpace(*token);
  // Whitespace alone counts as no token, because it is trimmed first.
  if (session_token.empty()) return Fail("Vantro token is required; set VANTRO_TOKEN or log in");

  preparedRun prepared;
  // PoolSize 0 is replaced per use: 1 for the preflight and the tunnel's own size for each worker.
  prepared.clientConfig = config::ClientConfig{.ServerURL = config_.Server,
                                               .SessionToken = std::move(session_token),
                                               .ReconnectDelay = std::chrono::seconds(5),
                                               .MaxReconnects = 0,
                                               .PingInterval = std::chrono::seconds(30),
                                               .ConnectionTimeout = std::chrono::seconds(10),
                                               .PoolSize = 0};
  for (const auto& tunnel : config_.Tunnels) {
    auto one = prepareTunnel(tunnel);
    if (!one) {
      // Closes origins from earlier tunnels; the failing tunnel has already closed its own.
      prepared.closeOrigins(deps_.errorOutput);
      return std::unexpected(std::move(one.error()));
    }
    if (one->origin) prepared.origins.push_back(one->origin);
    prepared.tunnels.push_back(std::move(*one));
  }
  return prepared;
}

Status runCoordinator::preflight(const std::shared_ptr<base::Context>& ctx,
                                 const preparedRun& prepared) {
  std::chrono::nanoseconds delay = timings_.FirstRetryDelay;
  std::shared_ptr<runClient> c;
  for (;;) {
    if (ctx->Cancelled()) return Ok();
    config::ClientConfig one_slot = prepared.clientConfig;
    one_slot.PoolSize = 1;
    c = deps_.newClient("", one_slot);
    if (!c) return Fail("create preflight client");
    auto connected = c->Connect(ctx);
    if (connected) break;
    (void)c->Disconnect();
    if (ctx->Cancelled()) return Ok();
    deps_.errorOutput(fmt::format("Preflight interrupted: {}; retrying in {}\n",
                                  connected.error().message(), base::FormatDuration(delay)));
    // The result is read as cancellation; the delay still grows before that is checked.
    const bool cancelled = deps_.waitRetry(ctx, delay);
    delay = nextRunRetryDelay(timings_, delay);
    if (cancelled) return Ok();
  }
  const std::int64_t limit = c->TunnelLimit();
  if (auto disconnected = c->Disconnect(); !disconnected) {
    deps_.errorOutput(
        fmt::format("Warning: disconnect preflight: {}\n", disconnected.error().message()));
  }
  // Kept for reloads, which check the tunnel count against it without connecting again.
  tunnel_limit_ = limit;
  const auto wanted = static_cast<std::int64_t>(prepared.tunnels.size());
  // A limit of 0 or less skips the check; a limit of 2 with 3 tunnels fails.
  if (limit > 0 && limit < wanted) {
    return Fail(fmt::format("account allows {} active tunnel(s), but configuration requires {}",
                            limit, wanted));
  }
  return Ok();
}

std::shared_ptr<runCoordinator::workerHandle> runCoordinator::startWorker(
    const std::shared_ptr<base::Context>& ctx, const preparedRun& prepared,
    preparedRunTunnel tunnel, const std::shared_ptr<runInspector>& inspector,
    const std::shared_ptr<runLineWriter>& lines) {
  auto handle = std::make_shared<workerHandle>();
  config::ClientConfig client_config = prepared.clientConfig;
  client_config.PoolSize = tunnel.config.PoolSize;
  handle->origin = tunnel.origin;
  // A child context, so one worker can be stopped alone while cancelling ctx stops all of them.
  handle->ctx = base::Context::WithCancel(ctx);
  handle->worker = std::make_unique<runWorker>(std::move(tunnel), client_config, deps_, inspector,
                                               lines, timings_);
  // The thread keeps only a raw pointer to the worker, which the handle owns until stop has joined
  // the thread.
  handle->thread = std::thread(
      [worker = handle->worker.get(), worker_ctx = handle->ctx] { worker->run(worker_ctx); });
  return handle;
}

bool runCoordinator::waitReloadOrCancel(const std::shared_ptr<base::Context>& ctx) {
  std::unique_lock lock(reload_mu_);
  reload_cv_.wait(lock, [&] { return reload_requested_ || cancelled_; });
  // Cancellation wins over a pending reload, and checking ctx as well keeps a reload from being
  // applied after ctx was cancelled.
  if (cancelled_ || ctx->Cancelled()) return false;
  reload_requested_ = false;
  return true;
}

runCoordinator::WorkersEnd runCoordinator::runWorkers(
    const std::shared_ptr<base::Context>& ctx, preparedRun& prepared,
    const std::shared_ptr<runInspector>& inspector) {
  {
    std::lock_guard lock(reload_mu_);
    // Resets the flag so the state left by an earlier iteration does not end this one at once.
    cancelled_ = false;
  }
  auto wake_on_cancel = ctx->OnCancel([this] {
    std::lock_guard lock(reload_mu_);
    cancelled_ = true;
    reload_cv_.notify_all();
  });
  // One writer shared by every worker and by the reload messages below.
  auto lines = std::make_shared<runLineWriter>(deps_.output);

  // Workers in file order, each with the tunnel's settings as the file gave them.
  std::vector<std::shared_ptr<workerHandle>> workers;
  for (std::size_t i = 0; i < prepared.tunnels.size(); ++i) {
    // startWorker takes its tunnel by value, so prepared.tunnels keeps its entries.
    auto handle = startWorker(ctx, prepared, prepared.tunnels[i], inspector, lines);
    // Copied from the file rather than from the prepared tunnel, whose Host prepareTunnel may have
    // filled; comparing with that copy would make every reload look like a change.
    handle->configured = config_.Tunnels[i];
    workers.push_back(std::move(handle));
  }
  // Cancels every worker before joining any, so they wind down in parallel instead of one after
  // another.
  auto stop_all = [&] {
    for (auto& w : workers) w->ctx->Cancel();
    for (auto& w : workers) w->stop();
  };

  while (waitReloadOrCancel(ctx)) {
    // Without a loader, requests are consumed and ignored.
    if (!reloadConfig) continue;
    auto next = reloadConfig();
    if (!next) {
      deps_.errorOutput(fmt::format("Reload failed: {}; the tunnels keep their settings\n",
                                    next.error().message()));
      continue;
    }
    if (next->Server != config_.Server || next->InspectorAddr != config_.InspectorAddr) {
      lines->Printf("Reload: the server or the inspector address changed; restarting every tunnel");
      // Tunnel count is not checked here; the next preflight checks it against the new server's
      // limit.
      stop_all();
      config_ = std::move(*next);
      return WorkersEnd::Restart;
    }
    const auto wanted = static_cast<std::int64_t>(next->Tunnels.size());
    if (tunnel_limit_ > 0 && tunnel_limit_ < wanted) {
      deps_.errorOutput(fmt::format(
          "Reload failed: account allows {} active tunnel(s), but configuration requires {}; the "
          "tunnels keep their settings\n",
          tunnel_limit_, wanted));
      continue;
    }

    auto running = [&](const std::string& name) -> std::shared_ptr<workerHandle> {
      for (auto& w : workers) {
        if (w->configured.Name == name) return w;
      }
      return nullptr;
    };
    // Prepare every new or changed tunnel before touching a running one, so that a failure
    // leaves the run as it was.
    std::vector<std::optional<preparedRunTunnel>> fresh(next->Tunnels.size());
    Status ready = Ok();
    for (std::size_t i = 0; i < next->Tunnels.size() && ready; ++i) {
      auto old = running(next->Tunnels[i].Name);
      // A tunnel with the same name and equal settings keeps its worker and leaves fresh[i] empty.
      if (old && old->configured == next->Tunnels[i]) continue;
      auto one = prepareTunnel(next->Tunnels[i]);
      if (!one) {
        ready = std::unexpected(std::move(one.error()));
        break;
      }
      fresh[i] = std::move(*one);
    }
    if (!ready) {
      for (auto& one : fresh) {
        // Only origins prepared in this attempt are closed; running tunnels keep theirs.
        if (one && one->origin) closeOrigin(one->origin, deps_.errorOutput);
      }
      deps_.errorOutput(fmt::format("Reload failed: {}; the tunnels keep their settings\n",
                                    ready.error().message()));
      continue;
    }

    // Stop the removed and changed tunnels (all at once: each destroys its tunnel at the edge).
    std::vector<std::shared_ptr<workerHandle>> leaving;
    for (auto& w : workers) {
      const auto& tunnels = next->Tunnels;
      const bool kept = std::any_of(tunnels.begin(), tunnels.end(), [&](const auto& t) {
        // A tunnel renamed without other changes counts as removed plus added.
        return t.Name == w->configured.Name && t == w->configured;
      });
      if (!kept) leaving.push_back(w);
    }
    for (auto& w : leaving) w->ctx->Cancel();
    for (auto& w : leaving) {
      w->stop();
      if (w->origin) {
        // Removed from prepared.origins, so run's closing guard does not close it a second time.
        std::erase(prepared.origins, w->origin);
        closeOrigin(w->origin, deps_.errorOutput);
      }
    }

    std::vector<std::shared_ptr<workerHandle>> next_workers;
    for (std::size_t i = 0; i < next->Tunnels.size(); ++i) {
      const auto& tunnel = next->Tunnels[i];
      auto old = running(tunnel.Name);
      if (!fresh[i]) {
        // An empty fresh[i] happens only where old matched the file, so old is non-null here.
        next_workers.push_back(old);
        continue;
      }
      // Registered so that run's guard closes it when the run ends.
      if (fresh[i]->origin) prepared.origins.push_back(fresh[i]->origin);
      auto handle = startWorker(ctx, prepared, std::move(*fresh[i]), inspector, lines);
      handle->configured = tunnel;
      next_workers.push_back(std::move(handle));
      if (old) {
        lines->Printf("[{}] settings changed; tunnel restarted", tunnel.Name);
      } else {
        lines->Printf("[{}] added; tunnel started", tunnel.Name);
      }
    }
    // Changed tunnels were already reported as restarted; only names missing from the new file
    // count as removed.
    for (auto& w : leaving) {
      if (!std::any_of(next->Tunnels.begin(), next->Tunnels.end(),
                       [&](const auto& t) { return t.Name == w->configured.Name; })) {
        lines->Printf("[{}] removed; tunnel stopped", w->configured.Name);
      }
    }
    if (leaving.empty() &&
        std::none_of(fresh.begin(), fresh.end(), [](const auto& one) { return one.has_value(); })) {
      lines->Printf("Reload: no changes");
    }
    workers = std::move(next_workers);
    // config_ changes only after a reload is applied, so a failed reload leaves it matching the
    // running tunnels.
    config_ = std::move(*next);
  }
  // Reached only when waitReloadOrCancel reports cancellation.
  stop_all();
  return WorkersEnd::Cancelled;
}

}  // namespace vantro::cli
