/*
 * Serves the text of a collect function at /metrics, on an HTTP server that Serve creates and
 * binds and that Close or the destructor stops. The mutex guards only the server pointer; handle
 * reads nothing of the object but the constant collect function, so it runs on server threads
 * without the lock.
 */
#include "net/metrics_endpoint.hpp"

#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/prometheus_text.hpp"
#include "config/metrics_addr.hpp"
#include "net/http_server.hpp"
#include "net/local_host_guard.hpp"

namespace vantro::net {

MetricsEndpoint::MetricsEndpoint(Collect collect) : collect_(std::move(collect)) {}

MetricsEndpoint::~MetricsEndpoint() {
  Close();
}

Result<std::string> MetricsEndpoint::Serve(std::string_view address, base::LoopGroup* loops) {
  std::lock_guard lock(mu_);
  if (server_) return Fail("metrics endpoint already serving");
  // The handler captures this, so the server must stop before the endpoint is destroyed; the
  // destructor's Close does so.
  const auto handler = [this](const HTTPServerRequest& request) { return handle(request); };
  auto server = loops ? std::make_unique<HTTPServer>(handler, HTTPServerTimings{}, *loops)
                      : std::make_unique<HTTPServer>(handler);
  auto bound = server->Listen(config::MetricsListenAddress(address));
  if (!bound) return Wrap(fmt::format("metrics listen {}", address), bound.error());
  // Stored only after a successful bind, so a failed Serve can be tried again.
  server_ = std::move(server);
  server_->Serve([](const Error& error) { base::Logf("[METRICS] serve ended: {}", error); });
  return bound;
}

void MetricsEndpoint::Close() {
  std::unique_ptr<HTTPServer> stopping;
  {
    std::lock_guard lock(mu_);
    stopping = std::move(server_);
  }
  // Closed outside the lock, so the wait for connection tasks does not hold mu_; a repeated Close
  // finds nothing to stop.
  if (stopping) stopping->Close();
}

HTTPServerResponse MetricsEndpoint::handle(const HTTPServerRequest& request) const {
  if (!LocalHostAllowed(request.host)) return PlainTextResponse(403, "metrics: host not allowed");
  const std::string_view target = request.target;
  // The query is ignored: "/metrics?x=1" matches, "/metrics/" does not.
  if (target.substr(0, target.find('?')) != "/metrics") return NotFoundResponse();
  if (request.method != "GET" && request.method != "HEAD") {
    HTTPServerResponse reply = PlainTextResponse(405, "method not allowed");
    reply.headers.emplace_back("Allow", "GET, HEAD");
    return reply;
  }
  return {.status = 200,
          .headers = {{"Content-Type", std::string(base::kPrometheusContentType)},
                      {"Cache-Control", "no-store"}},
          .body = collect_(),
          .file = std::nullopt};
}

}  // namespace vantro::net
