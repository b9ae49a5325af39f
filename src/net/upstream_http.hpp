// One HTTP/1.1 exchange with an upstream origin, streamed both ways: the request body comes from
// a pipe and leaves in chunked coding, the response body is handed on in reads of at most
// 32 KiB. Every exchange opens a connection of its own (no reuse), follows no redirects and uses
// no proxy. Errors read like Go's HTTP client ("Get \"http://app/\": dial tcp ...: connection
// refused"), since users and logs know them that way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async_pipe.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http_tokens.hpp"
#include "protocol/http_start_documents.hpp"

namespace vantro::net {

inline constexpr std::size_t kUpstreamReadBytes = 32 * 1024;

struct UpstreamTimeouts {
  // Everything: connecting, sending, the response head and the whole body.
  std::chrono::nanoseconds Total{std::chrono::minutes(5)};
  // The response head, once the request (body included) has been written.
  std::chrono::nanoseconds ResponseHeader{std::chrono::seconds(60)};
  // With "Expect: 100-continue", how long the body waits for the interim answer.
  std::chrono::nanoseconds ExpectContinue{std::chrono::seconds(1)};
};

struct UpstreamRequest {
  std::string method;
  std::string url;                 // the full URL, for error texts
  std::string scheme;              // "http" or "https"
  std::string dialAddr;            // host:port
  std::string tlsServerName;       // for https: SNI and the name the certificate must carry
  std::string target;              // request target: path and query
  std::string host;                // the Host header
  protocol::HeaderFields headers;  // sent as given, after Host; checked for valid names/values
  // The body, or null for none. A request with a body is sent in chunked coding.
  std::shared_ptr<base::AsyncPipe> body;
  std::string caFile;  // extra trust anchors for https, "" for the system store only
};

struct UpstreamResponseHead {
  int status = 0;
  protocol::HeaderFields headers;  // names in canonical form, one pair per value
  // Body bytes (or the body's end) came in with the head: the sink hears of them at once.
  bool bodyInHand = false;
};

struct UpstreamOutcome {
  // The exchange failed before a response head arrived.
  std::optional<Error> requestError;
  // Reading the body failed after the head was handed on.
  std::optional<Error> bodyError;
};

// Where the response goes.
class UpstreamSink {
 public:
  virtual ~UpstreamSink() = default;
  // Once, with the response head.
  virtual boost::asio::awaitable<void> head(UpstreamResponseHead head) = 0;
  // Each piece of the body as it is read; `last` when the body is complete with it. False
  // stops reading.
  virtual boost::asio::awaitable<bool> body(std::span<const std::uint8_t> bytes, bool last) = 0;
};

// Runs one exchange on the calling coroutine's executor, which must be a strand. Cancelling
// `ctx` ends it at once.
boost::asio::awaitable<UpstreamOutcome> PerformUpstreamHTTP(UpstreamRequest request,
                                                            UpstreamSink& sink,
                                                            UpstreamTimeouts timeouts,
                                                            std::shared_ptr<base::Context> ctx);

// "content-type" → "Content-Type"; a name that is not a token is left as it is.
std::string CanonicalHeaderKey(std::string_view name);
// Go's operation name in client errors: "GET" → "Get".
std::string URLErrorOp(std::string_view method);

}  // namespace vantro::net
