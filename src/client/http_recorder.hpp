// Where the HTTP proxy records what passed through it: the request inspector implements this.
// Kept abstract so that the proxy does not depend on the inspector's web server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "client/http_options.hpp"
#include "protocol/http_start_documents.hpp"

namespace vantro::client {

class HttpProxy;

// One WebSocket message seen on an upgraded connection, as the inspector shows it.
struct WebSocketMessage {
  bool fromVisitor = false;  // else from the upstream
  std::chrono::system_clock::time_point at;
  int opcode = 0;
  std::uint64_t size = 0;  // payload bytes over all of the message's frames
  std::string preview;     // the payload's first bytes, unmasked
  bool previewCut = false;
  bool compressed = false;  // sent with a compression extension: the preview is not plain
};

// Where a recorded request can be sent again: the proxy of the client that received it and its
// tunnel's upstream as it was then (a reconnect may give the tunnel a new ID, not a new upstream).
struct HTTPReplaySource {
  std::weak_ptr<HttpProxy> proxy;
  httpTunnelRuntime runtime;
};

class HTTPRecorder {
 public:
  virtual ~HTTPRecorder() = default;
  // A request has started; the entry's id (positive), or 0 when nothing was recorded.
  virtual std::int64_t recordStartForTunnel(const std::string& tunnel, const std::string& method,
                                            const std::string& path, const std::string& remote_ip,
                                            const protocol::HeaderFields& headers,
                                            const std::string& body, bool body_cut) = 0;
  virtual void patchRequestBody(std::int64_t id, const std::string& body, bool cut) = 0;
  virtual void recordFinish(std::int64_t id, int status, const protocol::HeaderFields& headers,
                            const std::string& body, bool body_cut, const std::string& error_text,
                            std::chrono::system_clock::time_point started_at) = 0;
  // A message of an upgraded connection's entry.
  virtual void recordWebSocketMessage(std::int64_t /*id*/, WebSocketMessage /*message*/) {}
  // Lets the entry be replayed; recorders that do not replay ignore it.
  virtual void setReplaySource(std::int64_t /*id*/,
                               std::shared_ptr<const HTTPReplaySource> /*source*/) {}
};

}  // namespace vantro::client
