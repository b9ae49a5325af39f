/*
 * Provides the machinery shared by the foreground tunnel commands: loadClientConfig builds the
 * client settings, parseLocalAddr normalises the local target, and runForegroundLoop keeps one
 * tunnel alive across reconnects. DriverEvents is where the loop and its sources meet: the signal
 * watcher and the client callbacks set flags under one mutex and wake one condition variable, and
 * the command's thread consumes those flags in retrySleep and waitServing. Each pass of the loop
 * builds a fresh client, wires its callbacks to the events, connects under the interrupt context,
 * creates the tunnel through the plan and waits. The plan supplies everything that differs between
 * commands.
 */
#include "cli/foreground.hpp"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/go_text.hpp"
#include "base/io_runtime.hpp"
#include "cli/signal_watch.hpp"
#include "cli/ui.hpp"
#include "client/edge_url.hpp"
#include "client/health.hpp"
#include "client/session.hpp"
#include "config/endpoints.hpp"
#include "config/legacy_config.hpp"
#include "version/update_check.hpp"

namespace vantro::cli {

Result<config::ClientConfig> loadClientConfig(const GlobalOptions& global) {
  config::ClientConfig cfg = config::DefaultClientConfig();
  if (!global.config.empty()) {
    auto file = config::LoadConfig(global.config);
    if (!file) return std::unexpected(file.error());
    cfg = file->Client;
  }
  // The server URL is resolved in order: a flag overrides the file's value; the environment and
  // then the site origin are used only while it is still empty.
  if (!global.server.empty()) cfg.ServerURL = global.server;
  if (cfg.ServerURL.empty()) cfg.ServerURL = base::GetEnv("VANTRO_SERVER_URL");
  if (cfg.ServerURL.empty()) cfg.ServerURL = config::SiteOrigin();
  // A server URL that does not parse would fail every connection attempt.
  if (auto url = client::EdgeWebSocketURL(cfg.ServerURL); !url) {
    return std::unexpected(std::move(url.error()));
  }
  // A bare number in a stored file counts nanoseconds: pinging that often floods the edge.
  if (cfg.PingInterval < kMinPingInterval) {
    fmt::print(stderr, "Warning: ping_interval {} is too short; using {}\n",
               base::FormatDuration(cfg.PingInterval), base::FormatDuration(kMinPingInterval));
    std::fflush(stderr);
    // For example, a stored value of 500 is read as 500 ns and is raised to 1 s.
    cfg.PingInterval = kMinPingInterval;
  }
  // Zero or a negative --pool-size keeps the configured pool size.
  if (global.pool_size > 0) cfg.PoolSize = global.pool_size;
  // The token never comes from the file; a broken token store counts as no token.
  cfg.SessionToken.clear();
  if (auto token = client::LoadSessionToken(); token && !token->empty()) {
    cfg.SessionToken = *token;
  }
  if (cfg.SessionToken.empty()) {
    return Fail("not logged in. Run 'vantro login' or 'vantro' to log in");
  }
  return cfg;
}

std::string parseLocalAddr(std::string_view text) {
  std::string addr = base::TrimSpace(text);
  if (addr.starts_with("http://")) addr.erase(0, 7);
  if (addr.starts_with("https://")) addr.erase(0, 8);
  while (!addr.empty() && addr.back() == '/') addr.pop_back();

  // A decimal integer (sign allowed, as strconv.Atoi takes it) is a port on localhost.
  std::string_view digits = addr;
  // The sign is skipped only for the digit test; stoll still parses it, so "+3000" gives
  // "localhost:3000" and "-5" gives "localhost:-5". The 18-digit limit keeps stoll from
  // overflowing.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!digits.empty() && digits.size() <= 18 &&
      digits.find_first_not_of("0123456789") == std::string_view::npos) {
    return fmt::format("localhost:{}", std::stoll(addr));
  }
  // Something like "app:9000" is treated as a host and port; a bare "app" gets localhost as its
  // host.
  if (addr.find(':') != std::string::npos) return addr;
  return "localhost:" + addr;
}

std::chrono::nanoseconds nextReconnectBackoff(std::chrono::nanoseconds delay) {
  const std::chrono::nanoseconds limit = std::chrono::seconds(30);
  // Starting from the loop's 3 s, the waits run 3, 6, 12, 24, 30, 30 s.
  return std::min(delay * 2, limit);
}

// --- events of the command's loop ---

DriverEvents::DriverEvents()
    : signals_(std::make_unique<SignalWatch>(std::initializer_list<int>{SIGINT, SIGTERM},
                                             [this](int) { postInterrupt(); })) {}

DriverEvents::~DriverEvents() = default;

// Waiters are woken first, then the context is cancelled so that a connection attempt in progress
// aborts. The flag stays set until a wait consumes it.
void DriverEvents::postInterrupt() {
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  interrupt_ctx_->Cancel();
}

void DriverEvents::postLost() {
  std::lock_guard lock(mu_);
  lost_ = true;
  cv_.notify_all();
}

void DriverEvents::postExpired(std::string message) {
  std::lock_guard lock(mu_);
  // Only the first expiry message is kept until waitServing takes it; later ones are dropped.
  if (!expired_) expired_ = std::move(message);
  cv_.notify_all();
}

void DriverEvents::resetClientEvents() {
  std::lock_guard lock(mu_);
  lost_ = false;
  expired_.reset();
}

bool DriverEvents::retrySleep(std::chrono::nanoseconds delay) {
  std::unique_lock lock(mu_);
  // Only an interrupt can cut the sleep short; a loss or expiry posted meanwhile stays pending.
  // The interrupt is consumed when it ends the wait.
  if (cv_.wait_for(lock, delay, [this] { return interrupted_; })) {
    interrupted_ = false;
    return true;
  }
  return false;
}

DriverEvents::Event DriverEvents::waitServing() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return interrupted_ || lost_ || expired_; });
  // When several events are pending, a loss is taken first and leaves the interrupt set. For
  // example, Ctrl+C during a loss makes the next retrySleep return true at once, and the loop
  // stops.
  if (lost_) {
    lost_ = false;
    return {Outcome::Lost, {}};
  }
  if (expired_) {
    Event event{Outcome::Expired, std::move(*expired_)};
    expired_.reset();
    return event;
  }
  interrupted_ = false;
  return {Outcome::Interrupted, {}};
}

// --- waits and background checks ---

bool waitForLocalPort(const std::string& address, std::chrono::nanoseconds limit) {
  // With a 10 s limit, the port is checked at about 0, 1, …, 10 s, and each failed check is
  // followed by a one-second sleep.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (client::CheckLocalPort(address)) return true;
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void startSelfHeal(client::TunnelClient& c, const client::ClientTunnel& tunnel) {
  std::vector<std::string> urls;
  // Both names are probed over HTTPS; a tunnel with neither name starts no self-heal.
  if (!tunnel.SubDomain.empty()) urls.push_back("https://" + tunnel.SubDomain);
  if (!tunnel.CustomDomain.empty()) urls.push_back("https://" + tunnel.CustomDomain);
  if (!urls.empty()) c.SelfHeal(std::move(urls));
}

void announceUpdate() {
  // Only the exact value "1" disables the check.
  if (base::GetEnv("VANTRO_NO_UPDATE") == "1") return;
  auto check = version::CheckForUpdate(config::SiteOrigin());
  if (check && check->UpdateAvailable) {
    say(fmt::format("  Update available: v{} -> {} (run 'vantro' to update)\n\n",
                    check->CurrentVersion, check->LatestVersion));
  }
}

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printLocalDown(const std::string& address, std::string_view visitors_see) {
  say(fmt::format(
      "\n  {}  {} is not responding. Visitors see {}.\n"
      "     Tunnel stays open — it will resume automatically when your service is back.\n\n",
      warnMark(), address, visitors_see));
}

void printLocalUp(const std::string& address) {
  say(fmt::format("\n  {}  {} is back. Tunnel is serving traffic again.\n\n", okMark(), address));
}

std::string requestedLabel(std::string_view subdomain) {
  return base::AsciiLower(base::TrimSpace(subdomain));
}

namespace {

void printWarnings(const client::ClientTunnel& tunnel) {
  for (const auto& warning : tunnel.Warnings) fmt::print(stderr, "  {}\n", warning);
}

}  // namespace

Status strictChecks(const client::ClientTunnel& tunnel, const std::string& requested,
                    const std::string& domain) {
  // The assigned name must begin with the requested label and a dot: asking for "myapp" accepts
  // "myapp.<suffix>" but not "myapp2.<suffix>". When the server sent warnings, those are shown
  // instead of the name that was assigned.
  if (!requested.empty() && !tunnel.SubDomain.starts_with(requested + ".")) {
    if (!tunnel.Warnings.empty()) {
      fmt::print(stderr, "Error: subdomain '{}' was not assigned (--strict-subdomain set).\n",
                 requested);
      printWarnings(tunnel);
    } else {
      fmt::print(stderr,
                 "Error: subdomain '{}' was not assigned (--strict-subdomain set); got '{}' "
                 "instead.\n",
                 requested, tunnel.SubDomain);
    }
    std::fflush(stderr);
    return Fail("subdomain reservation not honoured");
  }
  // A custom domain counts as not bound only when the tunnel reports no custom domain at all.
  if (!domain.empty() && tunnel.CustomDomain.empty()) {
    fmt::print(stderr, "Error: custom domain '{}' was not bound (--strict-subdomain set).\n",
               domain);
    printWarnings(tunnel);
    std::fflush(stderr);
    return Fail("custom domain not bound");
  }
  return Ok();
}

Status runForegroundLoop(const config::ClientConfig& cfg, const ForegroundTunnel& plan) {
  using namespace std::chrono_literals;
  constexpr std::chrono::nanoseconds kFirstBackoff = 3s;
  constexpr std::chrono::nanoseconds kLostRetryDelay = 3s;

  DriverEvents events;
  std::chrono::nanoseconds backoff = kFirstBackoff;
  // Each pass asks for `label`; it starts as the requested label and can be replaced after the
  // first creation.
  std::string label = plan.requested;

  for (;;) {
    // Clears loss or expiry events posted by the previous client (for instance by its disconnect)
    // so that they cannot end the new pass's wait at once.
    events.resetClientEvents();
    auto c = client::NewTunnelClient(cfg);
    c->OnTunnelExpired = [&events](const std::string&, const std::string& message) {
      events.postExpired(message);
    };
    c->OnDisconnect = [&events] { events.postLost(); };
    c->OnLocalDown = [&plan](const std::string& addr) {
      printLocalDown(addr, plan.visitorsSeeWhenDown);
    };
    c->OnLocalUp = [](const std::string& addr) { printLocalUp(addr); };
    if (plan.configure) plan.configure(*c);

    say("Connecting...\n");
    // The current `backoff` is used for this attempt's wait, and `next_backoff` is used for the
    // attempt after it.
    const auto next_backoff = nextReconnectBackoff(backoff);
    if (auto connected = c->ConnectContext(events.interruptContext()); !connected) {
      // Stopped by the user rather than failed: nothing to report.
      if (events.interruptContext()->Cancelled()) {
        c->Disconnect();
        return Ok();
      }
      say(fmt::format("\n  Connection failed: {}\n  Retrying in {}...\n\n",
                      connected.error().message(), base::FormatDuration(backoff)));
      c->Disconnect();  // nothing of a failed client may linger
      // A true result means Ctrl+C came during the wait, which ends the command cleanly.
      if (events.retrySleep(backoff)) return Ok();
      backoff = next_backoff;
      continue;
    }

    // A creation failure uses the same back-off as a connection failure.
    auto tunnel = plan.create(*c, label);
    if (!tunnel) {
      c->Disconnect();
      say(fmt::format("\n  Tunnel creation failed: {}\n  Retrying in {}...\n\n",
                      tunnel.error().message(), base::FormatDuration(backoff)));
      if (events.retrySleep(backoff)) return Ok();
      backoff = next_backoff;
      continue;
    }

    if (plan.strict) {
      if (auto strict = strictChecks(*tunnel, plan.requested, plan.domain); !strict) {
        // The mismatched tunnel is destroyed before the error is returned, so it does not stay
        // registered.
        c->DestroyTunnel(tunnel->ID);
        c->Disconnect();
        return strict;
      }
    }
    // Later passes ask for the name this one got, so the public URL survives reconnects.
    if (plan.requested.empty() && !tunnel->SubDomain.empty()) {
      // Keeps the first DNS label, e.g. "quiet-fox.<suffix>" becomes "quiet-fox". This happens
      // only when nothing was requested; an explicit request is kept as it is.
      label = tunnel->SubDomain.substr(0, tunnel->SubDomain.find('.'));
    }

    c->MonitorLocalPort(plan.monitorAddress);
    startSelfHeal(*c, *tunnel);
    clearScreen();
    plan.banner(*tunnel);

    const auto event = events.waitServing();
    switch (event.outcome) {
      case DriverEvents::Outcome::Lost:
        c->Disconnect();
        say(fmt::format("\n  Connection lost. Reconnecting in {}...\n",
                        base::FormatDuration(kLostRetryDelay)));
        if (events.retrySleep(kLostRetryDelay)) return Ok();
        // A pass that reached serving resets the back-off, so the next connection failure waits 3
        // s again.
        backoff = kFirstBackoff;
        continue;
      case DriverEvents::Outcome::Expired:
        c->Disconnect();
        // An expiry ends the command with no error and without calling DestroyTunnel.
        say(fmt::format("\n  {}\n", event.message));
        return Ok();
      case DriverEvents::Outcome::Interrupted:
        say("\n  Stopping tunnel...\n");
        // Only a user interrupt explicitly destroys the tunnel before disconnecting.
        c->DestroyTunnel(tunnel->ID);
        c->Disconnect();
        say("  Tunnel closed.\n");
        return Ok();
    }
  }
}

}  // namespace vantro::cli
