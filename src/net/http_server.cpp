/*
 * An HTTP/1.x server on Beast. Listen resolves and binds an acceptor on a strand of one loop, and
 * Serve spawns acceptLoop, which puts each accepted socket on a strand of the next loop, records
 * it in conns and spawns serveConnection. Each connection reads one request at a time, asks the
 * synchronous or the coroutine handler for a reply, and writes it either as a string body or as
 * file pieces through sendfile. Close marks the server closed under the mutex, posts the closing
 * of the acceptor and every recorded socket to their strands, and, off the I/O threads, waits on
 * the condition variable for the accept task and all connections to end. Impl is shared, and every
 * task holds it through shared_from_this, so it can outlive the HTTPServer.
 */
#include "net/http_server.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/host_port.hpp"
#include "base/io_runtime.hpp"
#include "base/logger.hpp"
#include "base/loop_group.hpp"
#include "base/spawn.hpp"
#include "net/proxy.hpp"
#include "net/tcp_dial.hpp"

namespace vantro::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Each awaited operation yields its error as a tuple element instead of throwing, so every failure
// below is checked inline.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What a request may carry before the connection is given up: the applications served here
// answer from the head alone.
constexpr std::size_t kHeaderLimit = 1 << 20;
// A body past this makes the parser fail, and that failure counts as malformed below, so the
// client gets a 400 and the connection is dropped.
constexpr std::size_t kBodyLimit = 1 << 20;

std::chrono::steady_clock::duration ToClock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Where Go's net.Listen would bind "host:port": the wildcard for an empty host (both families
// where the system has IPv6), a literal as it is, and the first IPv4 address of a name.
Result<tcp::endpoint> resolveListenEndpoint(const base::HostPort& hp, std::uint16_t port) {
  error_code ec;
  // The IPv6 wildcard; Listen falls back to the IPv4 wildcard if such a socket cannot be opened,
  // and turns v6_only off otherwise.
  if (hp.Host.empty()) return tcp::endpoint(tcp::v6(), port);
  const auto literal = asio::ip::make_address(hp.Host, ec);
  if (!ec) return tcp::endpoint(literal, port);
  // A synchronous lookup: it blocks the thread that calls Listen.
  tcp::resolver resolver(base::IoContext());
  const auto results = resolver.resolve(hp.Host, "", ec);
  if (ec || results.empty()) {
    return Failf("lookup {}: {}", hp.Host, ec ? ErrorText(ec) : "no such host");
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return tcp::endpoint(entry.endpoint().address(), port);
  }
  return tcp::endpoint(results.begin()->endpoint().address(), port);
}

// Accept failures worth another try, as Go's server sees them: they pass by themselves.
bool TemporaryAcceptError(const error_code& ec) {
  // Any other error ends the accept loop and is reported through the callback given to Serve.
  return ec == asio::error::interrupted || ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::timed_out;
}

}  // namespace

// The body gets a trailing newline, so "404 page not found" goes out as 19 bytes.
HTTPServerResponse PlainTextResponse(int status, std::string_view text) {
  return {.status = status,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}},
          .body = std::string(text) + "\n",
          .file = std::nullopt};
}

HTTPServerResponse NotFoundResponse() {
  return PlainTextResponse(404, "404 page not found");
}

struct HTTPServer::Impl : std::enable_shared_from_this<Impl> {
  // serveConnection uses asyncHandler whenever it is set, and handler otherwise.
  Handler handler;  // one of the two
  AsyncHandler asyncHandler;
  HTTPServerTimings timings;
  base::LoopGroup* loops = nullptr;  // null: the process runtime

  // With a loop group, each call may hand out a different loop, which spreads the acceptor and
  // connections across them.
  asio::io_context& nextLoop() { return loops ? loops->next() : base::IoContext(); }
  // A zero or negative WriteTimeout leaves the write with no deadline.
  void expireWrite(beast::tcp_stream& stream) const {
    if (timings.WriteTimeout.count() > 0) {
      stream.expires_after(ToClock(timings.WriteTimeout));
    } else {
      stream.expires_never();
    }
  }

  // Guards acceptor, address, ended, serving, closed, accepting, next_conn and conns.
  std::mutex mu;
  // Notified when the accept task ends and whenever a connection is forgotten; Close waits on it.
  std::condition_variable cv;
  std::unique_ptr<tcp::acceptor> acceptor;  // set by Listen, closed by Close
  std::string address;                      // as Listen reported it
  std::function<void(const Error&)> ended;  // set by Serve
  bool serving = false;
  bool closed = false;
  bool accepting = false;  // the accept task is running
  // Pre-incremented before use, so the first connection gets id 1.
  std::uint64_t next_conn = 0;
  // Open connections, so that Close can end them; each is touched on its own strand.
  std::unordered_map<std::uint64_t, std::shared_ptr<beast::tcp_stream>> conns;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serveConnection(std::uint64_t id,
                                        std::shared_ptr<beast::tcp_stream> stream);
  static HTTPServerRequest requestOf(const http::request<http::string_body>& req);
  // The handler's answer; a synchronous handler costs no coroutine frame per request.
  HTTPServerResponse answer(const http::request<http::string_body>& req) const;
  asio::awaitable<HTTPServerResponse> answerAsync(
      const http::request<http::string_body>& req) const;
  static HTTPServerResponse handlerFailed(std::string_view target, std::string_view what);
  // True when the connection may carry another request.
  asio::awaitable<bool> writeFileReply(beast::tcp_stream& stream,
                                       const http::request<http::string_body>& req,
                                       const HTTPServerResponse& reply) const;
  void forget(std::uint64_t id);
};

HTTPServer::HTTPServer(Handler handler, HTTPServerTimings timings)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->timings = timings;
}

HTTPServer::HTTPServer(AsyncHandler handler, HTTPServerTimings timings)
    : impl_(std::make_shared<Impl>()) {
  impl_->asyncHandler = std::move(handler);
  impl_->timings = timings;
}

// In the constructors shown, only the synchronous handler can be given a loop group.
HTTPServer::HTTPServer(Handler handler, HTTPServerTimings timings, base::LoopGroup& loops)
    : HTTPServer(std::move(handler), timings) {
  impl_->loops = &loops;
}

// Close may wait here, up to five seconds, for running connections to finish.
HTTPServer::~HTTPServer() {
  Close();
}

Result<std::string> HTTPServer::Listen(std::string_view address) {
  auto fail = [&](std::string_view cause) {
    return std::unexpected(Error(fmt::format("listen tcp {}: {}", address, cause)));
  };
  auto hp = base::SplitHostPort(address);
  if (!hp) return std::unexpected(Error(fmt::format("listen tcp: {}", hp.error().message())));
  // An empty port stays 0 and the system picks one; the bound address returned below tells the
  // caller which.
  std::uint16_t port = 0;
  const auto& p = hp->Port;
  if (!p.empty()) {
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // The end check rejects trailing junk such as "80x", which from_chars alone would accept as
    // 80.
    if (ec != std::errc() || end != p.data() + p.size()) {
      return fail(fmt::format("address {}: invalid port", p));
    }
  }
  auto endpoint = resolveListenEndpoint(*hp, port);
  if (!endpoint) return fail(endpoint.error().message());

  // The acceptor runs on a strand, and acceptLoop's code runs there too.
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(impl_->nextLoop()));
  error_code ec;
  acceptor->open(endpoint->protocol(), ec);
  if (ec && hp->Host.empty()) {
    // No IPv6 on this system: the IPv4 wildcard is what "every interface" means here.
    *endpoint = tcp::endpoint(tcp::v4(), port);
    ec.clear();
    acceptor->open(endpoint->protocol(), ec);
  }
  if (ec) return fail(fmt::format("socket: {}", ErrorText(ec)));
  if (endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // With v6_only off, the one IPv6 wildcard socket also takes IPv4 connections.
    acceptor->set_option(asio::ip::v6_only(false), ec);
  }
  // Lets a restarted server bind a port whose old connections still linger in TIME_WAIT.
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(*endpoint, ec);
  if (ec) return fail(fmt::format("bind: {}", ErrorText(ec)));
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen: {}", ErrorText(ec)));
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) return fail(ErrorText(ec));

  std::lock_guard lock(impl_->mu);
  // The acceptor was built outside the lock; if another Listen got there first or Close already
  // ran, this one is destroyed on return, which closes its socket.
  if (impl_->acceptor || impl_->closed) return fail("server already listening or closed");
  impl_->acceptor = std::move(acceptor);
  impl_->address = JoinHostPort(bound.address().to_string(), std::to_string(bound.port()));
  return impl_->address;
}

void HTTPServer::Serve(std::function<void(const Error&)> ended) {
  std::lock_guard lock(impl_->mu);
  // Without a prior Listen, on a second call, or after Close, this returns silently and `ended` is
  // never called.
  if (!impl_->acceptor || impl_->serving || impl_->closed) return;
  impl_->serving = true;
  impl_->ended = std::move(ended);
  // Set before spawning, so a Close that follows at once still waits for the task.
  impl_->accepting = true;
  base::Spawn(impl_->acceptor->get_executor(), "HTTP server accept loop", impl_->acceptLoop());
}

// A second Close posts nothing more and only waits again.
void HTTPServer::Close() {
  auto& s = *impl_;
  std::unique_lock lock(s.mu);
  if (!s.closed) {
    s.closed = true;
    if (s.acceptor) {
      // The acceptor and each stream are closed on their own strands, where their tasks run.
      asio::post(s.acceptor->get_executor(), [impl = impl_] {
        error_code ignored;
        impl->acceptor->close(ignored);
      });
    }
    for (auto& [id, stream] : s.conns) {
      asio::post(stream->get_executor(), [stream = stream] {
        error_code ignored;
        // The read or write a connection is waiting on then fails, and serveConnection leaves its
        // loop and calls forget.
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream->socket().close(ignored);
      });
    }
  }
  // On an I/O thread, waiting could block the very loop the tasks need to finish on, so it returns
  // at once.
  if (base::OnIoThread()) return;
  // Bounded, in case the I/O runtime has already been stopped under us.
  s.cv.wait_for(lock, std::chrono::seconds(5), [&] { return !s.accepting && s.conns.empty(); });
}

asio::awaitable<void> HTTPServer::Impl::acceptLoop() {
  auto self = shared_from_this();
  std::optional<Error> failure;
  for (;;) {
    // The new socket gets a strand on the next loop, while this coroutine stays on the acceptor's
    // strand.
    auto strand = asio::make_strand(nextLoop());
    auto [ec, socket] = co_await acceptor->async_accept(strand, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      {
        std::lock_guard lock(mu);
        if (closed) break;
      }
      if (!TemporaryAcceptError(ec)) {
        failure = Error(fmt::format("accept tcp {}: {}", address, ErrorText(ec)));
        break;
      }
      // Out of descriptors and the like: pause rather than spin, as Go's server does.
      base::Logf("http: Accept error: {}; retrying in 5ms", ErrorText(ec));
      // The timer sits on the strand made for a connection that never came, so the pause does not
      // occupy the acceptor's strand.
      asio::steady_timer pause(strand, std::chrono::milliseconds(5));
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code ignored;
    // Disables Nagle's algorithm, so a small reply is not held back waiting for more data.
    socket.set_option(tcp::no_delay(true), ignored);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu);
      // Checked under the lock Close takes: a connection is either in conns before Close walks it
      // or never recorded.
      if (closed) break;  // the socket closes with the stream
      id = ++next_conn;
      conns.emplace(id, stream);
    }
    base::Spawn(strand, "HTTP server connection", serveConnection(id, stream));
  }
  // The callback is copied under the lock but called after it, so it may call back into Close,
  // which takes the same mutex.
  std::function<void(const Error&)> report;
  {
    std::lock_guard lock(mu);
    accepting = false;
    if (failure) report = ended;
    cv.notify_all();
  }
  if (report) report(*failure);
}

void HTTPServer::Impl::forget(std::uint64_t id) {
  std::lock_guard lock(mu);
  conns.erase(id);
  // Close's wait may be waiting for exactly this last connection.
  cv.notify_all();
}

// The body is copied, and header fields keep the order and spelling they arrived in.
HTTPServerRequest HTTPServer::Impl::requestOf(const http::request<http::string_body>& req) {
  HTTPServerRequest request{.method = std::string(req.method_string()),
                            .target = std::string(req.target()),
                            .host = std::string(req[http::field::host]),
                            .headers = {},
                            .body = req.body()};
  for (const auto& field : req) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

HTTPServerResponse HTTPServer::Impl::answer(const http::request<http::string_body>& req) const {
  HTTPServerRequest request = requestOf(req);
  try {
    // An exception from the handler becomes a 500 reply, and the connection stays usable.
    return handler(request);
  } catch (const std::exception& e) {
    return handlerFailed(request.target, e.what());
  }
}

asio::awaitable<HTTPServerResponse> HTTPServer::Impl::answerAsync(
    const http::request<http::string_body>& req) const {
  HTTPServerRequest request = requestOf(req);
  // Copied, because the request is moved into the handler and the target is still needed for the
  // log line.
  const std::string target = request.target;
  std::string failure;
  try {
    co_return co_await asyncHandler(std::move(request));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return handlerFailed(target, failure);
}

HTTPServerResponse HTTPServer::Impl::handlerFailed(std::string_view target, std::string_view what) {
  // One failed request must not take the connection's task (and Close's wait) with it.
  base::Logf("http: handler for {} failed: {}", target, what);
  return PlainTextResponse(500, "Internal Server Error");
}

namespace {

// Sends `length` bytes of the file from `offset` straight from the page cache.
asio::awaitable<error_code> sendFileRange(beast::tcp_stream& stream, int fd, std::uint64_t offset,
                                          std::uint64_t length) {
  // sendfile writes to the raw descriptor, so the socket must not block: a full socket gives
  // EAGAIN, and the loop then awaits writability.
  auto& socket = stream.socket();
  error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  auto off = static_cast<off_t>(offset);
  while (length > 0) {
    // At most 1 GiB per call, so 3 GiB left takes at least three calls; sendfile advances `off`
    // itself.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
    const ssize_t n = ::sendfile(socket.native_handle(), fd, &off, want);
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    // Zero bytes with data still owed means the file ended before the range did.
    if (n == 0) co_return make_error_code(asio::error::eof);  // the file shrank under us
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return error_code(errno, boost::system::system_category());
    auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
    if (wec) co_return wec;
  }
  co_return error_code{};
}

bool bodyAllowed(int status) {
  // 1xx, 204 and 304 replies never carry a body, and HEAD replies are excluded by the caller.
  return status >= 200 && status != 204 && status != 304;
}

}  // namespace

asio::awaitable<bool> HTTPServer::Impl::writeFileReply(beast::tcp_stream& stream,
                                                       const http::request<http::string_body>& req,
                                                       const HTTPServerResponse& reply) const {
  // Only the head goes through Beast; the body is written by hand below, from text pieces or file
  // ranges.
  http::response<http::empty_body> res{static_cast<http::status>(reply.status), req.version()};
  bool has_length = false;
  for (const auto& [name, value] : reply.headers) {
    res.insert(name, value);
    if (beast::iequals(name, "Content-Length")) has_length = true;
  }
  res.keep_alive(req.keep_alive());
  const bool send_body = req.method() != http::verb::head && bodyAllowed(reply.status);
  bool chunked = false;
  // Without a Content-Length from the handler, HTTP/1.1 gets chunked framing and HTTP/1.0 marks
  // the end by closing; with one, the pieces are sent raw and must add up to it.
  if (send_body && !has_length) {
    if (req.version() >= 11) {
      res.chunked(true);
      chunked = true;
    } else {
      res.keep_alive(false);  // the end of the connection ends the body
    }
  }
  expireWrite(stream);
  http::response_serializer<http::empty_body> sr{res};
  auto [hec, hn] = co_await http::async_write_header(stream, sr, kTuple);
  if (hec) co_return false;
  if (send_body) {
    const auto& body = *reply.file;
    for (const auto& piece : body.pieces) {
      const std::uint64_t size = piece.text.empty() ? piece.length : piece.text.size();
      // Empty pieces are skipped, since a chunk of size zero would end a chunked body early.
      if (size == 0) continue;
      if (chunked) {
        // The chunk size goes in hex: a 4096-byte piece gets "1000\r\n".
        const auto head = fmt::format("{:x}\r\n", size);
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
        if (cec) co_return false;
      }
      if (!piece.text.empty()) {
        auto [tec, tn] = co_await asio::async_write(stream, asio::buffer(piece.text), kTuple);
        if (tec) co_return false;
      } else {
        const auto fec = co_await sendFileRange(stream, body.fd, piece.offset, piece.length);
        if (fec) co_return false;
      }
      if (chunked) {
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer("\r\n", 2), kTuple);
        if (cec) co_return false;
      }
    }
    if (chunked) {
      auto [cec, cn] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kTuple);
      if (cec) co_return false;
    }
  }
  // False when the client asked to close, or when HTTP/1.0 without a length forced it above.
  co_return res.keep_alive();
}

asio::awaitable<void> HTTPServer::Impl::serveConnection(std::uint64_t id,
                                                        std::shared_ptr<beast::tcp_stream> stream) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // Only between requests, and only when no pipelined bytes are already buffered: the first
    // bytes of the next request may take up to IdleTimeout, and the rest are parsed under
    // ReadTimeout.
    if (!first && timings.IdleTimeout.count() > 0 && buffer.size() == 0) {
      // Between requests the connection may idle longer than a request may take to arrive.
      stream->expires_after(ToClock(timings.IdleTimeout));
      auto [iec, got] = co_await stream->async_read_some(buffer.prepare(4096), kTuple);
      if (iec) break;
      buffer.commit(got);
    }
    // A fresh parser for each request, while the buffer carries leftover bytes from one request to
    // the next.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream->expires_after(ToClock(timings.ReadTimeout));
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, kTuple);
    if (ec) {
      // A request that cannot be read is answered once, like Go's server does, then dropped.
      const bool malformed = ec != http::error::end_of_stream && ec != beast::error::timeout &&
                             ec != asio::error::eof && ec != asio::error::operation_aborted &&
                             ec != asio::error::connection_reset &&
                             ec != asio::error::bad_descriptor;
      if (malformed) {
        http::response<http::string_body> res{http::status::bad_request, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.keep_alive(false);
        res.body() = "400 Bad Request";
        res.prepare_payload();
        expireWrite(*stream);
        // Its result is not checked, since the connection ends right after anyway.
        co_await http::async_write(*stream, res, kTuple);
      }
      break;
    }
    const auto& req = parser.get();
    // An if, not a conditional around the co_await: g++ 12 miscompiles those.
    HTTPServerResponse reply;
    if (asyncHandler) {
      reply = co_await answerAsync(req);
    } else {
      reply = answer(req);
    }
    if (reply.file) {
      const bool keep = co_await writeFileReply(*stream, req, reply);
      if (!keep) break;
      continue;
    }

    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    for (auto& [name, value] : reply.headers) res.insert(name, value);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    // Sets Content-Length or chunked framing from the body before any HEAD body is dropped, so a
    // HEAD reply announces the GET length.
    res.prepare_payload();
    // A HEAD reply announces the length a GET would have and carries no body.
    if (req.method() == http::verb::head) res.body().clear();
    expireWrite(*stream);
    auto [wec, wn] = co_await http::async_write(*stream, res, kTuple);
    // Stops on a write error or when the reply does not keep the connection alive.
    if (wec || !res.keep_alive()) break;
  }
  error_code ignored;
  // The send side is shut down before the close, so the peer sees the end of the stream after the
  // last reply.
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream->socket().close(ignored);
  // Last, so Close's wait can end only after this socket has been closed.
  forget(id);
}

}  // namespace vantro::net
