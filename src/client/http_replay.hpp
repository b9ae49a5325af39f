// Sending a recorded request again, straight to the local upstream of the tunnel that received
// it: the inspector's replay. The edge is not involved.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/http_recorder.hpp"
#include "protocol/http_start_documents.hpp"

namespace vantro::client {

struct HTTPReplayRequest {
  std::string method;
  std::string path;  // path and query
  protocol::HeaderFields headers;
  std::string body;
};

// What the upstream answered, captured as the proxy captures a visitor's response.
struct HTTPReplayResult {
  int status = 0;
  protocol::HeaderFields headers;
  std::string body;  // at most the capture limit
  bool bodyCut = false;
  std::string error;  // why the request failed or its body was cut short
};

// Sends the request through the same upstream client and header rules as a visitor's, with the
// tunnel's Host rewrite. Upstream failures are part of the result (502, as a visitor would get);
// the error is only for a client that has ended, when nothing was sent. Cancelling `cancel` (or
// the client's end) gives the request up.
boost::asio::awaitable<Result<HTTPReplayResult>> ReplayHTTP(const HTTPReplaySource& source,
                                                            HTTPReplayRequest request,
                                                            std::shared_ptr<base::Context> cancel);

}  // namespace vantro::client
