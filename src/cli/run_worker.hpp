// One tunnel of the run command: its own client and slot pool, connected, created, watched and
// torn down again, attempt after attempt with a growing pause, until the run is cancelled. A
// failure of one tunnel never touches its siblings.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cli/run_dependencies.hpp"
#include "config/client_config.hpp"
#include "config/run_config.hpp"
#include "protocol/messages.hpp"

namespace vantro::cli {

// The pauses between attempts (and of the coordinator's preflight).
struct RunTimings {
  std::chrono::nanoseconds FirstRetryDelay = std::chrono::seconds(3);
  std::chrono::nanoseconds MaxRetryDelay = std::chrono::seconds(30);
  // After an attempt that was active: the pause, and the sequence starts over from twice it.
  std::chrono::nanoseconds ActiveRetryDelay = std::chrono::seconds(3);
};

// Twice the delay, at most the maximum.
std::chrono::nanoseconds nextRunRetryDelay(const RunTimings& timings,
                                           std::chrono::nanoseconds delay);

// Whole lines from every worker through one writer, never mixed.
class runLineWriter {
 public:
  explicit runLineWriter(std::function<void(std::string_view)> output)
      : output_(std::move(output)) {}

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    std::string line = fmt::format(format, std::forward<Args>(args)...);
    line += '\n';
    std::lock_guard lock(mu_);
    output_(line);
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> output_;
};

class runStaticOrigin;

// A tunnel ready to run: its settings and what preparation derived from them.
struct preparedRunTunnel {
  config::RunTunnelConfig config;
  std::string upstream;     // passed to the edge
  std::string monitorAddr;  // host:port the local-service watch probes
  std::optional<protocol::HTTPPolicy> policy;
  std::shared_ptr<runStaticOrigin> origin;  // the tunnel's static origin, when it has one
};

class runWorker {
 public:
  runWorker(preparedRunTunnel runtime, config::ClientConfig client_config,
            const runDependencies& deps, std::shared_ptr<runInspector> inspector,
            std::shared_ptr<runLineWriter> output, RunTimings timings = {});

  // Returns only when `ctx` is cancelled.
  void run(const std::shared_ptr<base::Context>& ctx);

  struct AttemptResult {
    bool active = false;  // the tunnel reached the active state in this attempt
    Status err;           // no error only when cancelled
  };
  // One connect, create and wait cycle, cleaned up on every way out.
  AttemptResult runAttempt(const std::shared_ptr<base::Context>& ctx);

 private:
  const std::string& name() const { return runtime_.config.Name; }

  preparedRunTunnel runtime_;
  config::ClientConfig client_config_;
  const runDependencies& deps_;
  std::shared_ptr<runInspector> inspector_;
  std::shared_ptr<runLineWriter> output_;
  RunTimings timings_;
};

}  // namespace vantro::cli
