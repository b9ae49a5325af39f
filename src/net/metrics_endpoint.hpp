// The local /metrics endpoint of the client and the edge: the Prometheus text of a collect
// function, behind the same Host guard as the request inspector.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantro::base {
class LoopGroup;
}

namespace vantro::net {

class HTTPServer;
struct HTTPServerRequest;
struct HTTPServerResponse;

class MetricsEndpoint {
 public:
  using Collect = std::function<std::string()>;

  explicit MetricsEndpoint(Collect collect);
  ~MetricsEndpoint();  // Close()
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens at config::MetricsListenAddress(address) and serves; returns the bound "host:port". On
  // the process I/O runtime, or on `loops` when given (they outlive the endpoint). Errors read
  // "metrics listen <address>: <cause>". Once only.
  Result<std::string> Serve(std::string_view address, base::LoopGroup* loops = nullptr);
  void Close();

  // GET /metrics, for local hosts only.
  HTTPServerResponse handle(const HTTPServerRequest& request) const;

 private:
  const Collect collect_;
  std::mutex mu_;  // guards server_
  std::unique_ptr<HTTPServer> server_;
};

}  // namespace vantro::net
