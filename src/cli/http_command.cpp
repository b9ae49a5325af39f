// The http command: expose a local HTTP service in HTTP-aware mode.
#include <memory>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/logger.hpp"
#include "cli/command_metrics.hpp"
#include "cli/commands.hpp"
#include "cli/foreground.hpp"
#include "cli/help.hpp"
#include "cli/qr_code.hpp"
#include "cli/tunnel_flags.hpp"
#include "cli/ui.hpp"
#include "client/http_options.hpp"
#include "client/inspector.hpp"
#include "client/tunnel_client.hpp"
#include "config/endpoints.hpp"
#include "config/listen_addr.hpp"
#include "config/upstream.hpp"

namespace vantro::cli {
namespace {

// Storage that the http command's flags write into while the command line is parsed.
struct HTTPFlags {
  std::string name;
  std::string subdomain;
  std::string domain;
  bool inspector = false;
  std::string inspector_addr;
  std::string basic_auth;
  std::string host;
  bool strict_subdomain = false;
  bool qr = false;
  std::string metrics_addr;
};

std::string httpLongHelp() {
  return "Expose a local HTTP service through Vantro in HTTP-aware mode.\n"
         "\n"
         "The edge parses each visitor's HTTP request and forwards it to vantro as a\n"
         "structured message; vantro proxies it to your local service with its own HTTP\n"
         "client and streams the response back. This is the right choice for web apps,\n"
         "REST APIs and anything else that speaks HTTP.\n"
         "\n"
         "URL targets must be HTTP or HTTPS origins without a path, query, fragment or\n"
         "embedded credentials. HTTPS certificates are verified.\n"
         "\n"
         "For services that do not speak HTTP (Postgres, Redis, MCP-over-stdio) use\n"
         "'vantro tcp' instead.\n"
         "\n" +
         formatExamples({
             {"vantro http 3000", ""},
             {"vantro http localhost:3000", ""},
             {"vantro http https://localhost:8443", "(proxy to an HTTPS origin)"},
             {"vantro http 3000 --subdomain myapp",
              fmt::format("(pins to myapp.{})", config::PublicDomain())},
             {fmt::format("vantro http 3000 --domain {}", kExampleCustomDomain),
              "(pins to your custom domain)"},
             {"vantro http 3000 --inspector", "(local request inspector on :4040)"},
             {"vantro http 3000 --inspector-addr :5555", "(custom inspector port)"},
             {"vantro http 3000 --basic-auth user:s3cret", "(edge-level HTTP basic auth)"},
             {"vantro http 3000 --host my-internal", "(rewrite Host sent to the local app)"},
         });
}

// Extra lines for the banner; an empty field suppresses its line.
struct BannerExtras {
  std::string authUser;
  std::string host;  // as given, before trimming
  std::string inspectAddr;
  bool qr = false;
};

// The custom domain is shown first. The subdomain is then labelled "Your link", or "Also" when a
// custom domain is present. The whole banner is written in one say call.
void printBanner(const client::ClientTunnel& tunnel, const BannerExtras& extras) {
  std::string out = "\n";
  out += fmt::format("  {}\n\n", green("Your HTTP-mode tunnel is active!"));
  if (!tunnel.CustomDomain.empty()) {
    out += fmt::format("  Custom:    https://{}\n", tunnel.CustomDomain);
  }
  if (!tunnel.SubDomain.empty()) {
    out += fmt::format("  {}: https://{}\n", tunnel.CustomDomain.empty() ? "Your link" : "Also",
                       tunnel.SubDomain);
  }
  out += fmt::format("  Local:     {}  (HTTP)\n", tunnel.LocalAddr);
  if (!extras.authUser.empty()) {
    out += fmt::format("  Auth:      basic / user={}  (edge-enforced)\n", extras.authUser);
  }
  if (!extras.host.empty()) {
    out += fmt::format("  Host:      {}  (sent to local service)\n", extras.host);
  }
  if (!extras.inspectAddr.empty()) {
    out += fmt::format("  Inspect:   http://{}  (local request inspector)\n", extras.inspectAddr);
  }
  for (const auto& warning : tunnel.Warnings) {
    out += fmt::format("\n  {}  {}\n", warnMark(), warning);
  }
  if (extras.qr) out += linkQRCodeBlock(tunnel);
  out += "\n  Press Ctrl+C to stop.\n";
  say(out);
}

}  // namespace

Status runHTTPTunnel(const GlobalOptions& global, const HTTPCommandOptions& options) {
  // A refused upstream ends the command before anything else is looked at.
  auto upstream = config::ParseHTTPUpstream(options.upstream);
  // The upstream is parsed before any other check, so its error is reported first.
  if (!upstream) return std::unexpected(std::move(upstream.error()));
  // An explicit URL asks the edge to send its authority as Host; bare forms ask for nothing.
  const std::string host = !options.host.empty() ? options.host : upstream->hostAuthority;
  // Options refused here would be refused on every attempt; nothing would ever change.
  if (auto ok = client::checkHTTPTunnelOptions(upstream->target, options.basic_auth_user,
                                               options.basic_auth_password, base::TrimSpace(host));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  // The configuration is loaded only after the options check passes. An invalid basic-auth or
  // upstream setting therefore fails even when the user is not logged in.
  auto cfg = loadClientConfig(global);
  if (!cfg) return std::unexpected(cfg.error());
  if (global.verbose) {
    base::Logf("Server: {}", cfg->ServerURL);
    base::Logf("Local:  {} (HTTP mode)", upstream->target);
  }
  // The metrics server is started only when --metrics-addr was given; an empty result means none,
  // and a start failure ends the command.
  auto metrics = CommandMetrics::Start(options.metrics_addr);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  announceUpdate();
  if (*metrics) say(metricsNotice(options.metrics_addr, **metrics));
  // Waits up to kLocalWaitLimit for the dial address; a service that is down only causes a
  // warning.
  if (!waitForLocalPort(upstream->dialAddr, kLocalWaitLimit)) {
    say(fmt::format(
        "\n  Warning: nothing seems to be running on {}\n"
        "  The tunnel will start anyway and serve a 502 page until your service is up.\n\n",
        upstream->target));
  }

  // The banner shows the host as given, while the client receives it trimmed.
  BannerExtras extras{
      .authUser = options.basic_auth_user, .host = host, .inspectAddr = "", .qr = options.qr};
  // One inspector for the whole command, shared by the client of every pass, closed on every
  // way out.
  std::shared_ptr<client::Inspector> inspector;
  // The guard is declared after `inspector`, so it is destroyed first and can still close the
  // inspector on every return path; the result of Close is ignored.
  struct CloseInspector {
    std::shared_ptr<client::Inspector>& inspector;
    ~CloseInspector() {
      if (inspector) (void)inspector->Close();
    }
  } close_inspector{inspector};
  // An empty address means no inspector was asked for. A failed bind disables the inspector with a
  // warning but does not stop the tunnel.
  if (!options.inspector_addr.empty()) {
    auto candidate = client::NewInspector();
    auto bound = candidate->Serve(options.inspector_addr);
    if (!bound) {
      say(fmt::format("\n  {}  Inspector disabled ({})\n\n", warnMark(), bound.error()));
    } else {
      inspector = std::move(candidate);
      extras.inspectAddr = *bound;
      if (!config::IsLoopbackListenAddr(options.inspector_addr)) {
        say(fmt::format(
            "  {}  Inspector bound to non-loopback {}; captured requests (including auth headers) "
            "are readable from the network\n",
            warnMark(), options.inspector_addr));
      }
    }
  }

  ForegroundTunnel plan{
      .requested = requestedLabel(options.subdomain),
      .domain = options.domain,
      .strict = options.strict_subdomain,
      .monitorAddress = upstream->dialAddr,
      .visitorsSeeWhenDown = "a 502 Bad Gateway page",
      .configure =
          [&](client::TunnelClient& c) {
            // The clients of all passes share one inspector and one metrics entry, keyed by the
            // tunnel name.
            c.Inspector = inspector;
            if (*metrics) c.Metrics = (*metrics)->tunnels()->ForTunnel(options.name);
            if (!options.basic_auth_user.empty()) {
              c.SetBasicAuth(options.basic_auth_user, options.basic_auth_password);
            }
            // An empty host means no Host rewrite, so the local service sees the Host header
            // unchanged.
            if (!host.empty()) c.SetHostRewrite(base::TrimSpace(host));
          },
      .create =
          [&](client::TunnelClient& c, const std::string& label) {
            // `label` is the requested label or the name the previous pass received.
            return c.CreateHTTPTunnel(upstream->target, options.name, label, options.domain);
          },
      .banner = [&](const client::ClientTunnel& tunnel) { printBanner(tunnel, extras); },
  };
  return runForegroundLoop(*cfg, plan);
}

Status runHTTPCommand(const GlobalOptions& global, const HTTPCommandOptions& options) {
  return runHTTPTunnel(global, options);
}

Command httpCmd(const GlobalOptions& global, HTTPAction action) {
  // The flag targets point into this object, and the run closure owns a copy of the pointer, so
  // the storage lives as long as the command.
  auto flags = std::make_shared<HTTPFlags>();
  Command cmd;
  cmd.use = "http [URL, port, or host:port]";
  cmd.short_help = "Create an HTTP-aware tunnel";
  cmd.long_help = httpLongHelp();
  // Exactly one positional argument is required, which args.at(0) below relies on.
  cmd.exact_args = 1;
  cmd.flags = {
      nameFlag(&flags->name),
      subdomainFlag(&flags->subdomain, "myapp"),
      domainFlag(&flags->domain),
      inspectorFlag(&flags->inspector),
      inspectorAddrFlag(&flags->inspector_addr),
      basicAuthFlag(&flags->basic_auth),
      {"host", 0, &flags->host,
       "Rewrite the Host header sent upstream (defaults to the host from an explicit URL)"},
      strictSubdomainFlag(&flags->strict_subdomain),
      qrFlag(&flags->qr),
      metricsAddrFlag(&flags->metrics_addr),
  };
  cmd.run = [&global, action = std::move(action), flags](const std::vector<std::string>& args,
                                                         const Console&) -> Status {
    HTTPCommandOptions options;
    // The address is derived from --inspector and --inspector-addr together.
    options.inspector_addr = inspectorAddress(flags->inspector, flags->inspector_addr);
    // A malformed --basic-auth value ends the command before the action runs.
    auto auth = parseBasicAuthFlag(flags->basic_auth);
    if (!auth) return std::unexpected(std::move(auth.error()));
    options.upstream = args.at(0);
    options.name = flags->name;
    options.subdomain = flags->subdomain;
    options.domain = flags->domain;
    options.strict_subdomain = flags->strict_subdomain;
    options.basic_auth_user = std::move(auth->first);
    options.basic_auth_password = std::move(auth->second);
    options.host = flags->host;
    options.qr = flags->qr;
    options.metrics_addr = flags->metrics_addr;
    // `global` is read at run time, after the parser has filled it.
    return action(global, options);
  };
  return cmd;
}

}  // namespace vantro::cli
