// Everything the run command's coordinator and workers do outside themselves: load the file and
// the session token, start static origins, make tunnel clients and the inspector, wait between
// attempts and write lines. The program uses defaultRunDependencies(); tests put substitutes in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/client_metrics.hpp"
#include "client/http_options.hpp"
#include "client/tunnel_client.hpp"
#include "config/client_config.hpp"
#include "config/run_config.hpp"
#include "staticsite/static_handler.hpp"

namespace vantro::cli {

struct runClientCallbacks {
  std::function<void()> OnDisconnect;
  std::function<void(const std::string& tunnel_id, const std::string& message)> OnTunnelExpired;
  std::function<void(const std::string& address)> OnLocalDown;
  std::function<void(const std::string& address)> OnLocalUp;
};

class runInspector {
 public:
  virtual ~runInspector() = default;
  virtual Status Close() = 0;
  // The address bound.
  virtual Result<std::string> Serve(const std::string& address) = 0;
};

// What a worker needs of a tunnel client. The blocking calls run on the worker's own thread.
class runClient {
 public:
  virtual ~runClient() = default;
  virtual Status Connect(std::shared_ptr<base::Context> ctx) = 0;
  virtual Result<client::ClientTunnel> CreateHTTPTunnel(
      const client::HTTPCreateOptions& options) = 0;
  virtual Status DestroyTunnel(const std::string& tunnel_id) = 0;
  virtual Status Disconnect() = 0;
  virtual void SetCallbacks(runClientCallbacks callbacks) = 0;
  virtual void SetInspector(const std::shared_ptr<runInspector>& inspector) = 0;
  // Returns at once; the watch runs in a task of the client's.
  virtual void StartMonitorLocalPort(const std::string& address) = 0;
  // The account's tunnel limit learnt at authentication; 0 when none was reported.
  virtual std::int64_t TunnelLimit() = 0;
};

class runStaticOrigin {
 public:
  virtual ~runStaticOrigin() = default;
  virtual Status Close() = 0;
  virtual std::string LocalAddr() = 0;
};

struct runDependencies {
  std::function<Result<config::RunConfig>(const std::string& path)> loadConfig;
  std::function<Result<std::string>()> loadSessionToken;
  std::function<Result<std::shared_ptr<runStaticOrigin>>(const std::string& root,
                                                         const staticsite::staticOptions& options)>
      prepareStatic;
  // Never null.
  std::function<std::shared_ptr<runClient>(const std::string& tunnel_name,
                                           const config::ClientConfig& config)>
      newClient;
  std::function<std::shared_ptr<runInspector>()> newInspector;
  // Waits for the duration or the context's cancellation; true when cancelled first.
  std::function<bool(const std::shared_ptr<base::Context>& ctx, std::chrono::nanoseconds wait)>
      waitRetry;
  // Text writers; each call writes its text whole.
  std::function<void(std::string_view text)> output;
  std::function<void(std::string_view text)> errorOutput;
};

// The real ones: the run file reader, the token store, static origins on loopback, TunnelClient,
// the request inspector, a context wait, standard output and standard error. With `metrics`,
// every client counts into its tunnel's counters there.
runDependencies defaultRunDependencies(std::shared_ptr<client::ClientMetricsSet> metrics = nullptr);

}  // namespace vantro::cli
