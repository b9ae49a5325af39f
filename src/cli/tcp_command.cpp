// The tcp command: expose a local TCP service.
#include <memory>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "cli/command_metrics.hpp"
#include "cli/commands.hpp"
#include "cli/foreground.hpp"
#include "cli/help.hpp"
#include "cli/qr_code.hpp"
#include "cli/tunnel_flags.hpp"
#include "cli/ui.hpp"
#include "client/tunnel_client.hpp"
#include "config/endpoints.hpp"

namespace vantro::cli {

namespace {

void printBanner(const client::ClientTunnel& tunnel, bool vpn, bool qr) {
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
  // The QR block is appended only when qr is set.
  if (qr) out += linkQRCodeBlock(tunnel);
  out += "\n  Press Ctrl+C to stop.\n";
  say(out);
}

}  // namespace

// Runs a TCP tunnel in the foreground. Configuration and metrics errors stop it before any tunnel
// exists, while a local port that does not answer only prints a warning.
Status runTCPTunnel(const GlobalOptions& global, const TCPCommandOptions& options) {
  const std::string local_addr = parseLocalAddr(options.target);
  auto cfg = loadClientConfig(global);
  if (!cfg) return std::unexpected(cfg.error());
  if (global.verbose) {
    base::Logf("Server: {}", cfg->ServerURL);
    base::Logf("Local:  {}", local_addr);
  }
  // Started before the tunnel. When the result holds no server, the notice is not printed and
  // clients get no counters.
  auto metrics = CommandMetrics::Start(options.metrics_addr);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  announceUpdate();
  if (*metrics) say(metricsNotice(options.metrics_addr, **metrics));
  // Waits at most kLocalWaitLimit. When nothing answers in time, the warning is printed and the
  // tunnel still starts.
  if (!waitForLocalPort(local_addr, kLocalWaitLimit)) {
    say(
        fmt::format("\n  Warning: nothing seems to be running on {}\n"
                    "  The tunnel will start anyway and serve the branded \"offline\" page\n"
                    "  until your local service is reachable.\n\n",
                    local_addr));
  }
  const std::string requested = requestedLabel(options.subdomain);
  ForegroundTunnel plan{
      .requested = requested,
      .domain = options.domain,
      .strict = options.strict_subdomain,
      .monitorAddress = local_addr,
      .visitorsSeeWhenDown = "a \"tunnel offline\" page",
      .configure = *metrics ? std::function<void(client::TunnelClient&)>(
                                  [tunnel = (*metrics)->tunnels()->ForTunnel(options.name)](
                                      client::TunnelClient& c) { c.Metrics = tunnel; })
                            : nullptr,
      .create =
          [&](client::TunnelClient& c, const std::string& label) {
            // Captures local_addr and options by reference. That holds only because
            // runForegroundLoop returns before this function does.
            return c.CreateTunnel(local_addr, "", options.name, label, options.domain, options.vpn);
          },
      .banner =
          [&](const client::ClientTunnel& tunnel) { printBanner(tunnel, options.vpn, options.qr); },
  };
  return runForegroundLoop(*cfg, plan);
}

Status runTCPCommand(const GlobalOptions& global, const TCPCommandOptions& options) {
  return runTCPTunnel(global, options);
}

// Builds the tcp command. Flag values land in a shared TCPCommandOptions that the run lambda keeps
// alive.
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
      qrFlag(&flags->qr),
      metricsAddrFlag(&flags->metrics_addr),
  };
  // Captures global by reference, so the GlobalOptions passed in must outlive the command.
  cmd.run = [&global, action = std::move(action), flags](const std::vector<std::string>& args,
                                                         const Console&) {
    // Copies the flags, so the target set here is never written into the shared flag record.
    TCPCommandOptions options = *flags;
    options.target = args.at(0);
    return action(global, options);
  };
  return cmd;
}

}  // namespace vantro::cli
