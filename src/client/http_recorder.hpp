// Where the HTTP proxy records what passed through it: the request inspector implements this.
// Kept abstract so that the proxy does not depend on the inspector's web server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "protocol/http_start_documents.hpp"

namespace vantro::client {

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
};

}  // namespace vantro::client
