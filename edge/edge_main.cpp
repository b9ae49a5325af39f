// vantro-edge: the development edge as a program. Turns flags into EdgeOptions, serves until
// SIGINT or SIGTERM, then stops cleanly.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/logger.hpp"
#include "config/metrics_addr.hpp"
#include "edge/edge_config.hpp"
#include "edge/edge_server.hpp"

namespace {

using vantro::edge::EdgeOptions;
using vantro::edge::EdgeServer;
using vantro::edge::TokenGrant;

constexpr int kExitConfig = 1;
constexpr int kExitUsage = 2;

int UsageError(const std::string& message) {
  fmt::print(stderr, "Error: {}\nRun 'vantro-edge --help' for usage.\n", message);
  return kExitUsage;
}

int ConfigError(const std::string& message) {
  fmt::print(stderr, "Error: {}\n", message);
  return kExitConfig;
}

// Every visitor of a TCP tunnel holds a descriptor, and the usual soft limit of 1024 would cap
// the edge far below what one client can carry. Best effort: the hard limit is what it is.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    vantro::base::Logf("[EDGE] cannot raise the open-file limit: {}", std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  // Data frames are allocated and freed by the thousand per second, with megabytes in flight at
  // a time. By default glibc hands freed pages back to the kernel after each burst and faults
  // them in again on the next one (with TLB shootdowns across threads); keeping them more than
  // doubles the throughput of a tunnel.
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  CLI::App app{"Development edge for vantro: accepts tunnel clients on one listener.",
               "vantro-edge"};
  EdgeOptions options;
  options.Listen = "127.0.0.1:8080";
  std::vector<std::string> tokens;
  std::string token_file;
  app.add_option("--listen", options.Listen,
                 "Address to listen on, host:port (port 0: any free one)")
      ->capture_default_str();
  app.add_option("--domain", options.Domain, "Domain under which tunnels get their names")
      ->capture_default_str();
  app.add_option("--token", tokens, "Session token to accept, with no limits (repeatable)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  std::int64_t max_tunnels = 0;
  app.add_option("--max-tunnels", max_tunnels,
                 "Tunnel limit of each --token account, reported at sign-in (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--token-file", token_file,
                 "YAML list of grants: token, max_tunnels, vpn_access, tunnel_duration");
  app.add_option("--custom-domain", options.CustomDomains,
                 "Custom domain that tunnels may bind (repeatable)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  app.add_option("--tls-cert", options.TLSCertFile, "PEM certificate chain: serve wss and https");
  app.add_option("--tls-key", options.TLSKeyFile, "PEM private key for --tls-cert");
  app.add_option("--data-dir", options.Accounts.DataDir,
                 "Directory for the account store (default: accounts live in memory only)");
  app.add_option("--site-version", options.SiteVersion,
                 "Release version to answer at GET /version (default: no such page)");
  app.add_option("--metrics-addr", options.MetricsAddr,
                 "Serve Prometheus metrics at /metrics on host:port (empty host: 127.0.0.1)");
  app.add_option("--releases", options.ReleasesDir,
                 "Directory of releases, one folder per version, served at "
                 "GET /releases/<file>?v=<version> (default: no such pages)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    return UsageError(e.what());
  }

  if (options.TLSCertFile.empty() != options.TLSKeyFile.empty()) {
    return UsageError("--tls-cert and --tls-key go together");
  }
  std::set<std::string> seen;
  if (!token_file.empty()) {
    auto grants = vantro::edge::LoadTokenFile(token_file);
    if (!grants) return ConfigError(grants.error().message());
    for (auto& g : *grants) {
      seen.insert(g.Token);
      options.Tokens.push_back(std::move(g));
    }
  }
  for (const auto& token : tokens) {
    if (token.empty()) return UsageError("--token must not be empty");
    // A token also in the token file keeps the file's grant.
    if (seen.insert(token).second) {
      options.Tokens.push_back(TokenGrant{.Token = token, .MaxTunnels = max_tunnels});
    }
  }
  // With a data directory the accounts of earlier runs can still sign in.
  if (options.Tokens.empty() && options.Accounts.DataDir.empty()) {
    return UsageError("no session tokens: give --token, --token-file or --data-dir");
  }

  // Block the stop signals before the server's threads start, so that they inherit the mask and
  // only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (!options.MetricsAddr.empty() && !vantro::config::IsLoopbackMetricsAddr(options.MetricsAddr)) {
    fmt::print(stderr, "Warning: --metrics-addr {} is not loopback; {}\n", options.MetricsAddr,
               vantro::config::kMetricsExposure);
  }
  const bool tls = !options.TLSCertFile.empty();
  auto server = EdgeServer::Start(std::move(options));
  if (!server) return ConfigError(server.error().message());
  fmt::print("vantro-edge listening on {} (domain {}{})\n", (*server)->ListenAddress(),
             (*server)->Domain(), tls ? ", TLS" : "");
  if (const std::string metrics = (*server)->MetricsAddress(); !metrics.empty()) {
    fmt::print("vantro-edge metrics at http://{}/metrics\n", metrics);
  }
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  vantro::base::Logf("[EDGE] {} received, stopping", sig == SIGINT ? "interrupt" : "terminate");
  (*server)->Stop();
  return 0;
}
