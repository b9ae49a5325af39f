// The tcp command: expose a local TCP service.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/logger.hpp"
#include "cli/commands.hpp"
#include "cli/foreground.hpp"
#include "cli/help.hpp"
#include "cli/tunnel_flags.hpp"
#include "cli/ui.hpp"
#include "client/tunnel_client.hpp"
#include "config/endpoints.hpp"

namespace vantro::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 3s;
constexpr auto kLostRetryDelay = 3s;
constexpr auto kLocalWaitLimit = 10s;

void printBanner(const client::ClientTunnel& tunnel, bool vpn) {
  std::string out = "\n";
  out += fmt::format("  {}\n\n",
                     green(vpn ? "Your VPN-only tunnel is active!" : "Your tunnel is active!"));
  if (!tunnel.CustomDomain.empty()) {
    out += fmt::format("  Custom:    https://{}\n", tunnel.CustomDomain);
  }
  if (!tunnel.SubDomain.empty()) {
    out += fmt::format("  {}: https://{}\n", tunnel.CustomDomain.empty() ? "Your link" : "Also",
                       tunnel.SubDomain);
  }
  if (!tunnel.RemoteAddr.empty()) out += fmt::format("  Address:   {}\n", tunnel.RemoteAddr);
  out += fmt::format("  Local:     {}\n", tunnel.LocalAddr);
  if (vpn) out += "\n  Only VPN users can access this tunnel.\n";
  for (const auto& warning : tunnel.Warnings) {
    out += fmt::format("\n  {}  {}\n", warnMark(), warning);
  }
  out += "\n  Press Ctrl+C to stop.\n";
  say(out);
}

void printWarnings(const client::ClientTunnel& tunnel) {
  for (const auto& warning : tunnel.Warnings) fmt::print(stderr, "  {}\n", warning);
}

// The strict checks after creation; an error when the tunnel is not what was asked for (the
// caller then destroys it).
Status strictChecks(const client::ClientTunnel& tunnel, const std::string& requested,
                    const std::string& domain) {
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
  if (!domain.empty() && tunnel.CustomDomain.empty()) {
    fmt::print(stderr, "Error: custom domain '{}' was not bound (--strict-subdomain set).\n",
               domain);
    printWarnings(tunnel);
    std::fflush(stderr);
    return Fail("custom domain not bound");
  }
  return Ok();
}

}  // namespace

Status runTCPTunnel(const GlobalOptions& global, const TCPCommandOptions& options) {
  const std::string local_addr = parseLocalAddr(options.target);
  auto cfg = loadClientConfig(global);
  if (!cfg) return std::unexpected(cfg.error());
  if (global.verbose) {
    base::Logf("Server: {}", cfg->ServerURL);
    base::Logf("Local:  {}", local_addr);
  }
  announceUpdate();
  if (!waitForLocalPort(local_addr, kLocalWaitLimit)) {
    say(fmt::format(
        "\n  Warning: nothing seems to be running on {}\n"
        "  The tunnel will start anyway and serve the branded \"offline\" page\n"
        "  until your local service is reachable.\n\n",
        local_addr));
  }
  std::string requested = base::TrimSpace(options.subdomain);
  std::transform(requested.begin(), requested.end(), requested.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  DriverEvents events;
  std::chrono::nanoseconds backoff = kFirstBackoff;
  std::string label = requested;

  for (;;) {
    events.resetClientEvents();
    auto c = client::NewTunnelClient(*cfg);
    c->OnTunnelExpired = [&events](const std::string&, const std::string& message) {
      events.postExpired(message);
    };
    c->OnDisconnect = [&events] { events.postLost(); };
    c->OnLocalDown = [](const std::string& addr) { printLocalDown(addr); };
    c->OnLocalUp = [](const std::string& addr) { printLocalUp(addr); };

    say("Connecting...\n");
    const auto next_backoff = nextReconnectBackoff(backoff);
    if (auto connected = c->Connect(); !connected) {
      say(fmt::format("\n  Connection failed: {}\n  Retrying in {}...\n\n",
                      connected.error().message(), base::FormatDuration(backoff)));
      c->Disconnect();  // nothing of a failed client may linger
      if (events.retrySleep(backoff)) return Ok();
      backoff = next_backoff;
      continue;
    }

    auto tunnel = c->CreateTunnel(local_addr, "", options.name, label, options.domain,
                                  options.vpn);
    if (!tunnel) {
      c->Disconnect();
      say(fmt::format("\n  Tunnel creation failed: {}\n  Retrying in {}...\n\n",
                      tunnel.error().message(), base::FormatDuration(backoff)));
      if (events.retrySleep(backoff)) return Ok();
      backoff = next_backoff;
      continue;
    }

    if (options.strict_subdomain) {
      if (auto strict = strictChecks(*tunnel, requested, options.domain); !strict) {
        c->DestroyTunnel(tunnel->ID);
        c->Disconnect();
        return strict;
      }
    }
    // Later passes ask for the name this one got, so the public URL survives reconnects.
    if (requested.empty() && !tunnel->SubDomain.empty()) {
      label = tunnel->SubDomain.substr(0, tunnel->SubDomain.find('.'));
    }

    c->MonitorLocalPort(local_addr);
    startSelfHeal(*c, *tunnel);
    clearScreen();
    printBanner(*tunnel, options.vpn);

    const auto event = events.waitServing();
    switch (event.outcome) {
      case DriverEvents::Outcome::Lost:
        c->Disconnect();
        say(fmt::format("\n  Connection lost. Reconnecting in {}...\n",
                        base::FormatDuration(kLostRetryDelay)));
        if (events.retrySleep(kLostRetryDelay)) return Ok();
        backoff = kFirstBackoff;
        continue;
      case DriverEvents::Outcome::Expired:
        c->Disconnect();
        say(fmt::format("\n  {}\n", event.message));
        return Ok();
      case DriverEvents::Outcome::Interrupted:
        say("\n  Stopping tunnel...\n");
        c->DestroyTunnel(tunnel->ID);
        c->Disconnect();
        say("  Tunnel closed.\n");
        return Ok();
    }
  }
}

Status runTCPCommand(const GlobalOptions& global, const TCPCommandOptions& options) {
  return runTCPTunnel(global, options);
}

Command tcpCmd(const GlobalOptions& global, TCPAction action) {
  auto flags = std::make_shared<TCPCommandOptions>();
  Command cmd;
  cmd.use = "tcp [port or host:port]";
  cmd.short_help = "Create a TCP tunnel";
  cmd.long_help = "Expose a local service through Vantro.\n\n" +
                  formatExamples({
                      {"vantro tcp 5000", ""},
                      {"vantro tcp localhost:3000", ""},
                      {"vantro tcp app:3000 --subdomain myapp",
                       fmt::format("(pins to myapp.{})", config::PublicDomain())},
                      {fmt::format("vantro tcp app:3000 --domain {}", kExampleCustomDomain),
                       "(pins to your custom domain)"},
                      {"vantro tcp 3000 --vpn", ""},
                  });
  cmd.exact_args = 1;
  cmd.flags = {
      nameFlag(&flags->name),
      subdomainFlag(&flags->subdomain, "myapp"),
      domainFlag(&flags->domain),
      {"vpn", 0, &flags->vpn, "VPN-only tunnel (only VPN users can access)"},
      strictSubdomainFlag(&flags->strict_subdomain),
  };
  cmd.run = [&global, action = std::move(action), flags](const std::vector<std::string>& args,
                                                         const Console&) {
    TCPCommandOptions options = *flags;
    options.target = args.at(0);
    return action(global, options);
  };
  return cmd;
}

}  // namespace vantro::cli
