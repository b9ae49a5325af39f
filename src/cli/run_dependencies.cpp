/*
 * Adapts the tunnel client, the inspector and static origins to the runner's abstract interfaces
 * by forwarding each call. It also builds the default dependencies: file and token loaders,
 * clients with optional per-tunnel metrics, ctx->WaitFor for retries, and flushed writes to stdout
 * and stderr. Code that receives runDependencies sees only these interfaces, so other
 * implementations can replace them.
 */
#include "cli/run_dependencies.hpp"

#include <cstdio>

#include "client/inspector.hpp"
#include "client/session.hpp"
#include "staticsite/static_origin.hpp"

namespace vantro::cli {
namespace {

class realRunInspector final : public runInspector {
 public:
  explicit realRunInspector(std::shared_ptr<client::Inspector> inspector)
      : inspector_(std::move(inspector)) {}
  Status Close() override { return inspector_->Close(); }
  Result<std::string> Serve(const std::string& address) override {
    return inspector_->Serve(address);
  }
  // Gives SetInspector the underlying inspector to attach to clients.
  const std::shared_ptr<client::Inspector>& wrapped() const { return inspector_; }

 private:
  std::shared_ptr<client::Inspector> inspector_;
};

class realRunClient final : public runClient {
 public:
  explicit realRunClient(std::shared_ptr<client::TunnelClient> c) : client_(std::move(c)) {}
  // A client dropped without Disconnect (an attempt that never got that far) still closes.
  ~realRunClient() override { (void)client_->Disconnect(); }

  Status Connect(std::shared_ptr<base::Context> ctx) override {
    return client_->ConnectContext(std::move(ctx));
  }
  Result<client::ClientTunnel> CreateHTTPTunnel(const client::HTTPCreateOptions& options) override {
    return client_->CreateHTTPTunnelWithOptions(options);
  }
  Status DestroyTunnel(const std::string& tunnel_id) override {
    return client_->DestroyTunnel(tunnel_id);
  }
  Status Disconnect() override { return client_->Disconnect(); }
  // Replaces all four callbacks on every call, including ones left empty.
  void SetCallbacks(runClientCallbacks callbacks) override {
    client_->OnDisconnect = std::move(callbacks.OnDisconnect);
    client_->OnTunnelExpired = std::move(callbacks.OnTunnelExpired);
    client_->OnLocalDown = std::move(callbacks.OnLocalDown);
    client_->OnLocalUp = std::move(callbacks.OnLocalUp);
  }
  void SetInspector(const std::shared_ptr<runInspector>& inspector) override {
    // Only the real inspector records; any other one has nothing to record into.
    if (auto* real = dynamic_cast<realRunInspector*>(inspector.get())) {
      client_->Inspector = real->wrapped();
    }
  }
  void StartMonitorLocalPort(const std::string& address) override {
    client_->MonitorLocalPort(address);
  }
  // Read by preflight after a successful connect.
  std::int64_t TunnelLimit() override { return client_->MaxTunnels(); }

 private:
  std::shared_ptr<client::TunnelClient> client_;
};

class realRunStaticOrigin final : public runStaticOrigin {
 public:
  explicit realRunStaticOrigin(std::shared_ptr<staticsite::staticOrigin> origin)
      : origin_(std::move(origin)) {}
  Status Close() override { return staticsite::Close(origin_); }
  std::string LocalAddr() override { return origin_->Addr; }

 private:
  std::shared_ptr<staticsite::staticOrigin> origin_;
};

// Flushes after every write so output appears at once and lines from different streams keep their
// order; write failures are not reported.
void writeTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// A null metrics set leaves clients without per-tunnel metrics.
runDependencies defaultRunDependencies(std::shared_ptr<client::ClientMetricsSet> metrics) {
  runDependencies deps;
  deps.loadConfig = [](const std::string& path) { return config::LoadRunConfig(path); };
  deps.loadSessionToken = [] { return client::LoadSessionToken(); };
  deps.prepareStatic =
      [](const std::string& root,
         const staticsite::staticOptions& options) -> Result<std::shared_ptr<runStaticOrigin>> {
    auto origin = staticsite::prepareStaticOrigin(root, options);
    if (!origin) return std::unexpected(std::move(origin.error()));
    return std::make_shared<realRunStaticOrigin>(std::move(*origin));
  };
  deps.newClient = [metrics](const std::string& tunnel_name, const config::ClientConfig& config) {
    auto c = client::NewTunnelClient(config);
    // The name labels inspector records and metrics; preflight passes an empty name.
    c->InspectorTunnelName = tunnel_name;
    if (metrics) c->Metrics = metrics->ForTunnel(tunnel_name);
    return std::make_shared<realRunClient>(std::move(c));
  };
  deps.newInspector = [] { return std::make_shared<realRunInspector>(client::NewInspector()); };
  deps.waitRetry = [](const std::shared_ptr<base::Context>& ctx, std::chrono::nanoseconds wait) {
    return ctx->WaitFor(wait);
  };
  deps.output = [](std::string_view text) { writeTo(stdout, text); };
  deps.errorOutput = [](std::string_view text) { writeTo(stderr, text); };
  return deps;
}

}  // namespace vantro::cli
