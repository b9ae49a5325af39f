// A proxied request's shared state, the table of requests in flight, and the rules that turn a
// visitor's request into an upstream request (shared by the proxy and the inspector's replay).
#include "client/http_mode.hpp"

#include <utility>

#include "base/go_text.hpp"
#include "net/http_tokens.hpp"
#include "net/upstream_http.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;

bool HasControlByte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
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

}  // namespace vantro::client
