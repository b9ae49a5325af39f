// Visitor HTTP requests in HTTP-aware mode. The edge sends a request start (method, path,
// headers) and body chunks; the proxy performs the request against the tunnel's upstream and
// streams the response back as a response start and body chunks on the same slot. Request
// bodies pass through a bounded queue and a pipe, so a slow upstream slows the edge instead of
// filling memory; response frames wait at most a fixed budget for room in the slot's queue.
#include "client/http_proxy.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/io_runtime.hpp"
#include "base/logger.hpp"
#include "base/spawn.hpp"
#include "client/client_metrics.hpp"
#include "client/health_monitor.hpp"
#include "client/slot.hpp"
#include "net/upstream_http.hpp"
#include "protocol/binary_frames.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;

UpstreamFailure upstreamFailureOf(const Error& err) {
  if (err.Is(ErrorKind::Refused)) return UpstreamFailure::Refused;
  if (err.Is(ErrorKind::NoHost)) return UpstreamFailure::NoHost;
  if (err.Is(ErrorKind::Timeout)) return UpstreamFailure::Timeout;
  return UpstreamFailure::Other;
}

// Keeps what the inspector shows of a replayed response and reads the rest, so the exchange
// completes.
struct CapturingSink final : net::UpstreamSink {
  asio::awaitable<void> head(net::UpstreamResponseHead response) override {
    result.status = response.status;
    result.headers = std::move(response.headers);
    co_return;
  }
  asio::awaitable<bool> body(std::span<const std::uint8_t> bytes, bool /*last*/) override {
    const std::size_t room = kBodyCaptureLimit - result.body.size();
    const std::size_t take = std::min(room, bytes.size());
    result.body.append(reinterpret_cast<const char*>(bytes.data()), take);
    if (take < bytes.size()) result.bodyCut = true;
    co_return true;
  }
  HTTPReplayResult result;
};

}  // namespace

HttpProxy::HttpProxy(const Lifeline& life, std::shared_ptr<base::Context> ctx, Timings timings,
                     HttpProxySettings settings, StreamCarrier& carrier,
                     const TunnelDirectory& tunnels, HealthMonitor& health)
    : life_(life),
      ctx_(std::move(ctx)),
      timings_(timings),
      settings_(settings),
      carrier_(carrier),
      tunnels_(tunnels),
      health_(health) {}

// --- request start and body chunks, on the slot's read task ---

void HttpProxy::onRequestStart(std::string_view tunnel_id, std::string_view request_id,
                               std::span<const std::uint8_t> head) {
  auto self = life_.keep(this);
  if (!self) return;
  const std::string id(request_id);
  const auto reply_error = [&](int status) {
    // Queuing may wait; the slot reader goes on meanwhile.
    base::Spawn(base::ThisIoLoop(), "HTTP error reply", replyError(self, id, status));
  };

  // A tunnel without a runtime (a TCP tunnel) leaves the upstream empty.
  auto route = tunnels_.route(tunnel_id);
  if (!route) return reply_error(502);
  const httpTunnelRuntime runtime = route->http ? std::move(*route->http) : httpTunnelRuntime{};

  auto document = protocol::DecodeHTTPRequestStartDocument(protocol::AsText(head));
  if (!document) return reply_error(400);

  // No URL is built from an empty upstream: logged like any other bad upstream.
  auto url = requestURLFor(runtime, document->Path);
  if (!url) {
    base::Logf("[HTTP-MODE] Invalid upstream: {}", url.error());
    return reply_error(502);
  }

  auto request = std::make_shared<inflightHTTPRequest>(
      base::ThisIoLoop().get_executor(), std::string(tunnel_id), id, document->HasBody);
  request->httpState = httpRequestRuntime{.upstream = runtime.upstream,
                                          .upstreamURL = std::move(*url),
                                          .healthKey = runtime.healthKey,
                                          .target = runtime.websocket};
  request->startedAt = std::chrono::system_clock::now();
  request->method = std::move(document->Method);
  request->path = std::move(document->Path);
  request->reqHdrs = std::move(document->Headers);
  request->remoteIP = std::move(document->RemoteAddr);
  inflight_.store(request);

  // The pump holds the request: the fetch may drop its own reference first.
  if (request->hasBody) {
    base::Spawn(request->executor, "HTTP request body pump",
                [request] { return request->bodyPump(); });
  }
  if (const auto& recorder = settings_.recorder) {
    request->insID =
        recorder->recordStartForTunnel(settings_.recorderTunnel, request->method, request->path,
                                       request->remoteIP, request->reqHdrs, "", false);
    recorder->setReplaySource(request->insID, std::make_shared<const HTTPReplaySource>(
                                                  HTTPReplaySource{life_.watch(this), runtime}));
  }
  base::Spawn(request->executor, "HTTP request", fetchAndStream(std::move(self), request));
}

asio::awaitable<void> HttpProxy::onRequestChunk(std::string_view request_id,
                                                std::span<const std::uint8_t> payload, bool eof,
                                                ReaderStall& stall) {
  auto request = inflight_.find(request_id);
  if (!request) co_return;  // unknown or finished: dropped
  if (settings_.metrics) settings_.metrics->bytesIn(payload.size());
  request->appendReqBody(payload);
  // The one copy: the frame buffer belongs to the slot's reader.
  std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  const bool queued = co_await request->enqueueBody(std::move(bytes), eof,
                                                    stall.allowance(timings_.HTTPBodyEnqueueWait));
  stall.waited();
  if (!queued) request->closeWriterErr(Error("vantro: request body upload stalled"));
}

// --- the fetch task ---

// Passes the upstream's response on to the edge as it arrives.
struct HttpProxy::ResponseRelay final : net::UpstreamSink {
  ResponseRelay(HttpProxy& p, std::shared_ptr<inflightHTTPRequest> r)
      : proxy(p), request(std::move(r)) {}

  asio::awaitable<void> head(net::UpstreamResponseHead response) override {
    if (proxy.settings_.metrics) {
      proxy.settings_.metrics->upstreamResponseTime(std::chrono::steady_clock::now() -
                                                    fetchStarted);
    }
    proxy.health_.markUp(request->httpState.healthKey);
    status = response.status;
    headers = std::move(response.headers);
    if (response.bodyInHand) {
      // The body (or its end) follows at once: the start leaves with it, in one write.
      if (auto frame = encodeResponseStart(request->requestID, status, headers, false)) {
        heldStart.push_back(std::move(*frame));
        co_return;
      }
    }
    co_await proxy.sendResponseStart(request->requestID, status, headers);
  }

  asio::awaitable<bool> body(std::span<const std::uint8_t> bytes, bool last) override {
    if (proxy.settings_.metrics) proxy.settings_.metrics->bytesOut(bytes.size());
    request->appendRespBody(bytes);
    // The last piece carries the end of the body: one frame fewer for every small response.
    const bool sent = co_await chunk(bytes, last);
    if (!sent) cutOff = true;
    co_return sent;
  }

  // A body chunk, after the start when that was held back.
  asio::awaitable<bool> chunk(std::span<const std::uint8_t> bytes, bool last) {
    // Named, not a temporary inside the co_await: g++ 12 mishandles those.
    auto before = std::exchange(heldStart, {});
    const bool sent =
        co_await proxy.sendResponseChunk(request->requestID, bytes, last, std::move(before));
    if (sent && last) endSent = true;
    co_return sent;
  }

  HttpProxy& proxy;
  const std::shared_ptr<inflightHTTPRequest> request;
  const std::chrono::steady_clock::time_point fetchStarted = std::chrono::steady_clock::now();
  int status = 0;
  protocol::HeaderFields headers;
  bool cutOff = false;   // a response frame found no room: the response ends without more
  bool endSent = false;  // the last body frame went out flagged as the end
  Frames heldStart;      // the start, until the first chunk
};

asio::awaitable<void> HttpProxy::fetchAndStream(std::shared_ptr<HttpProxy> self,
                                                std::shared_ptr<inflightHTTPRequest> request) {
  HttpProxy& p = *self;
  const auto& metrics = p.settings_.metrics;
  int status = 0;
  protocol::HeaderFields response_headers;
  std::string error_text;

  if (auto invalid =
          invalidUpstreamRequest(request->method, request->path, request->httpState.upstreamURL)) {
    base::Logf("[HTTP-MODE] NewRequest failed: {}", *invalid);
    co_await p.sendErrorResponse(request->requestID, 500, false);
    status = 500;
    error_text = invalid->message();
    if (metrics) metrics->upstreamFailure(UpstreamFailure::InvalidRequest);
  } else {
    net::UpstreamRequest upstream = upstreamRequestFor(
        request->httpState.target, request->httpState.upstreamURL, request->method, request->path,
        request->reqHdrs, request->pipe, p.settings_.caFile);

    ResponseRelay relay(p, request);
    auto outcome = co_await net::PerformUpstreamHTTP(std::move(upstream), relay,
                                                     upstreamTimeoutsOf(p.timings_), p.ctx_);
    status = relay.status;
    response_headers = std::move(relay.headers);
    if (outcome.requestError) {
      const Error& err = *outcome.requestError;
      base::Logf("[HTTP-MODE] Upstream request failed: {}", err);
      if (err.Is(ErrorKind::Refused) || err.Is(ErrorKind::NoHost)) {
        p.health_.markDown(request->httpState.healthKey);
      }
      co_await p.sendErrorResponse(request->requestID, 502, true);
      status = 502;
      error_text = err.message();
      if (metrics) metrics->upstreamFailure(upstreamFailureOf(err));
    } else if (!relay.cutOff) {
      if (outcome.bodyError) {
        base::Logf("[HTTP-MODE] Response body read failed: {}", *outcome.bodyError);
        error_text = outcome.bodyError->message();
      }
      if (!relay.endSent) co_await relay.chunk({}, true);
    }
  }

  if (const auto& recorder = p.settings_.recorder; recorder && request->insID > 0) {
    auto body = request->captured();
    recorder->patchRequestBody(request->insID, body.reqBody, body.reqBodyCut);
    recorder->recordFinish(request->insID, status, response_headers, body.respBody,
                           body.respBodyCut, error_text, request->startedAt);
  }
  if (metrics) metrics->request(status);
  p.inflight_.remove(request);
  p.carrier_.releasePin(request->requestID);
  request->finish();
}

asio::awaitable<void> HttpProxy::replyError(std::shared_ptr<HttpProxy> self, std::string request_id,
                                            int status) {
  co_await self->sendErrorResponse(request_id, status, false);
  self->carrier_.releasePin(request_id);
}

// --- response frames ---

asio::awaitable<bool> HttpProxy::enqueueWithBudget(std::string_view request_id, Frames frames) {
  auto slot = carrier_.pickSlot(request_id);
  if (!slot || ctx_->Cancelled()) co_return false;
  if (frames.size() > 1 && slot->sendBinaryNow(frames)) co_return true;
  for (auto& frame : frames) {
    // Offered at once when there is room; the client's end closes the queue, ending the wait.
    const bool queued =
        co_await slot->queueBinaryFor(std::move(frame), timings_.HTTPResponseBudget);
    if (!queued) co_return false;
  }
  co_return true;
}

Result<std::vector<std::uint8_t>> HttpProxy::encodeResponseStart(
    std::string_view request_id, int status, std::optional<protocol::HeaderFields> headers,
    bool offline) {
  const std::string document = protocol::EncodeJSON(protocol::HTTPResponseStartPayload{
      .Status = status, .Headers = std::move(headers), .UpstreamOffline = offline});
  return protocol::EncodeBinaryHTTPResponseStart(request_id, document);
}

asio::awaitable<bool> HttpProxy::sendResponseStart(std::string request_id, int status,
                                                   std::optional<protocol::HeaderFields> headers) {
  auto frame = encodeResponseStart(request_id, status, std::move(headers), false);
  if (!frame) co_return false;
  Frames frames;
  frames.push_back(std::move(*frame));
  const bool queued = co_await enqueueWithBudget(request_id, std::move(frames));
  co_return queued;
}

asio::awaitable<bool> HttpProxy::sendResponseChunk(std::string request_id,
                                                   std::span<const std::uint8_t> bytes, bool end,
                                                   Frames before) {
  auto frame =
      protocol::EncodeBinaryHTTPChunk(protocol::FrameHTTPResponseChunk, request_id, bytes, end);
  if (!frame) co_return false;
  before.push_back(std::move(*frame));
  const bool queued = co_await enqueueWithBudget(request_id, std::move(before));
  co_return queued;
}

asio::awaitable<void> HttpProxy::sendErrorResponse(std::string request_id, int status,
                                                   bool offline) {
  Frames start;
  if (auto frame = encodeResponseStart(request_id, status, std::nullopt, offline)) {
    start.push_back(std::move(*frame));
  }
  co_await sendResponseChunk(request_id, {}, true, std::move(start));
}

// --- replay ---

asio::awaitable<Result<HTTPReplayResult>> HttpProxy::replay(httpTunnelRuntime runtime,
                                                            HTTPReplayRequest request,
                                                            std::shared_ptr<base::Context> cancel) {
  if (carrier_.ending()) co_return Fail("the tunnel that received this request has ended");
  HTTPReplayResult failed;
  auto url = requestURLFor(runtime, request.path);
  if (!url) {
    failed.status = 502;
    failed.error = url.error().message();
    co_return failed;
  }
  if (auto invalid = invalidUpstreamRequest(request.method, request.path, *url)) {
    failed.status = 500;
    failed.error = invalid->message();
    co_return failed;
  }

  std::shared_ptr<base::AsyncPipe> body;
  if (!request.body.empty()) {
    // Named, not temporaries in an expression that also awaits: g++ 12 destroys those twice.
    const auto executor = co_await asio::this_coro::executor;
    body = std::make_shared<base::AsyncPipe>(executor);
    auto write = [body, bytes = std::move(request.body)]() -> asio::awaitable<void> {
      co_await body->Write(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      body->CloseWithError(std::nullopt);
    };
    base::Spawn(executor, "HTTP replay body", std::move(write));
  }
  net::UpstreamRequest upstream =
      upstreamRequestFor(runtime.websocket, *url, std::move(request.method),
                         std::move(request.path), request.headers, body, settings_.caFile);
  if (!settings_.hostRewrite.empty()) upstream.host = settings_.hostRewrite;

  // Ends with the client or with whoever asked for the replay.
  auto ctx = base::Context::WithCancel(ctx_);
  auto also = cancel->OnCancel([weak = std::weak_ptr<base::Context>(ctx)] {
    if (auto c = weak.lock()) c->Cancel();
  });
  CapturingSink sink;
  auto outcome = co_await net::PerformUpstreamHTTP(std::move(upstream), sink,
                                                   upstreamTimeoutsOf(timings_), ctx);
  // The writer may still wait for a reader that gave up.
  if (body) body->CloseWithError(std::nullopt);
  if (outcome.requestError) {
    failed.status = 502;
    failed.error = outcome.requestError->message();
    co_return failed;
  }
  if (outcome.bodyError) sink.result.error = outcome.bodyError->message();
  co_return std::move(sink.result);
}

asio::awaitable<Result<HTTPReplayResult>> ReplayHTTP(const HTTPReplaySource& source,
                                                     HTTPReplayRequest request,
                                                     std::shared_ptr<base::Context> cancel) {
  auto proxy = source.proxy.lock();
  if (!proxy) co_return Fail("the tunnel that received this request has ended");
  co_return co_await proxy->replay(source.runtime, std::move(request), std::move(cancel));
}

}  // namespace vantro::client
