// The HTTP proxy of a tunnel client: visitor requests that the edge sends as a request start and
// body chunks are performed against the tunnel's upstream, and the responses stream back on the
// slot the request arrived on. It owns the client's table of requests in flight, and sends
// recorded requests again for the inspector. Included only by the client's own sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/client_timings.hpp"
#include "client/component_links.hpp"
#include "client/http_mode.hpp"
#include "client/http_recorder.hpp"
#include "client/http_replay.hpp"
#include "client/reader_stall.hpp"
#include "protocol/http_start_documents.hpp"

namespace vantro::client {

class ClientMetrics;
class HealthMonitor;

// What the driver sets on the client before connecting; the proxy reads it as requests arrive.
struct HttpProxySettings {
  const std::shared_ptr<ClientMetrics>& metrics;  // none: nothing is counted
  const std::shared_ptr<HTTPRecorder>& recorder;  // none: nothing is recorded
  const std::string& recorderTunnel;              // the tunnel's name in the records
  const std::string& caFile;                      // extra trust anchors for https upstreams
  const std::string& hostRewrite;                 // the Host replays send, when set
};

class HttpProxy {
 public:
  HttpProxy(const Lifeline& life, std::shared_ptr<base::Context> ctx, Timings timings,
            HttpProxySettings settings, StreamCarrier& carrier, const TunnelDirectory& tunnels,
            HealthMonitor& health);

  // A request start, on the slot's read task: registers the request and starts its tasks; never
  // waits. A request it cannot take is answered with an error response.
  void onRequestStart(std::string_view tunnel_id, std::string_view request_id,
                      std::span<const std::uint8_t> head);
  // A body chunk, on the slot's read task: waits a little for room in the request's queue (as
  // far as the slot's reader may still be held up), and ends the upload with an error when
  // there is none.
  boost::asio::awaitable<void> onRequestChunk(std::string_view request_id,
                                              std::span<const std::uint8_t> payload, bool eof,
                                              ReaderStall& stall);
  // A recorded request sent again to the upstream it went to (see ReplayHTTP).
  boost::asio::awaitable<Result<HTTPReplayResult>> replay(httpTunnelRuntime runtime,
                                                          HTTPReplayRequest request,
                                                          std::shared_ptr<base::Context> cancel);
  std::size_t inflight() const { return inflight_.size(); }

 private:
  struct ResponseRelay;
  using Frames = std::vector<std::vector<std::uint8_t>>;

  // The tasks hold the proxy strongly (through the client's lifeline) while they run.
  static boost::asio::awaitable<void> fetchAndStream(std::shared_ptr<HttpProxy> self,
                                                     std::shared_ptr<inflightHTTPRequest> request);
  static boost::asio::awaitable<void> replyError(std::shared_ptr<HttpProxy> self,
                                                 std::string request_id, int status);
  // Frames of one request, in order; together in one write when the slot's writer is idle.
  // False when a frame found no room within the response budget, or there is no slot.
  boost::asio::awaitable<bool> enqueueWithBudget(std::string_view request_id, Frames frames);
  static Result<std::vector<std::uint8_t>> encodeResponseStart(
      std::string_view request_id, int status, std::optional<protocol::HeaderFields> headers,
      bool offline);
  boost::asio::awaitable<bool> sendResponseStart(std::string request_id, int status,
                                                 std::optional<protocol::HeaderFields> headers);
  // `before`: frames that leave ahead of the chunk (a response start held back for it).
  boost::asio::awaitable<bool> sendResponseChunk(std::string request_id,
                                                 std::span<const std::uint8_t> bytes, bool end,
                                                 Frames before = {});
  // A start without headers and the end of the body, in one write.
  boost::asio::awaitable<void> sendErrorResponse(std::string request_id, int status, bool offline);

  const Lifeline& life_;
  const std::shared_ptr<base::Context> ctx_;
  const Timings timings_;
  const HttpProxySettings settings_;
  StreamCarrier& carrier_;
  const TunnelDirectory& tunnels_;
  HealthMonitor& health_;

  // Request IDs come from the edge this client talks to, so clients of one process (several
  // tunnels under `run`) each keep their own table.
  InflightTable inflight_;
};

}  // namespace vantro::client
