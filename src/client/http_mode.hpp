// Visitor HTTP requests proxied to the upstream: the per-request state that the slot reader, the
// body pump and the fetch task share, and a client's table of requests in flight.
// Included only by the client's own sources and tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_pipe.hpp"
#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/string_hash.hpp"
#include "client/client_timings.hpp"
#include "client/http_options.hpp"
#include "net/upstream_http.hpp"
#include "protocol/http_start_documents.hpp"

namespace vantro::client {

// Request-body chunks that may wait for the upstream.
inline constexpr std::size_t kRequestBodyQueueCapacity = 64;
// Bytes of each body kept for the request inspector.
inline constexpr std::size_t kBodyCaptureLimit = 64 * 1024;

struct httpBodyChunk {
  std::vector<std::uint8_t> data;
  bool eof = false;
};

struct httpRequestRuntime {
  std::string upstream;      // the tunnel's upstream
  std::string upstreamURL;   // the full URL requested
  std::string healthKey;     // the upstream's dial address
  websocketUpstream target;  // how to reach it
};

struct inflightHTTPRequest {
  // The loop of the slot that carries the request (one thread: no strand needed).
  using Executor = boost::asio::any_io_executor;

  // The body's pipe and queue exist only when the request has a body: most requests have none
  // and cost no more than this record and their fetch task.
  inflightHTTPRequest(Executor executor, std::string tunnel_id, std::string request_id,
                      bool has_body);

  const Executor executor;  // the body pump and the fetch task run here
  const std::string tunnelID;
  const std::string requestID;
  httpRequestRuntime httpState;
  const bool hasBody;
  // Body bytes flow through it into the upstream request; its reading end is that body. Null
  // without a body.
  const std::shared_ptr<base::AsyncPipe> pipe;
  // Null without a body. Closed once the proxying has ended, which stops the pump and producers
  // waiting for room.
  const std::unique_ptr<base::BoundedChannel<httpBodyChunk>> bodyCh;

  std::int64_t insID = 0;
  std::chrono::system_clock::time_point startedAt;
  std::string method;
  std::string path;
  protocol::HeaderFields reqHdrs;
  std::string remoteIP;

  void appendReqBody(std::span<const std::uint8_t> bytes);
  void appendRespBody(std::span<const std::uint8_t> bytes);
  // Queues a chunk for the upstream, waiting at most `wait` for room; false when the request is
  // over or there was no room in time.
  boost::asio::awaitable<bool> enqueueBody(std::vector<std::uint8_t> bytes, bool end,
                                           std::chrono::nanoseconds wait);
  // Moves queued chunks into the pipe until the last one, the end of the request, or a pipe
  // that no longer takes them; then closes the pipe's writing end.
  boost::asio::awaitable<void> bodyPump();
  // Once-only, whoever comes first: ends the body normally, or with `error`.
  void closeWriterErr(std::optional<Error> error);
  // Ends the request's own tasks; once-only.
  void finish();
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  struct Captured {
    std::string reqBody, respBody;
    bool reqBodyCut = false, respBodyCut = false;
  };
  Captured captured() const;

 private:
  static void appendCapture(std::string& body, bool& cut, std::span<const std::uint8_t> bytes);

  std::atomic<bool> finished_{false};
  mutable std::mutex bodyMu;  // guards the capture
  std::string reqBody;
  bool reqBodyCut = false;
  std::string respBody;
  bool respBodyCut = false;
};

// A client's requests in flight, by the edge's request ID.
class InflightTable {
 public:
  // Stores the request, replacing any with the same ID.
  void store(const std::shared_ptr<inflightHTTPRequest>& request);
  std::shared_ptr<inflightHTTPRequest> find(std::string_view request_id) const;
  // Removes the entry, unless another request has taken the ID since.
  void remove(const std::shared_ptr<inflightHTTPRequest>& request);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  base::StringMap<std::shared_ptr<inflightHTTPRequest>> entries_;
};

// Why a request cannot be sent upstream as it is (a method that is no token, control bytes in
// the path), or none.
std::optional<Error> invalidUpstreamRequest(std::string_view method, std::string_view path,
                                            std::string_view url);
// The upstream request for a visitor's request: the edge's Host, the visitor's headers without
// their framing (the body is framed anew).
net::UpstreamRequest upstreamRequestFor(const websocketUpstream& target, std::string url,
                                        std::string method, std::string path,
                                        const protocol::HeaderFields& headers,
                                        std::shared_ptr<base::AsyncPipe> body, std::string ca_file);
net::UpstreamTimeouts upstreamTimeoutsOf(const Timings& timings);

}  // namespace vantro::client
