// Visitor HTTP requests in HTTP-aware mode. The edge sends a request start (method, path,
// headers) and body chunks; the client performs the request against the tunnel's upstream and
// streams the response back as a response start and body chunks on the same slot. Request
// bodies pass through a bounded queue and a pipe, so a slow upstream slows the edge instead of
// filling memory; response frames wait at most a fixed budget for room in the slot's queue.
#include "client/http_mode.hpp"

#include <utility>

#include <boost/url/parse.hpp>

#include "base/go_text.hpp"
#include "base/io_runtime.hpp"
#include "base/logger.hpp"
#include "base/spawn.hpp"
#include "client/client_async.hpp"
#include "client/client_metrics.hpp"
#include "client/slot.hpp"
#include "net/upstream_http.hpp"
#include "protocol/binary_frames.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;

bool HasControlByte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

UpstreamFailure upstreamFailureOf(const Error& err) {
  if (err.Is(ErrorKind::Refused)) return UpstreamFailure::Refused;
  if (err.Is(ErrorKind::NoHost)) return UpstreamFailure::NoHost;
  if (err.Is(ErrorKind::Timeout)) return UpstreamFailure::Timeout;
  return UpstreamFailure::Other;
}

}  // namespace

// --- the request's shared state ---

inflightHTTPRequest::inflightHTTPRequest(Executor executor, std::string tunnel_id,
                                         std::string request_id, bool has_body)
    : executor(executor),
      tunnelID(std::move(tunnel_id)),
      requestID(std::move(request_id)),
      hasBody(has_body),
      pipe(has_body ? std::make_shared<base::AsyncPipe>(executor) : nullptr),
      bodyCh(has_body ? std::make_unique<base::BoundedChannel<httpBodyChunk>>(
                            executor, kRequestBodyQueueCapacity)
                      : nullptr) {}

void inflightHTTPRequest::appendCapture(std::string& body, bool& cut,
                                        std::span<const std::uint8_t> bytes) {
  if (body.size() >= kBodyCaptureLimit) {
    cut = true;
    return;
  }
  const std::size_t take = std::min(bytes.size(), kBodyCaptureLimit - body.size());
  body.append(reinterpret_cast<const char*>(bytes.data()), take);
  if (take < bytes.size()) cut = true;
}

void inflightHTTPRequest::appendReqBody(std::span<const std::uint8_t> bytes) {
  if (insID == 0 || bytes.empty()) return;
  std::lock_guard lock(bodyMu);
  appendCapture(reqBody, reqBodyCut, bytes);
}

void inflightHTTPRequest::appendRespBody(std::span<const std::uint8_t> bytes) {
  if (insID == 0 || bytes.empty()) return;
  std::lock_guard lock(bodyMu);
  appendCapture(respBody, respBodyCut, bytes);
}

inflightHTTPRequest::Captured inflightHTTPRequest::captured() const {
  std::lock_guard lock(bodyMu);
  return Captured{reqBody, respBody, reqBodyCut, respBodyCut};
}

asio::awaitable<bool> inflightHTTPRequest::enqueueBody(std::vector<std::uint8_t> bytes, bool end,
                                                       std::chrono::nanoseconds wait) {
  if (!bodyCh || finished()) co_return false;
  // The queue is closed when the request ends, which also wakes this wait.
  // Named, not a temporary in the co_return: g++ 12 may destroy such a temporary twice.
  httpBodyChunk chunk{std::move(bytes), end};
  const bool queued = co_await bodyCh->OfferFor(
      std::move(chunk), std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  co_return queued;
}

asio::awaitable<void> inflightHTTPRequest::bodyPump() {
  for (;;) {
    auto chunk = co_await bodyCh->Receive();
    if (!chunk) break;  // the request is over
    if (!chunk->data.empty()) {
      const bool written = co_await pipe->Write(std::move(chunk->data));
      if (!written) break;
    }
    if (chunk->eof) break;
  }
  closeWriterErr(std::nullopt);
}

void inflightHTTPRequest::closeWriterErr(std::optional<Error> error) {
  if (pipe) pipe->CloseWithError(std::move(error));
}

void inflightHTTPRequest::finish() {
  finished_.store(true, std::memory_order_release);
  if (bodyCh) bodyCh->Close();
}

void InflightTable::store(const std::shared_ptr<inflightHTTPRequest>& request) {
  std::lock_guard lock(mu_);
  entries_[request->requestID] = request;
}

std::shared_ptr<inflightHTTPRequest> InflightTable::find(std::string_view request_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(request_id);
  return it == entries_.end() ? nullptr : it->second;
}

void InflightTable::remove(const std::shared_ptr<inflightHTTPRequest>& request) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(request->requestID);
  if (it != entries_.end() && it->second == request) entries_.erase(it);
}

std::size_t InflightTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<std::string> buildHTTPUpstreamURL(std::string_view upstream, std::string_view path) {
  std::string base(upstream);
  if (base.find("://") == std::string::npos) base = "http://" + base;
  auto url = boost::urls::parse_uri(base);
  if (!url) return Failf("parse {}: {}", base::Quote(base), url.error().message());
  const std::string scheme(url->scheme());
  if (!base::EqualFold(scheme, "http") && !base::EqualFold(scheme, "https")) {
    return Failf("unsupported upstream scheme {}", base::Quote(scheme));
  }
  if (url->encoded_host().empty()) return Fail("upstream host is empty");
  const auto url_path = url->encoded_path();
  if ((!url_path.empty() && url_path != "/") || url->has_query() || url->has_fragment()) {
    return Fail("upstream target must be an origin URL");
  }
  if (!path.starts_with('/')) return Fail("request path must start with /");
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(path);
}

std::optional<Error> invalidUpstreamRequest(std::string_view method, std::string_view path,
                                            std::string_view url) {
  // What a client library would refuse to build a request from.
  if (!net::IsHTTPToken(method)) {
    return Error(fmt::format("net/http: invalid method {}", base::Quote(method)));
  }
  if (HasControlByte(path)) {
    return Error(
        fmt::format("parse {}: net/url: invalid control character in URL", base::Quote(url)));
  }
  return std::nullopt;
}

net::UpstreamRequest upstreamRequestFor(const websocketUpstream& target, std::string url,
                                        std::string method, std::string path,
                                        const protocol::HeaderFields& headers,
                                        std::shared_ptr<base::AsyncPipe> body,
                                        std::string ca_file) {
  net::UpstreamRequest upstream{
      .method = std::move(method),
      .url = std::move(url),
      .scheme = target.scheme,
      .dialAddr = target.dialAddr,
      .tlsServerName = target.tlsServerName,
      .target = std::move(path),
      .host = target.host,
      .headers = {},
      // Without a body the request carries none, whatever chunks may still arrive.
      .body = std::move(body),
      .caFile = std::move(ca_file),
  };
  for (const auto& [name, value] : headers) {
    if (base::EqualFold(name, "Host")) {
      upstream.host = value;  // the edge's Host is what the upstream sees; a later one wins
    } else if (base::EqualFold(name, "Content-Length") ||
               base::EqualFold(name, "Transfer-Encoding") || base::EqualFold(name, "Trailer")) {
      // The body is re-framed on the way out; the visitor's framing must not reach it.
    } else {
      upstream.headers.emplace_back(net::CanonicalHeaderKey(name), value);
    }
  }
  return upstream;
}

net::UpstreamTimeouts upstreamTimeoutsOf(const Timings& timings) {
  return net::UpstreamTimeouts{.Total = timings.UpstreamTotal,
                               .ResponseHeader = timings.UpstreamResponseHeader,
                               .ExpectContinue = timings.UpstreamExpectContinue};
}

// --- request start and body chunks, on the slot's read task ---

void TunnelClient::handleHTTPRequestStart(std::string_view tunnel_id, std::string_view request_id,
                                          std::span<const std::uint8_t> head) {
  const std::string id(request_id);
  const auto reply_error = [&](int status, bool offline) {
    // Queuing may wait; the slot reader goes on meanwhile.
    base::Spawn(base::ThisIoLoop(), "HTTP error reply",
                [self = shared_from_this(), id, status, offline]() -> asio::awaitable<void> {
                  co_await Async::sendHTTPErrorResponse(self, id, status, offline);
                  self->picker.release(id);
                });
  };

  bool known = false;
  httpTunnelRuntime runtime;  // stays empty for a tunnel without one (a TCP tunnel)
  {
    std::shared_lock lock(mutex);
    auto it = tunnels.find(std::string(tunnel_id));
    if (it != tunnels.end()) {
      known = true;
      if (it->second.HTTPRuntime) runtime = *it->second.HTTPRuntime;
    }
  }
  if (!known) return reply_error(502, false);

  auto document = protocol::DecodeHTTPRequestStartDocument(protocol::AsText(head));
  if (!document) return reply_error(400, false);

  // Without a runtime the upstream is empty, which no URL is built from: logged like any
  // other bad upstream.
  auto url = buildHTTPUpstreamURL(runtime.upstream, document->Path);
  if (!url) {
    base::Logf("[HTTP-MODE] Invalid upstream: {}", url.error());
    return reply_error(502, false);
  }

  auto request = std::make_shared<inflightHTTPRequest>(
      base::ThisIoLoop().get_executor(), std::string(tunnel_id), id, document->HasBody);
  request->httpState = httpRequestRuntime{.upstream = runtime.upstream,
                                          .upstreamURL = std::move(*url),
                                          .healthKey = runtime.healthKey,
                                          .target = runtime.websocket};
  request->startedAt = std::chrono::system_clock::now();
  request->method = document->Method;
  request->path = document->Path;
  request->reqHdrs = document->Headers;
  request->remoteIP = document->RemoteAddr;
  inflight_->store(request);

  // The pump holds the request: the fetch may drop its own reference first.
  if (request->hasBody) {
    base::Spawn(request->executor, "HTTP request body pump",
                [request] { return request->bodyPump(); });
  }
  if (Inspector) {
    request->insID =
        Inspector->recordStartForTunnel(InspectorTunnelName, request->method, request->path,
                                        request->remoteIP, request->reqHdrs, "", false);
    Inspector->setReplaySource(request->insID, std::make_shared<const HTTPReplaySource>(
                                                   HTTPReplaySource{weak_from_this(), runtime}));
  }
  base::Spawn(request->executor, "HTTP request",
              Async::fetchAndStream(shared_from_this(), request));
}

asio::awaitable<void> TunnelClient::Async::handleHTTPRequestChunk(
    std::shared_ptr<TunnelClient> client, std::string_view request_id,
    std::span<const std::uint8_t> payload, bool eof) {
  auto request = client->inflight_->find(request_id);
  if (!request) co_return;  // unknown or finished: dropped
  if (client->Metrics) client->Metrics->bytesIn(payload.size());
  request->appendReqBody(payload);
  // The one copy: the frame buffer belongs to the slot's reader.
  std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  const bool queued =
      co_await request->enqueueBody(std::move(bytes), eof, client->timings_.HTTPBodyEnqueueWait);
  if (!queued) request->closeWriterErr(Error("vantro: request body upload stalled"));
}

// --- the fetch task ---

// Passes the upstream's response on to the edge as it arrives.
struct TunnelClient::Async::ResponseRelay final : net::UpstreamSink {
  ResponseRelay(std::shared_ptr<TunnelClient> c, std::shared_ptr<inflightHTTPRequest> r)
      : client(std::move(c)), request(std::move(r)) {}

  asio::awaitable<void> head(net::UpstreamResponseHead response) override {
    if (client->Metrics) {
      client->Metrics->upstreamResponseTime(std::chrono::steady_clock::now() - fetchStarted);
    }
    client->markLocalUp(request->httpState.healthKey);
    status = response.status;
    headers = std::move(response.headers);
    if (response.bodyInHand) {
      // The body (or its end) follows at once: the start leaves with it, in one write.
      if (auto frame = encodeHTTPResponseStart(request->requestID, status, headers, false)) {
        heldStart.push_back(std::move(*frame));
        co_return;
      }
    }
    co_await sendHTTPResponseStart(client, request->requestID, status, headers, false);
  }

  asio::awaitable<bool> body(std::span<const std::uint8_t> bytes, bool last) override {
    if (client->Metrics) client->Metrics->bytesOut(bytes.size());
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
        co_await sendHTTPResponseChunk(client, request->requestID, bytes, last, std::move(before));
    if (sent && last) endSent = true;
    co_return sent;
  }

  const std::shared_ptr<TunnelClient> client;
  const std::shared_ptr<inflightHTTPRequest> request;
  const std::chrono::steady_clock::time_point fetchStarted = std::chrono::steady_clock::now();
  int status = 0;
  protocol::HeaderFields headers;
  bool cutOff = false;   // a response frame found no room: the response ends without more
  bool endSent = false;  // the last body frame went out flagged as the end
  std::vector<std::vector<std::uint8_t>> heldStart;  // the start, until the first chunk
};

asio::awaitable<void> TunnelClient::Async::fetchAndStream(
    std::shared_ptr<TunnelClient> client, std::shared_ptr<inflightHTTPRequest> request) {
  TunnelClient& c = *client;
  int status = 0;
  protocol::HeaderFields response_headers;
  std::string error_text;

  if (auto invalid =
          invalidUpstreamRequest(request->method, request->path, request->httpState.upstreamURL)) {
    base::Logf("[HTTP-MODE] NewRequest failed: {}", *invalid);
    co_await sendHTTPErrorResponse(client, request->requestID, 500, false);
    status = 500;
    error_text = invalid->message();
    if (c.Metrics) c.Metrics->upstreamFailure(UpstreamFailure::InvalidRequest);
  } else {
    net::UpstreamRequest upstream = upstreamRequestFor(
        request->httpState.target, request->httpState.upstreamURL, request->method, request->path,
        request->reqHdrs, request->pipe, c.rawHTTPTLSConfig.CAFile);

    ResponseRelay relay(client, request);
    auto outcome = co_await net::PerformUpstreamHTTP(std::move(upstream), relay,
                                                     upstreamTimeoutsOf(c.timings_), c.ctx);
    status = relay.status;
    response_headers = std::move(relay.headers);
    if (outcome.requestError) {
      const Error& err = *outcome.requestError;
      base::Logf("[HTTP-MODE] Upstream request failed: {}", err);
      const std::string text = err.message();
      if (err.Is(ErrorKind::Refused) || err.Is(ErrorKind::NoHost)) {
        c.markLocalDown(request->httpState.healthKey);
      }
      co_await sendHTTPErrorResponse(client, request->requestID, 502, true);
      status = 502;
      error_text = text;
      if (c.Metrics) c.Metrics->upstreamFailure(upstreamFailureOf(err));
    } else if (!relay.cutOff) {
      if (outcome.bodyError) {
        base::Logf("[HTTP-MODE] Response body read failed: {}", *outcome.bodyError);
        error_text = outcome.bodyError->message();
      }
      if (!relay.endSent) co_await relay.chunk({}, true);
    }
  }

  if (c.Inspector && request->insID > 0) {
    auto body = request->captured();
    c.Inspector->patchRequestBody(request->insID, body.reqBody, body.reqBodyCut);
    c.Inspector->recordFinish(request->insID, status, response_headers, body.respBody,
                              body.respBodyCut, error_text, request->startedAt);
  }
  if (c.Metrics) c.Metrics->request(status);
  c.inflight_->remove(request);
  c.picker.release(request->requestID);
  request->finish();
}

// --- response frames ---

asio::awaitable<bool> TunnelClient::Async::enqueueWithBudget(
    std::shared_ptr<TunnelClient> client, std::string_view request_id,
    std::vector<std::vector<std::uint8_t>> frames) {
  SlotPtr slot = client->pickSlot(request_id);
  if (!slot || client->ctx->Cancelled()) co_return false;
  if (frames.size() > 1 && slot->sendBinaryNow(frames)) co_return true;
  for (auto& frame : frames) {
    // Offered at once when there is room; the client's end closes the queue, ending the wait.
    const bool queued =
        co_await slot->queueBinaryFor(std::move(frame), client->timings_.HTTPResponseBudget);
    if (!queued) co_return false;
  }
  co_return true;
}

Result<std::vector<std::uint8_t>> TunnelClient::Async::encodeHTTPResponseStart(
    std::string_view request_id, int status, std::optional<protocol::HeaderFields> headers,
    bool offline) {
  const std::string document = protocol::EncodeJSON(protocol::HTTPResponseStartPayload{
      .Status = status, .Headers = std::move(headers), .UpstreamOffline = offline});
  return protocol::EncodeBinaryHTTPResponseStart(request_id, document);
}

asio::awaitable<bool> TunnelClient::Async::sendHTTPResponseStart(
    std::shared_ptr<TunnelClient> client, std::string request_id, int status,
    std::optional<protocol::HeaderFields> headers, bool offline) {
  auto frame = encodeHTTPResponseStart(request_id, status, std::move(headers), offline);
  if (!frame) co_return false;
  std::vector<std::vector<std::uint8_t>> frames;
  frames.push_back(std::move(*frame));
  const bool queued = co_await enqueueWithBudget(client, request_id, std::move(frames));
  co_return queued;
}

asio::awaitable<bool> TunnelClient::Async::sendHTTPResponseChunk(
    std::shared_ptr<TunnelClient> client, std::string request_id,
    std::span<const std::uint8_t> bytes, bool end, std::vector<std::vector<std::uint8_t>> before) {
  auto frame =
      protocol::EncodeBinaryHTTPChunk(protocol::FrameHTTPResponseChunk, request_id, bytes, end);
  if (!frame) co_return false;
  before.push_back(std::move(*frame));
  const bool queued = co_await enqueueWithBudget(client, request_id, std::move(before));
  co_return queued;
}

asio::awaitable<void> TunnelClient::Async::sendHTTPErrorResponse(
    std::shared_ptr<TunnelClient> client, std::string request_id, int status, bool offline) {
  // The start and the end in one write.
  std::vector<std::vector<std::uint8_t>> start;
  if (auto frame = encodeHTTPResponseStart(request_id, status, std::nullopt, offline)) {
    start.push_back(std::move(*frame));
  }
  co_await sendHTTPResponseChunk(client, request_id, {}, true, std::move(start));
}

}  // namespace vantro::client
