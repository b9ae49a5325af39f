// The run command's coordinator: turns a loaded run file into running tunnels. It prepares what
// needs no network (token, static origins, upstreams, edge policies), learns the account's tunnel
// limit with one preflight connection, serves the shared inspector, runs one worker per tunnel
// and closes everything in order when the run is cancelled. While running it can take a new
// version of the file: tunnels whose settings did not change keep running untouched.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cli/run_dependencies.hpp"
#include "cli/run_worker.hpp"
#include "client/tunnel_client.hpp"
#include "config/client_config.hpp"
#include "config/run_config.hpp"

namespace vantro::cli {

struct preparedRun {
  config::ClientConfig clientConfig;  // shared settings; each worker copies it with its pool size
  std::vector<preparedRunTunnel> tunnels;                 // in file order
  std::vector<std::shared_ptr<runStaticOrigin>> origins;  // in creation order

  // Closes the origins from the last created to the first, a warning line for each failure;
  // a second call does nothing.
  void closeOrigins(const std::function<void(std::string_view)>& writer);
};

// The edge policy of a tunnel; none when it asks for nothing.
Result<std::optional<protocol::HTTPPolicy>> runHTTPPolicy(const config::RunTunnelConfig& tunnel);

// With strict_subdomain: the tunnel got the subdomain or custom domain it asked for.
Status validateStrictRunAssignment(const client::ClientTunnel& tunnel,
                                   const config::RunTunnelConfig& config);

class runCoordinator {
 public:
  runCoordinator(config::RunConfig config, runDependencies deps, RunTimings timings = {});

  // Where a new version of the file comes from (read, validated and resolved like the first);
  // without it the run never reloads.
  std::function<Result<config::RunConfig>()> reloadConfig;
  // Asks the running coordinator to reload; safe from any thread and from signal watches.
  void RequestReload();

  // Until `ctx` is cancelled (no error) or a stage before the workers fails.
  Status run(const std::shared_ptr<base::Context>& ctx);

  Result<preparedRun> prepareRun();
  // Loops until connected (no error), the limit check fails, or `ctx` is cancelled (no error).
  Status preflight(const std::shared_ptr<base::Context>& ctx, const preparedRun& prepared);

  enum class WorkersEnd { Cancelled, Restart };
  // Runs one worker per tunnel until `ctx` is cancelled or a reload needs a fresh start (a new
  // server or inspector address); applies every other reload on the way.
  WorkersEnd runWorkers(const std::shared_ptr<base::Context>& ctx, preparedRun& prepared,
                        const std::shared_ptr<runInspector>& inspector);

 private:
  struct workerHandle;
  // One tunnel prepared on its own: origin, upstream, host and policy.
  Result<preparedRunTunnel> prepareTunnel(const config::RunTunnelConfig& tunnel);
  std::shared_ptr<workerHandle> startWorker(const std::shared_ptr<base::Context>& ctx,
                                            const preparedRun& prepared, preparedRunTunnel tunnel,
                                            const std::shared_ptr<runInspector>& inspector,
                                            const std::shared_ptr<runLineWriter>& lines);
  // Waits for a reload request or cancellation; true for a reload.
  bool waitReloadOrCancel(const std::shared_ptr<base::Context>& ctx);

  config::RunConfig config_;
  runDependencies deps_;
  RunTimings timings_;
  std::int64_t tunnel_limit_ = 0;  // from the last preflight

  std::mutex reload_mu_;
  std::condition_variable reload_cv_;
  bool reload_requested_ = false;  // guarded by reload_mu_
  bool cancelled_ = false;         // guarded by reload_mu_
};

}  // namespace vantro::cli
