/*
 * Performs an inspector replay against a tunnel's upstream without the edge. ReplayHTTP turns the
 * weak source into a live client. TunnelClient::Async::replayHTTP then builds the upstream URL and
 * request, feeds any recorded body through a pipe from a spawned task, and runs the exchange under
 * a context that the client's end or the caller's `cancel` can stop. CapturingSink gathers status,
 * headers and a capped body into the HTTPReplayResult, so most failures come back as a result with
 * a status and error text rather than as an error.
 */
#include "client/http_replay.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/spawn.hpp"
#include "client/client_async.hpp"
#include "client/http_mode.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;

// Keeps what the inspector shows of a response and reads the rest, so the exchange completes.
struct CapturingSink final : net::UpstreamSink {
  // Keeps status and headers as the upstream sent them; this sink never rejects a head.
  asio::awaitable<void> head(net::UpstreamResponseHead response) override {
    result.status = response.status;
    result.headers = std::move(response.headers);
    co_return;
  }
  // Appends only what fits under kBodyCaptureLimit and still returns true, so the rest of the body
  // is read and dropped and the exchange runs to its end; with 10 bytes of room and a 25-byte
  // chunk, 10 are kept and bodyCut is set.
  asio::awaitable<bool> body(std::span<const std::uint8_t> bytes, bool /*last*/) override {
    // Cannot underflow: this sink is the only writer of result.body and never lets it pass the
    // limit.
    const std::size_t room = kBodyCaptureLimit - result.body.size();
    const std::size_t take = std::min(room, bytes.size());
    result.body.append(reinterpret_cast<const char*>(bytes.data()), take);
    if (take < bytes.size()) result.bodyCut = true;
    co_return true;
  }
  HTTPReplayResult result;
};

}  // namespace

asio::awaitable<Result<HTTPReplayResult>> TunnelClient::Async::replayHTTP(
    std::shared_ptr<TunnelClient> client, httpTunnelRuntime runtime, HTTPReplayRequest request,
    std::shared_ptr<base::Context> cancel) {
  // The one case reported as an error rather than a result, and nothing has been sent.
  if (client->done->Cancelled()) co_return Fail("the tunnel that received this request has ended");
  HTTPReplayResult failed;
  auto url = buildHTTPUpstreamURL(runtime.upstream, request.path);
  // A URL that cannot be built is answered as a bad gateway, inside the result, as a visitor would
  // see it.
  if (!url) {
    failed.status = 502;
    failed.error = url.error().message();
    co_return failed;
  }
  // A request the upstream client would refuse gets 500, and no connection is made.
  if (auto invalid = invalidUpstreamRequest(request.method, request.path, *url)) {
    failed.status = 500;
    failed.error = invalid->message();
    co_return failed;
  }

  std::shared_ptr<base::AsyncPipe> body;
  // An empty body creates no pipe, so the upstream request carries no body stream.
  if (!request.body.empty()) {
    // Named, not temporaries in an expression that also awaits: g++ 12 destroys those twice.
    const auto executor = co_await asio::this_coro::executor;
    body = std::make_shared<base::AsyncPipe>(executor);
    // The task owns both the bytes and the pipe; closing with no error marks the clean end of the
    // body after its single write.
    auto write = [body, bytes = std::move(request.body)]() -> asio::awaitable<void> {
      co_await body->Write(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      body->CloseWithError(std::nullopt);
    };
    base::Spawn(executor, "HTTP replay body", std::move(write));
  }
  net::UpstreamRequest upstream = upstreamRequestFor(
      runtime.websocket, *url, std::move(request.method), std::move(request.path), request.headers,
      body, client->rawHTTPTLSConfig.CAFile);
  // The rewrite replaces the Host that comes from the URL, as for visitor requests.
  if (!client->httpHostRewrite.empty()) upstream.host = client->httpHostRewrite;

  // Ends with the client or with whoever asked for the replay.
  auto ctx = base::Context::WithCancel(client->ctx);
  // Holds the child context only weakly so the callback does not keep it alive; `also` keeps the
  // registration for the rest of the call.
  auto also = cancel->OnCancel([weak = std::weak_ptr<base::Context>(ctx)] {
    if (auto c = weak.lock()) c->Cancel();
  });
  CapturingSink sink;
  auto outcome = co_await net::PerformUpstreamHTTP(std::move(upstream), sink,
                                                   upstreamTimeoutsOf(client->timings_), ctx);
  // The writer may still wait for a reader that gave up.
  if (body) body->CloseWithError(std::nullopt);
  // A failure before any response means no head was captured, so the result is a 502 carrying the
  // error text.
  if (outcome.requestError) {
    failed.status = 502;
    failed.error = outcome.requestError->message();
    co_return failed;
  }
  // A body that broke off still returns what was captured, with the reason in error.
  if (outcome.bodyError) sink.result.error = outcome.bodyError->message();
  co_return std::move(sink.result);
}

asio::awaitable<Result<HTTPReplayResult>> ReplayHTTP(const HTTPReplaySource& source,
                                                     HTTPReplayRequest request,
                                                     std::shared_ptr<base::Context> cancel) {
  // The source holds its client weakly; an ended client gives the same failure as replayHTTP's
  // first check.
  auto client = source.client.lock();
  if (!client) {
    co_return Fail("the tunnel that received this request has ended");
  }
  co_return co_await TunnelClient::Async::replayHTTP(client, source.runtime, std::move(request),
                                                     std::move(cancel));
}

}  // namespace vantro::client
