// The run command: several HTTP tunnels from one run configuration file.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/file_watch.hpp"
#include "cli/command_metrics.hpp"
#include "cli/commands.hpp"
#include "cli/run_coordinator.hpp"
#include "cli/run_settings.hpp"
#include "cli/signal_watch.hpp"
#include "cli/tunnel_flags.hpp"
#include "config/metrics_addr.hpp"
#include "config/run_config.hpp"

namespace vantro::cli {
namespace {

// How long the file must stay quiet after a change before it is read again: an editor's save
// is often a write followed by a rename.
constexpr std::chrono::milliseconds kReloadQuiet{300};

}  // namespace

Status runRunCommand(const GlobalOptions& global, const RunCommandOptions& options) {
  auto deps = defaultRunDependencies();
  auto cfg = deps.loadConfig(options.config_path);
  if (!cfg) return std::unexpected(cfg.error());  // the reader's messages, as they are
  if (auto resolved = resolveRunSettings(global, *cfg); !resolved) return resolved;
  // The flag wins over the file. Read once: the endpoint lives as long as the command. Like the
  // other commands' flag it may name port 0; listening is what checks it.
  const std::string metrics_addr =
      !options.metrics_addr.empty() ? options.metrics_addr : cfg->MetricsAddr;
  if (!options.metrics_addr.empty() && !config::IsLoopbackMetricsAddr(metrics_addr)) {
    deps.errorOutput(fmt::format("Warning: --metrics-addr {} is not loopback; {}\n", metrics_addr,
                                 config::kMetricsExposure));
  }
  if (options.check) {
    std::int64_t slots = 0;
    for (const auto& tunnel : cfg->Tunnels) slots += tunnel.PoolSize;
    const std::string line = fmt::format(
        "Configuration valid: {} {} (server {}, {} total WebSocket slots)\n", cfg->Tunnels.size(),
        cfg->Tunnels.size() == 1 ? "tunnel" : "tunnels", cfg->Server, slots);
    deps.output(line);
    return Ok();
  }
  auto metrics = CommandMetrics::Start(metrics_addr);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  if (*metrics) {
    deps = defaultRunDependencies((*metrics)->tunnels());
    deps.output(fmt::format("Metrics: http://{}/metrics\n", (*metrics)->bound()));
  }
  auto ctx = base::Context::WithCancel(nullptr);
  runCoordinator coordinator(std::move(*cfg), deps);
  coordinator.reloadConfig = [&global, &options, load = deps.loadConfig]() {
    auto next = load(options.config_path);
    if (!next) return next;
    if (auto resolved = resolveRunSettings(global, *next); !resolved) {
      return Result<config::RunConfig>(std::unexpected(std::move(resolved.error())));
    }
    return next;
  };
  // Ctrl+C and SIGTERM end the run in order; SIGHUP and saving the file reload it.
  SignalWatch signals({SIGINT, SIGTERM, SIGHUP}, [&](int sig) {
    if (sig == SIGHUP) {
      coordinator.RequestReload();
    } else {
      ctx->Cancel();
    }
  });
  auto watch = base::FileWatch::Start(options.config_path, kReloadQuiet,
                                      [&coordinator] { coordinator.RequestReload(); });
  if (!watch) {
    deps.errorOutput(
        fmt::format("Warning: {}; reload with SIGHUP instead\n", watch.error().message()));
  }
  return coordinator.run(ctx);
}

Command runCmd(const GlobalOptions& global, RunAction action) {
  auto flags = std::make_shared<RunCommandOptions>();
  Command cmd;
  cmd.use = "run <config.yaml>";
  cmd.short_help = "Run multiple tunnels from one configuration";
  cmd.long_help =
      "Run multiple tunnels from one configuration.\n"
      "\n"
      "Each tunnel keeps its own WebSocket pool and reconnects on its own; a failure of\n"
      "one tunnel never stops the others.\n"
      "\n"
      "Live reload: save the file (or send SIGHUP) and it is read again. Tunnels whose\n"
      "settings did not change keep running untouched; changed tunnels restart, removed\n"
      "ones stop and new ones start. A changed server or inspector_addr restarts every\n"
      "tunnel. A file that does not validate is reported and the running tunnels keep\n"
      "their settings.";
  cmd.exact_args = 1;
  cmd.flags = {
      {"check", 0, &flags->check,
       "Validate the configuration without starting listeners or tunnels"},
      metricsAddrFlag(&flags->metrics_addr),
  };
  cmd.run = [&global, action = std::move(action), flags](const std::vector<std::string>& args,
                                                         const Console&) {
    RunCommandOptions options = *flags;
    options.config_path = args.at(0);
    return action(global, options);
  };
  return cmd;
}

}  // namespace vantro::cli
