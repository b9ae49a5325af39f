/*
 * Performs one HTTP/1.1 exchange with an upstream over a fresh TCP or TLS connection and streams
 * the answer into an UpstreamSink. PerformUpstreamHTTP checks the request, builds its head and
 * dials; Connected arms the overall deadline and the context's cancellation, runs any TLS
 * handshake and calls Run. Run writes the head, spawns WriteBody for a request body, reads past
 * interim answers and passes the head and each body read to the sink. Both halves share an
 * Exchange whose abort records the first reason and closes the socket, so pending reads and writes
 * end with errors that the failure-text functions turn into Go-style messages.
 */
#include "net/upstream_http.hpp"

#include <array>
#include <cctype>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/go_text.hpp"
#include "base/spawn.hpp"
#include "net/tcp_dial.hpp"
#include "net/tls_context.hpp"
#include "net/write_now.hpp"

namespace vantro::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Each comma-separated item is trimmed of spaces and tabs and compared case-insensitively, so
// "keep-alive, Close" contains "close". Looping while start <= size also visits the empty item
// after a trailing comma.
bool ContainsTokenFold(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    auto item = list.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (base::EqualFold(item, token)) return true;
    start = comma + 1;
  }
  return false;
}

// Bytes a request line cannot carry as they are are percent-encoded.
std::string EscapeTarget(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    // Control bytes, space, DEL and every non-ASCII byte become %XX in uppercase hex: a space
    // gives %20, 0xE9 gives %E9. Other bytes, '%' included, pass unchanged.
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Why an exchange was cut short; abort records only the first reason, so a later one never
// replaces it.
enum class Abort { None, Total, Header, Cancelled, BodySource };

// What both halves of an exchange share: the stream, the deadlines and why it was cut short.
// Everything here runs on the exchange's strand.
template <class Stream>
struct Exchange : std::enable_shared_from_this<Exchange<Stream>> {
  template <class... Args>
  explicit Exchange(const asio::any_io_executor& ex, Args&&... args)
      : stream(std::forward<Args>(args)...), total(ex), header(ex), cont(ex) {}

  Stream stream;
  // total bounds the whole exchange, header the wait for the response head once the request is
  // sent, and cont the hold on the body while waiting for a 100 Continue.
  asio::steady_timer total, header, cont;
  Abort reason = Abort::None;
  // Set by WriteBody when the body's source fails; Run reports it as the request's error.
  std::optional<Error> bodySourceError;
  // Once true, armHeaderWait does nothing, so a body write that ends after the head arrived cannot
  // start the header timer.
  bool headSeen = false;

  tcp::socket& socket() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream;
    } else {
      return stream.next_layer();
    }
  }

  // Closing the socket is what stops the other half: its pending read or write ends with an error,
  // and reason tells the failure text why.
  void abort(Abort why) {
    if (reason == Abort::None) reason = why;
    boost::system::error_code ignored;
    socket().close(ignored);
  }

  void arm(asio::steady_timer& timer, Abort why) {
    // Only a weak reference is held, so a timer firing after the exchange is gone does nothing; a
    // cancelled wait arrives with an error and is ignored.
    timer.async_wait([weak = this->weak_from_this(), why](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->abort(why);
    });
  }

  void armHeaderWait(std::chrono::nanoseconds wait) {
    if (headSeen) return;
    header.expires_after(wait);
    arm(header, Abort::Header);
  }

  void finish() {
    total.cancel();
    header.cancel();
    cont.cancel();
  }
};

template <class Stream>
asio::awaitable<void> WriteBody(std::shared_ptr<Exchange<Stream>> x,
                                std::shared_ptr<base::AsyncPipe> pipe, bool expect_continue,
                                UpstreamTimeouts timeouts) {
  if (expect_continue) {
    // Either the interim answer (which cancels the timer) or the time-out lets the body go.
    x->cont.expires_after(timeouts.ExpectContinue);
    co_await x->cont.async_wait(kTuple);
  }
  for (;;) {
    auto next = co_await pipe->Read();
    // A failing source fails the whole exchange: abort closes the socket, Run's pending read ends,
    // and the source's own error is reported.
    if (!next) {
      x->bodySourceError = next.error();
      x->abort(Abort::BodySource);
      co_return;
    }
    if (!*next) break;
    const auto& bytes = **next;
    // Skipped because a chunk of size zero would tell the server the body is over.
    if (bytes.empty()) continue;
    // Each read goes out as one chunk in a single gathered write: 300 bytes become "12c\r\n", the
    // data, then "\r\n".
    const std::string size_line = fmt::format("{:x}\r\n", bytes.size());
    const std::array<asio::const_buffer, 3> pieces{asio::buffer(size_line), asio::buffer(bytes),
                                                   asio::buffer("\r\n", 2)};
    auto [ec, n] = co_await asio::async_write(x->stream, pieces, kTuple);
    if (ec) co_return;  // the reading half sees the broken connection
  }
  // The last chunk and an empty trailer end the body; only then does the header time-out start,
  // counted from the end of the request as for a bodyless one.
  auto [ec, n] = co_await asio::async_write(x->stream, asio::buffer("0\r\n\r\n", 5), kTuple);
  if (!ec) x->armHeaderWait(timeouts.ResponseHeader);
}

// A recorded abort reason wins over the socket error, which is then only the echo of the closed
// socket. Otherwise a clean end before any response reads as "EOF" and a cut-off message as
// "unexpected EOF".
std::string RequestFailureText(Abort reason, const boost::system::error_code& ec,
                               const std::optional<Error>& source_error) {
  switch (reason) {
    case Abort::Total:
      return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case Abort::Header:
      return "net/http: timeout awaiting response headers";
    case Abort::Cancelled:
      return "context canceled";
    case Abort::BodySource:
      return source_error ? source_error->message() : "request body failed";
    case Abort::None:
      break;
  }
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  return ErrorText(ec);
}

// Once the head has been passed on, any end of stream means the body was cut short, so all of them
// read as "unexpected EOF".
std::string BodyFailureText(Abort reason, const boost::system::error_code& ec) {
  switch (reason) {
    case Abort::Total:
      return "context deadline exceeded (Client.Timeout or context cancellation while reading "
             "body)";
    case Abort::Cancelled:
      return "context canceled";
    default:
      break;
  }
  if (ec == http::error::partial_message || ec == asio::error::eof ||
      ec == http::error::end_of_stream) {
    return "unexpected EOF";
  }
  return ErrorText(ec);
}

// "Get \"http://...\": <cause>", the cause's kind and code kept for the caller to test.
UpstreamOutcome RequestFailed(const UpstreamRequest& request, Error cause) {
  if (request.body) request.body->CloseWithError(Error(cause.message()));
  return UpstreamOutcome{
      .requestError =
          Error::Wrap(fmt::format("{} {}", URLErrorOp(request.method), base::Quote(request.url)),
                      std::move(cause)),
      .bodyError = std::nullopt};
}

UpstreamOutcome RequestFailed(const UpstreamRequest& request, const std::string& text) {
  return RequestFailed(request, Error(text));
}

template <class Stream>
asio::awaitable<UpstreamOutcome> Run(std::shared_ptr<Exchange<Stream>> x,
                                     const UpstreamRequest& request, const std::string& head,
                                     UpstreamSink& sink, const UpstreamTimeouts& timeouts) {
  const auto fail = [&](const std::string& text) { return RequestFailed(request, text); };

  {
    // On a plain connection the head usually fits in the socket at once.
    std::size_t written = 0;
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // On TLS written stays 0 and the whole head goes through async_write; on plain TCP only what
      // WriteSomeNow left, if it set no error.
      written = WriteSomeNow(x->stream, asio::buffer(head), ec);
    }
    if (!ec && written < head.size()) {
      auto [write_ec, n] = co_await asio::async_write(
          x->stream, asio::buffer(head.data() + written, head.size() - written), kTuple);
      ec = write_ec;
    }
    if (ec) co_return fail(RequestFailureText(x->reason, ec, x->bodySourceError));
  }
  bool expect_continue = false;
  // With Expect: 100-continue, WriteBody holds the body until a 100 answer or the ExpectContinue
  // time-out.
  for (const auto& [name, value] : request.headers) {
    if (base::EqualFold(name, "Expect") && base::EqualFold(value, "100-continue"))
      expect_continue = true;
  }
  if (request.body) {
    // The body is written in its own coroutine so the response is read meanwhile; a server may
    // answer before it has the whole body.
    base::Spawn(co_await asio::this_coro::executor, "upstream request body",
                WriteBody(x, request.body, expect_continue, timeouts));
  } else {
    // With no body the request is complete once the head is out, so the header wait starts now.
    x->armHeaderWait(timeouts.ResponseHeader);
  }

  // Beast reads what the buffer can hold, 512 bytes at the least: room for a whole body read
  // saves a system call per 512 bytes.
  boost::beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    // A fresh parser for each head, since after an interim answer the next head begins a new
    // message.
    parser.emplace();
    parser->header_limit(1 << 20);
    parser->body_limit(boost::none);
    // An answer to HEAD carries no body even when it names a length, so the parser must not wait
    // for one.
    if (base::EqualFold(request.method, "HEAD")) parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(x->stream, buffer, *parser, kTuple);
    if (ec) co_return fail(RequestFailureText(x->reason, ec, x->bodySourceError));
    const int status = static_cast<int>(parser->get().result_int());
    // 1xx answers other than 101 are dropped and the next head is read; a 100 also releases a body
    // held back for Expect.
    if (status >= 100 && status < 200 && status != 101) {
      if (status == 100) x->cont.cancel();
      continue;  // interim answers are not passed on
    }
    break;
  }
  // From here the header time-out no longer applies.
  x->headSeen = true;
  x->header.cancel();

  UpstreamResponseHead response{.status = static_cast<int>(parser->get().result_int()),
                                .headers = {},
                                .bodyInHand = parser->is_done() || buffer.size() > 0};
  for (const auto& field : parser->get()) {
    // The body arrives decoded, so its transfer coding means nothing downstream.
    if (base::EqualFold(field.name_string(), "Transfer-Encoding")) continue;
    response.headers.emplace_back(CanonicalHeaderKey(field.name_string()),
                                  std::string(field.value()));
  }
  // A connection is never reused, so it closes as soon as the response is in: the upstream's
  // own close would otherwise wake this loop once more for nothing while the answer is relayed.
  const auto close_when_done = [&] {
    if (!parser->is_done()) return;
    boost::system::error_code ignored;
    x->socket().close(ignored);
  };
  // Here this closes only responses that carry no body at all; the loop below repeats the check
  // after each read.
  close_when_done();
  co_await sink.head(std::move(response));

  // Not zero-filled: reads only ever hand on what they wrote.
  const auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kUpstreamReadBytes);
  while (!parser->is_done()) {
    parser->get().body().data = chunk.get();
    parser->get().body().size = kUpstreamReadBytes;
    // One read at a time, each passed on at once: server-sent events, long polls and progress
    // streams reach the visitor as the upstream writes them, not when a buffer is full.
    auto [ec, n] = co_await http::async_read_some(x->stream, buffer, *parser, kTuple);
    // need_buffer only means the chunk is full, not a failure: its bytes are passed on and the
    // loop reads again.
    if (ec == http::error::need_buffer) ec = {};
    // The parser lowers size by what it wrote: with an 8192-byte chunk and 3000 left, got is 5192.
    const std::size_t got = kUpstreamReadBytes - parser->get().body().size;
    if (!ec) close_when_done();
    if (got > 0) {
      const bool more = co_await sink.body(std::span<const std::uint8_t>(chunk.get(), got),
                                           !ec && parser->is_done());
      if (!more) co_return UpstreamOutcome{};
    }
    // Bytes read before a failure reach the sink first; the failure is then a body error, because
    // the head was already given out.
    if (ec) {
      co_return UpstreamOutcome{.requestError = std::nullopt,
                                .bodyError = Error(BodyFailureText(x->reason, ec))};
    }
  }
  co_return UpstreamOutcome{};
}

// The connection is open: the TLS handshake where there is one, then the exchange, all under
// the overall deadline and the caller's context.
template <class Stream>
asio::awaitable<UpstreamOutcome> Connected(std::shared_ptr<Exchange<Stream>> x,
                                           const UpstreamRequest& request, const std::string& head,
                                           UpstreamSink& sink, const UpstreamTimeouts& timeouts,
                                           Clock::time_point deadline,
                                           const std::shared_ptr<base::Context>& ctx) {
  auto executor = co_await asio::this_coro::executor;
  x->total.expires_at(deadline);
  x->arm(x->total, Abort::Total);
  base::Context::Subscription cancel_sub;
  if (ctx) {
    // The abort is posted to the exchange's executor rather than run in the callback, keeping all
    // Exchange state on that executor; the weak reference makes it a no-op once the exchange is
    // gone.
    cancel_sub = ctx->OnCancel([executor, weak = std::weak_ptr(x)] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->abort(Abort::Cancelled);
      });
    });
  }
  UpstreamOutcome outcome;
  bool ready = true;
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    SSL* ssl = x->stream.native_handle();
    if (auto prepared = PrepareTlsClient(ssl, request.tlsServerName); !prepared) {
      outcome = RequestFailed(request, prepared.error().message());
      ready = false;
    } else {
      auto [ec] = co_await x->stream.async_handshake(asio::ssl::stream_base::client, kTuple);
      if (ec) {
        // A handshake cut short by the deadline or cancellation reports that reason; otherwise a
        // failed certificate check is preferred over the bare TLS error.
        outcome = RequestFailed(request, x->reason == Abort::None
                                             ? TlsHandshakeError(ec, ssl).message()
                                             : RequestFailureText(x->reason, ec, {}));
        ready = false;
      }
    }
  }
  if (ready) outcome = co_await Run(x, request, head, sink, timeouts);
  // Whatever happened, timers are cancelled and the connection closed before the outcome goes
  // back.
  x->finish();
  boost::system::error_code ignored;
  x->socket().close(ignored);
  co_return outcome;
}

}  // namespace

// Uppercases the first letter and each one after a hyphen and lowercases the rest: "content-TYPE"
// becomes "Content-Type". A name that is not a token comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!IsHTTPToken(name)) return out;
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Keeps the first character and lowercases the rest: "GET" gives "Get", "DELETE" gives "Delete".
std::string URLErrorOp(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

asio::awaitable<UpstreamOutcome> PerformUpstreamHTTP(UpstreamRequest request, UpstreamSink& sink,
                                                     UpstreamTimeouts timeouts,
                                                     std::shared_ptr<base::Context> ctx) {
  // Taken before dialling, so the dial, the handshake and the exchange share one Total budget.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeouts.Total);
  const auto fail = [&](const std::string& text) { return RequestFailed(request, text); };

  // What a client library would refuse to put on the wire.
  if (!IsHTTPToken(request.method))
    co_return fail(fmt::format("net/http: invalid method {}", base::Quote(request.method)));
  for (const auto& [name, value] : request.headers) {
    if (!IsHTTPToken(name)) {
      co_return fail(fmt::format("net/http: invalid header field name {}", base::Quote(name)));
    }
    if (!IsHTTPFieldValue(value)) {
      co_return fail(fmt::format("net/http: invalid header field value for {}", base::Quote(name)));
    }
  }
  if (request.host.empty() || !IsHTTPFieldValue(request.host) ||
      request.host.find_first_of(" \t") != std::string::npos) {
    co_return fail(fmt::format("http: invalid Host header"));
  }

  // The Host line always comes first, from request.host; the caller's headers follow in their
  // order, names as given.
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.method,
                                 EscapeTarget(request.target), request.host);
  bool close_asked = false;
  for (const auto& [name, value] : request.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
    if (base::EqualFold(name, "Connection") && ContainsTokenFold(value, "close"))
      close_asked = true;
  }
  // A body of unknown length goes chunked; without one, POST, PUT and PATCH state a zero length
  // explicitly.
  if (request.body) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    head += "Content-Length: 0\r\n";
  }
  if (!close_asked) head += "Connection: close\r\n";  // no connection outlives its request
  head += "\r\n";

  auto executor = co_await asio::this_coro::executor;
  // The dial gets the whole Total time-out as its own limit too; its errors keep their kind when
  // wrapped.
  auto socket = co_await DialTCP(request.dialAddr, timeouts.Total, ctx);
  if (!socket && socket.error().kind() == ErrorKind::Cancelled) co_return fail("context canceled");
  if (!socket) co_return RequestFailed(request, std::move(socket.error()));

  UpstreamOutcome outcome;
  // Only the exact scheme "https" gets TLS; any other value is spoken as plain HTTP.
  if (request.scheme == "https") {
    auto tls = ClientTlsContext(request.caFile);
    if (!tls) co_return fail(tls.error().message());
    outcome = co_await Connected(std::make_shared<Exchange<asio::ssl::stream<tcp::socket>>>(
                                     executor, std::move(*socket), **tls),
                                 request, head, sink, timeouts, deadline, ctx);
  } else {
    outcome =
        co_await Connected(std::make_shared<Exchange<tcp::socket>>(executor, std::move(*socket)),
                           request, head, sink, timeouts, deadline, ctx);
  }
  // The body's writer may still wait on the pipe; the exchange is over either way.
  if (request.body) request.body->CloseWithError(Error("upstream exchange ended"));
  co_return outcome;
}

}  // namespace vantro::net
