#include "edge/edge_http_visitor.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "edge/edge_http_exchanges.hpp"
#include "edge/edge_http_policy.hpp"
#include "edge/edge_metrics.hpp"
#include "edge/edge_registry.hpp"
#include "edge/edge_server.hpp"
#include "edge/edge_tcp_tunnels.hpp"
#include "net/http_tokens.hpp"
#include "protocol/binary_frames.hpp"
#include "protocol/http_start_documents.hpp"

namespace vantro::edge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkBytes = 32 * 1024;  // request-body bytes per frame

constexpr std::string_view kOfflinePage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Tunnel offline</title></head>\n"
    "<body><h1>502 Bad Gateway</h1>\n"
    "<p>The service behind this tunnel is not answering right now. Try again in a moment.</p>\n"
    "</body></html>\n";
constexpr std::string_view kTimeoutPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Tunnel timed out</title></head>\n"
    "<body><h1>504 Gateway Timeout</h1>\n"
    "<p>The service behind this tunnel took too long to answer.</p>\n"
    "</body></html>\n";

std::string_view View(beast::string_view s) {
  return {s.data(), s.size()};
}

// Fields that describe one connection rather than the message: they stop at the edge, both ways.
bool IsHopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "connection", "keep-alive",        "proxy-connection", "te",
      "trailer",    "transfer-encoding", "upgrade"};
  for (auto n : kNames) {
    if (beast::iequals(name, n)) return true;
  }
  return false;
}

std::optional<std::uint64_t> ParseLength(std::string_view text) {
  std::uint64_t n = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The visitor's fields in order, hop-by-hop ones left out, Host rewritten in place.
protocol::HeaderFields RequestFields(const http::fields& fields, std::string_view host_rewrite) {
  protocol::HeaderFields out;
  for (const auto& f : fields) {
    const auto name = View(f.name_string());
    if (IsHopByHop(name)) continue;
    const bool host = !host_rewrite.empty() && beast::iequals(name, "host");
    out.emplace_back(std::string(name), std::string(host ? host_rewrite : View(f.value())));
  }
  return out;
}

// The upgrade request as the upstream must see it: every field kept (the upgrade needs its
// Connection and Upgrade), Host rewritten in place.
std::string UpgradeRequestBytes(const http::request<http::empty_body>& req,
                                std::string_view host_rewrite) {
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", View(req.method_string()),
                                View(req.target()), req.version() / 10, req.version() % 10);
  for (const auto& f : req) {
    const auto name = View(f.name_string());
    const bool host = !host_rewrite.empty() && beast::iequals(name, "host");
    out += fmt::format("{}: {}\r\n", name, host ? host_rewrite : View(f.value()));
  }
  out += "\r\n";
  return out;
}

std::string OfflineReplyBytes() {
  return fmt::format(
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      kOfflinePage.size(), kOfflinePage);
}

// What the reply to one request depends on.
struct RequestFacts {
  unsigned version = 11;
  bool keep_alive = false;  // false too when the body has not been read
  bool is_head = false;
};

struct Reply {
  http::status status;
  std::string_view content_type;
  std::string body;
  std::vector<std::pair<http::field, std::string>> fields = {};
};

Reply TextReply(http::status status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body)};
}
Reply OfflineReply() {
  return {http::status::bad_gateway, "text/html; charset=utf-8", std::string(kOfflinePage)};
}

asio::awaitable<VisitorOutcome> WriteReply(const HttpVisitorContext& ctx, net::AnyStream& stream,
                                           const RequestFacts& facts, const Reply& reply) {
  http::response<http::string_body> res{reply.status, facts.version};
  res.set(http::field::server, ctx.server_name);
  res.set(http::field::content_type, reply.content_type);
  for (auto& [field, value] : reply.fields) res.set(field, value);
  res.body() = reply.body;
  res.keep_alive(facts.keep_alive);
  res.prepare_payload();
  if (facts.is_head) res.body().clear();
  stream.Lowest().expires_after(ctx.timings.WriteTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec && facts.keep_alive ? VisitorOutcome::KeepAlive : VisitorOutcome::Close;
}

// Shared by the two halves of one exchange, which run on the connection's strand.
struct ExchangeState {
  bool upload_done = false;  // the whole body went to the client (or there was none)
  bool stop_upload = false;  // the response is over: reading the body is pointless now
};

enum class Wait { Got, TimedOut, Closed };

// The next piece of the response, waiting at most `timeout`.
asio::awaitable<Wait> NextPart(HttpExchange& exchange, Clock::duration timeout, ResponsePart& out) {
  bool timed_out = false;
  auto part = co_await exchange.parts().ReceiveFor(timeout, timed_out);
  if (timed_out) co_return Wait::TimedOut;
  if (!part) co_return Wait::Closed;
  out = std::move(*part);
  co_return Wait::Got;
}

class Exchange {
 public:
  Exchange(HttpVisitorContext& ctx, net::AnyStream& stream, beast::flat_buffer& buffer,
           http::request_parser<http::empty_body>& head, std::shared_ptr<HttpExchange> exchange,
           const RequestFacts& facts)
      : ctx_(ctx),
        stream_(stream),
        buffer_(buffer),
        head_(head),
        exchange_(std::move(exchange)),
        facts_(facts) {}

  // Streams the body up while the answer streams down: a client may answer before the body is
  // all there, and an upstream that echoes as it reads needs both at once.
  asio::awaitable<VisitorOutcome> Run(bool has_body) {
    if (!has_body) {
      // Nothing to stream up: the answer alone, without a second task beside it.
      state_.upload_done = true;
      co_return co_await Respond();
    }
    auto [uploaded, outcome] = co_await (Upload(has_body) && Respond());
    (void)uploaded;
    co_return outcome;
  }

 private:
  asio::awaitable<bool> SendFrame(Result<protocol::Frame> frame) {
    if (!frame) co_return false;
    const bool sent = co_await exchange_->slot()->Send(OutFrame::FromFrame(std::move(*frame)),
                                                       ctx_.timings.SlotSendWait);
    co_return sent;
  }

  asio::awaitable<bool> Upload(bool has_body) {
    if (!has_body) {
      state_.upload_done = true;
      co_return true;
    }
    http::request_parser<http::buffer_body> body(std::move(head_));
    body.body_limit(boost::none);  // streamed, so any size
    std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
    for (;;) {
      body.get().body().data = chunk.get();
      body.get().body().size = kChunkBytes;
      stream_.Lowest().expires_after(ctx_.timings.ReadTimeout);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, body, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec || state_.stop_upload) break;
      const std::size_t got = kChunkBytes - body.get().body().size;
      const bool last = body.is_done();
      if (got > 0 || last) {
        const bool sent = co_await SendFrame(protocol::EncodeBinaryHTTPChunk(
            protocol::FrameHTTPRequestChunk, exchange_->id(),
            protocol::Bytes(reinterpret_cast<const std::uint8_t*>(chunk.get()), got), last));
        if (!sent || state_.stop_upload) break;
      }
      if (last) {
        state_.upload_done = true;
        co_return true;
      }
    }
    // No end flag goes out: a cut body must never pass for a whole one upstream. The request is
    // over for the visitor as well.
    if (!state_.stop_upload) {
      ctx_.exchanges.End(*exchange_);
      exchange_->parts().Close();
    }
    co_return false;
  }

  asio::awaitable<VisitorOutcome> Respond() {
    VisitorOutcome outcome = co_await Answer();
    ctx_.exchanges.End(*exchange_);
    exchange_->parts().Close();
    if (!state_.upload_done) {
      // The answer is complete (or lost) while the body is still coming: the connection cannot
      // carry another request, and the body reader is woken to finish.
      state_.stop_upload = true;
      stream_.Lowest().socket().cancel();
      outcome = VisitorOutcome::Close;
    }
    co_return outcome;
  }

  RequestFacts Facts() const {
    RequestFacts facts = facts_;
    if (!state_.upload_done) facts.keep_alive = false;
    return facts;
  }

  asio::awaitable<VisitorOutcome> Answer() {
    const auto timeout = ctx_.timings.ResponseTimeout;
    ResponsePart part;
    const Wait first = co_await NextPart(*exchange_, timeout, part);
    if (first == Wait::TimedOut) {
      const Reply reply{http::status::gateway_timeout, "text/html; charset=utf-8",
                        std::string(kTimeoutPage)};
      co_return co_await WriteReply(ctx_, stream_, Facts(), reply);
    }
    if (first == Wait::Closed && !state_.upload_done) {
      co_return VisitorOutcome::Close;  // the visitor's side failed: nobody to answer
    }
    const auto& start = part.Start;
    if (first == Wait::Closed || part.What != ResponsePart::Kind::Start || start.UpstreamOffline ||
        (start.Status == 502 && !start.Headers) || start.Status < 200 || start.Status > 999) {
      // The rest of this request's frames are dropped once it is forgotten.
      const Reply reply = OfflineReply();
      co_return co_await WriteReply(ctx_, stream_, Facts(), reply);
    }

    http::response<http::buffer_body> res;
    res.version(facts_.version);
    res.result(static_cast<unsigned>(start.Status));
    std::optional<std::uint64_t> length;
    bool length_unusable = false;
    for (const auto& [name, value] : start.Headers.value_or(protocol::HeaderFields{})) {
      // A field from the client must be a token with a value free of control characters:
      // anything else could split the visitor's response.
      if (!net::IsHTTPToken(name) || !net::IsHTTPFieldValue(value) || IsHopByHop(name)) continue;
      if (beast::iequals(name, "content-length")) {
        const auto n = ParseLength(value);
        if (!n || (length && *length != *n)) length_unusable = true;
        length = n;
        continue;
      }
      res.insert(name, value);
    }
    if (length_unusable) length.reset();
    const bool no_body = facts_.is_head || start.Status == 204 || start.Status == 304;
    if (start.Status == 204) length.reset();
    RequestFacts facts = Facts();
    bool chunked = false;
    if (length) {
      res.content_length(*length);  // also on HEAD: it describes what GET would send
    } else if (!no_body) {
      if (facts.version >= 11) {
        chunked = true;
      } else {
        facts.keep_alive = false;  // the end of the connection marks the end of the body
      }
    }
    res.keep_alive(facts.keep_alive);
    if (chunked) res.chunked(true);
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = true;
    http::response_serializer<http::buffer_body> sr{res};
    // The head goes out with the first piece of body when that piece is already here (a small
    // response arrives whole): one write, one segment for the visitor. It goes out alone before
    // any wait, so a streamed response shows its head at once.
    const auto write_head = [&]() -> asio::awaitable<bool> {
      if (sr.is_header_done()) co_return true;
      stream_.Lowest().expires_after(ctx_.timings.WriteTimeout);
      auto [hec, hn] = co_await http::async_write_header(stream_, sr, kTuple);
      co_return !hec;
    };

    std::uint64_t written = 0;
    if (!exchange_->parts().Ready()) {
      // The client's first piece of body usually came in the same read as the head, and the
      // connection's reader hands it over on its next turn: one turn of the loop here lets it,
      // and the two then leave in one write.
      co_await asio::post(asio::use_awaitable);
    }
    for (;;) {
      if (!exchange_->parts().Ready()) {
        const bool head_written = co_await write_head();
        if (!head_written) co_return VisitorOutcome::Close;
      }
      const Wait wait = co_await NextPart(*exchange_, timeout, part);
      // Anything but the next chunk cuts the response short: only closing can tell the visitor.
      if (wait != Wait::Got || part.What != ResponsePart::Kind::Chunk) {
        co_return VisitorOutcome::Close;
      }
      if (no_body) {
        if (part.Eof) break;
        continue;
      }
      std::size_t n = part.Bytes.size();
      bool overrun = false;
      if (length && n > *length - written) {
        n = static_cast<std::size_t>(*length - written);
        overrun = true;
      }
      if (n > 0) {
        res.body().data = part.Bytes.data();
        res.body().size = n;
        res.body().more = true;
        stream_.Lowest().expires_after(ctx_.timings.WriteTimeout);
        auto [ec, wn] = co_await http::async_write(stream_, sr, kTuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return VisitorOutcome::Close;
        written += n;
      }
      if (overrun) co_return VisitorOutcome::Close;  // more than the client announced
      if (part.Eof) break;
    }
    if (!chunked || no_body) {
      const bool head_written = co_await write_head();
      if (!head_written) co_return VisitorOutcome::Close;
    }
    if (!no_body) {
      if (length && written != *length) co_return VisitorOutcome::Close;
      if (chunked) {
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = false;
        stream_.Lowest().expires_after(ctx_.timings.WriteTimeout);
        auto [ec, wn] = co_await http::async_write(stream_, sr, kTuple);
        if (ec) co_return VisitorOutcome::Close;
      }
    }
    co_return facts.keep_alive ? VisitorOutcome::KeepAlive : VisitorOutcome::Close;
  }

  HttpVisitorContext& ctx_;
  net::AnyStream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::empty_body>& head_;
  const std::shared_ptr<HttpExchange> exchange_;
  const RequestFacts facts_;
  ExchangeState state_;
};

// A WebSocket upgrade: from here on the connection is a raw byte stream of the tunnel, carried
// like a TCP visitor, and the client opens its own connection to the upstream.
asio::awaitable<VisitorOutcome> HandOver(HttpVisitorContext& ctx, net::AnyStream& stream,
                                         beast::flat_buffer& buffer,
                                         const http::request<http::empty_body>& req,
                                         const TunnelInfo& tunnel, std::string_view host_rewrite,
                                         const RequestFacts& facts) {
  if (stream.Secure()) {
    // The byte-stream machinery works on plain sockets; TLS would need a relay of its own.
    const Reply reply = TextReply(http::status::not_implemented,
                                  "WebSocket upgrades on HTTP tunnels are not available on this "
                                  "edge's TLS listener\n");
    co_return co_await WriteReply(ctx, stream, facts, reply);
  }
  {
    auto slot = ctx.pick_slot(tunnel.ClientID, ctx.exchanges.NextTurn(tunnel.TunnelID));
    const Reply offline = OfflineReply();
    if (!slot) co_return co_await WriteReply(ctx, stream, facts, offline);
    std::string initial = UpgradeRequestBytes(req, host_rewrite);
    const auto pending = buffer.cdata();
    initial.append(static_cast<const char*>(pending.data()), pending.size());
    buffer.consume(buffer.size());
    stream.Lowest().expires_never();
    auto visitor = ctx.tcp.Adopt(tunnel.TunnelID, std::move(slot), stream.Lowest().release_socket(),
                                 std::move(initial), OfflineReplyBytes());
    // A tunnel that ended meanwhile may have missed this visitor when it closed its own.
    if (visitor && !ctx.registry.HasTunnel(tunnel.TunnelID)) visitor->Close();
    co_return VisitorOutcome::HandedOver;
  }
}

}  // namespace

asio::awaitable<VisitorOutcome> ServeTunnelRequest(HttpVisitorContext& ctx, net::AnyStream& stream,
                                                   beast::flat_buffer& buffer,
                                                   http::request_parser<http::empty_body>& head,
                                                   const TunnelInfo& tunnel,
                                                   const asio::ip::address& visitor) {
  const auto& req = head.get();
  const bool has_body = !head.is_done();
  RequestFacts facts;
  facts.version = req.version();
  // A request whose body is not read here leaves the connection unusable for the next one.
  facts.keep_alive = req.keep_alive() && !has_body;
  facts.is_head = req.method() == http::verb::head;
  if (ctx.metrics) ctx.metrics->visitorRequest();

  if (tunnel.Protocol != "http") {
    const Reply reply =
        TextReply(http::status::not_found,
                  fmt::format("{} carries TCP connections, not HTTP requests\n", tunnel.SubDomain));
    co_return co_await WriteReply(ctx, stream, facts, reply);
  }

  const protocol::HTTPPolicy policy = tunnel.HTTPPolicy.value_or(protocol::HTTPPolicy{});
  std::optional<std::string_view> authorization;
  if (auto it = req.find(http::field::authorization); it != req.end()) {
    authorization = View(it->value());
  }
  const auto verdict = ctx.policy.Check(tunnel.TunnelID, policy, visitor, authorization);
  if (ctx.metrics && verdict.Status != 0) {
    ctx.metrics->policyRefusal(verdict.Status == 403   ? PolicyRefusal::Network
                               : verdict.Status == 429 ? PolicyRefusal::Rate
                                                       : PolicyRefusal::Auth);
  }
  switch (verdict.Status) {
    case 0:
      break;
    case 403: {
      const Reply reply = TextReply(http::status::forbidden,
                                    "403 forbidden: your network may not use this tunnel\n");
      co_return co_await WriteReply(ctx, stream, facts, reply);
    }
    case 429: {
      auto reply = TextReply(http::status::too_many_requests, "429 too many requests\n");
      reply.fields.emplace_back(http::field::retry_after,
                                std::to_string(verdict.RetryAfterSeconds));
      co_return co_await WriteReply(ctx, stream, facts, reply);
    }
    default: {
      auto reply = TextReply(http::status::unauthorized, "401 unauthorized\n");
      reply.fields.emplace_back(http::field::www_authenticate, "Basic realm=\"vantro\"");
      co_return co_await WriteReply(ctx, stream, facts, reply);
    }
  }

  if (boost::beast::websocket::is_upgrade(req)) {
    co_return co_await HandOver(ctx, stream, buffer, req, tunnel, policy.HostRewrite, facts);
  }

  auto slot = ctx.pick_slot(tunnel.ClientID, ctx.exchanges.NextTurn(tunnel.TunnelID));
  const Reply offline = OfflineReply();
  if (!slot) co_return co_await WriteReply(ctx, stream, facts, offline);
  const auto executor = co_await asio::this_coro::executor;
  auto exchange = ctx.exchanges.Begin(tunnel.TunnelID, slot, executor);
  if (!exchange) co_return co_await WriteReply(ctx, stream, facts, offline);
  if (!ctx.registry.HasTunnel(tunnel.TunnelID)) {
    // Ended between the lookup and now; its requests were answered already.
    ctx.exchanges.End(*exchange);
    co_return co_await WriteReply(ctx, stream, facts, offline);
  }

  protocol::HTTPRequestStartPayload start;
  start.Method = std::string(View(req.method_string()));
  start.Path = std::string(View(req.target()));
  start.Headers = RequestFields(req, policy.HostRewrite);
  start.HasBody = has_body;
  start.RemoteAddr = Unmapped(visitor).to_string();
  auto frame = protocol::EncodeBinaryHTTPRequestStart(tunnel.TunnelID, exchange->id(),
                                                      protocol::EncodeJSON(start));
  bool sent = false;
  if (frame) {
    sent = co_await slot->Send(OutFrame::FromFrame(std::move(*frame)), ctx.timings.SlotSendWait);
  }
  if (!sent) {
    ctx.exchanges.End(*exchange);
    co_return co_await WriteReply(ctx, stream, facts, offline);
  }

  if (has_body && facts.version >= 11) {
    // The policy let the request through, so the visitor may send the body it is holding back.
    if (auto expect = req.find(http::field::expect);
        expect != req.end() && beast::iequals(View(expect->value()), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.Lowest().expires_after(ctx.timings.WriteTimeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
      if (ec) {
        ctx.exchanges.End(*exchange);
        co_return VisitorOutcome::Close;
      }
    }
  }

  facts.keep_alive = req.keep_alive();
  Exchange run(ctx, stream, buffer, head, std::move(exchange), facts);
  co_return co_await run.Run(has_body);
}

}  // namespace vantro::edge
