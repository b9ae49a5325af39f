/*
 * Drives a WebSocket client and a one-shot HTTP request against a loopback server from the test
 * thread, with no background threads. TestClient keeps all of its state in Impl: one io_context
 * that each call runs only until its own operation finishes or times out, a TLS client context
 * that skips certificate checks, the connection, and a read state shared with in-flight reads.
 * Dial must succeed before Send, Ping, ReadRaw or CloseCode, because each of them dereferences the
 * connection it creates. ReadRaw records the error that ends the connection, and WaitForEnd
 * reports it. HttpRequest builds its own loop and chains connect, write and read through nested
 * callbacks.
 */
#include "unit/edge_test_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/ws_stream_connection.hpp"

namespace vantro::edge::test_peer {

struct TestClient::Impl {
  // Shared with the read's completion handler, so a read that outlasts one ReadRaw call can still
  // land here and be collected by the next call. pending means a read is in flight; done means a
  // finished result is waiting to be taken.
  struct ReadState {
    beast::flat_buffer buffer;
    bool binary = false;
    bool pending = false;
    bool done = false;
    error_code ec;
  };

  // verify_none lets the client accept the test server's certificate without any trust store.
  Impl() : tls(asio::ssl::context::tls_client) { tls.set_verify_mode(asio::ssl::verify_none); }

  // Runs `op` on the client's loop until it completes or `timeout` passes.
  template <class T>
  std::optional<T> Await(asio::awaitable<T> op, std::chrono::milliseconds timeout = kWait) {
    // Held in a shared_ptr because the completion handler may run after Await has returned on
    // timeout, when a local would already be gone; the exception pointer is not examined.
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(ioc, std::move(op),
                   [result](std::exception_ptr, T value) { *result = std::move(value); });
    RunUntil(
        ioc, [result] { return result->has_value(); }, timeout);
    // Empty when the deadline passed first; the operation can still be pending on ioc and may
    // complete during a later call that runs the loop.
    return *result;
  }

  asio::io_context ioc;
  asio::ssl::context tls;
  // Null until Dial creates it.
  std::shared_ptr<net::WsStreamConnection> ws;
  std::shared_ptr<ReadState> read = std::make_shared<ReadState>();
  // Set by ReadRaw from the first read that fails; WaitForEnd loops until it holds.
  std::optional<error_code> ended;
  // Incremented by the handler that Dial installs, which runs on ioc during any later call that
  // runs the loop.
  int pongs = 0;
};

TestClient::TestClient() : impl_(std::make_unique<Impl>()) {}
TestClient::~TestClient() = default;

std::string TestClient::Dial(std::uint16_t port, bool secure, int* status,
                             const std::string& host) {
  Impl& im = *impl_;
  beast::tcp_stream stream(im.ioc);
  // as_tuple delivers the error as a value instead of throwing, so element 0 of the tuple is the
  // error code checked below.
  auto connected =
      im.Await(stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                    asio::as_tuple(asio::use_awaitable)));
  // A timeout (empty optional) and a connect error both give this text.
  if (!connected || std::get<0>(*connected)) return "connect failed";
  if (secure) {
    // The TCP stream is moved into the TLS stream, which owns the socket from here on.
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), im.tls);
    auto shook = im.Await(
        tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)));
    if (!shook || std::get<0>(*shook)) return "TLS handshake failed";
    im.ws = net::NewWsStreamConnection(net::AnyStream(std::move(tls)));
  } else {
    im.ws = net::NewWsStreamConnection(net::AnyStream(std::move(stream)));
  }
  // Captures im by reference; the connection is owned by the same Impl, so the handler cannot
  // outlive what it touches.
  im.ws->SetPongHandler([&im] { ++im.pongs; });
  // The host argument goes into the upgrade request, so tests can send a Host other than the
  // loopback address; the path is fixed.
  auto upgraded = im.Await(im.ws->Handshake(host, "/ws", "vantro-test"));
  if (!upgraded) return "handshake timed out";
  // status is written whenever the handshake finished in time, whether the upgrade was accepted or
  // refused.
  if (status) *status = im.ws->HandshakeStatus();
  // An empty string means success; otherwise the handshake's own error message explains the
  // refusal.
  return *upgraded ? "" : upgraded->error().message();
}

bool TestClient::Send(std::string data, bool binary) {
  // The bytes go to the heap and are passed to the coroutine lambda as a parameter, not a capture:
  // parameters are copied into the coroutine frame, while captures die with the temporary lambda,
  // and Write suspends after that.
  const auto bytes = std::make_shared<std::string>(std::move(data));
  auto written = impl_->Await([](std::shared_ptr<net::WsStreamConnection> ws,
                                 std::shared_ptr<std::string> bytes,
                                 bool binary) -> asio::awaitable<error_code> {
    co_return co_await ws->Write(
        {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}, binary);
  }(impl_->ws, bytes, binary));
  // True only when the write finished in time and returned no error.
  return written && !*written;
}

bool TestClient::Ping() {
  // True when the ping finished in time; what it returned is not checked.
  return impl_->Await(impl_->ws->Ping()).has_value();
}

std::optional<std::string> TestClient::ReadRaw(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  // A new read starts only when none is in flight and no finished result waits; otherwise this
  // call just waits on the earlier read, so a timed-out read is resumed rather than doubled.
  if (!im.read->pending && !im.read->done) {
    im.read->pending = true;
    im.read->buffer.clear();
    asio::co_spawn(im.ioc, im.ws->Read(im.read->buffer, im.read->binary),
                   [r = im.read](std::exception_ptr, error_code ec) {
                     r->pending = false;
                     r->done = true;
                     r->ec = ec;
                   });
  }
  RunUntil(
      im.ioc, [&im] { return im.read->done; }, timeout);
  // Timed out; the read stays pending and the next call picks it up.
  if (!im.read->done) return std::nullopt;
  // Taking the result lets the next call start a fresh read.
  im.read->done = false;
  if (im.read->ec) {
    // Any read error, including a normal close, is kept as the end of the connection and reported
    // as no message.
    im.ended = im.read->ec;
    return std::nullopt;
  }
  return beast::buffers_to_string(im.read->buffer.cdata());
}

std::optional<protocol::Message> TestClient::Read(std::chrono::milliseconds timeout) {
  auto raw = ReadRaw(timeout);
  if (!raw) return std::nullopt;
  auto msg = protocol::DecodeMessage(*raw);
  if (!msg) {
    // An undecodable message fails the running test but does not stop it; the caller sees no
    // message.
    ADD_FAILURE() << "undecodable message from the edge: " << *raw;
    return std::nullopt;
  }
  return *msg;
}

std::optional<error_code> TestClient::WaitForEnd(std::chrono::milliseconds timeout) {
  // One overall deadline: each ReadRaw gets only the time left, so with a 5 s timeout a message at
  // 1 s leaves 4 s for the next read. Messages read along the way are discarded.
  const auto deadline = Clock::now() + timeout;
  while (!impl_->ended && Clock::now() < deadline) {
    ReadRaw(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  // Empty when the connection was still open at the deadline.
  return impl_->ended;
}

std::uint16_t TestClient::CloseCode() {
  // 0 when the peer sent no close code.
  return impl_->ws->PeerCloseCode().value_or(0);
}

int TestClient::pongs() const {
  return impl_->pongs;
}

std::optional<HttpReply> HttpRequest(std::uint16_t port, const std::string& host, http::verb verb,
                                     const std::string& target) {
  // A loop of its own, so a request never runs handlers that belong to a TestClient.
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // done ends the wait and ok marks a reply read in full. The outer handlers capture the locals by
  // reference, which holds because they run only inside RunUntil below, while this frame is alive.
  auto ok = std::make_shared<bool>(false);
  auto done = std::make_shared<bool>(false);
  // 11 selects HTTP/1.1.
  auto req = std::make_shared<http::request<http::empty_body>>(verb, target, 11);
  req->set(http::field::host, host);
  auto buffer = std::make_shared<beast::flat_buffer>();
  auto res = std::make_shared<http::response<http::string_body>>();
  stream.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&, done, ok](error_code ec) {
        if (ec) {
          *done = true;
          return;
        }
        http::async_write(stream, *req, [&, done, ok](error_code ec, std::size_t) {
          if (ec) {
            *done = true;
            return;
          }
          auto parser = std::make_shared<http::response_parser<http::string_body>>();
          // A reply to HEAD announces a body length but sends no body; skip stops the parser from
          // waiting for one.
          if (req->method() == http::verb::head) parser->skip(true);
          http::async_read(stream, *buffer, *parser,
                           [done, ok, parser, res](error_code ec, std::size_t) {
                             if (!ec) *res = parser->release();
                             *ok = !ec;
                             *done = true;
                           });
        });
      });
  // Empty on timeout and on any connect, write or read error.
  if (!RunUntil(
          ioc, [done] { return *done; }, kWait) ||
      !*ok)
    return std::nullopt;
  // Absent headers come out as empty strings.
  return HttpReply{static_cast<int>(res->result_int()), std::string((*res)["X-Vantro-Edge"]),
                   std::string((*res)[http::field::content_type]), res->body()};
}

}  // namespace vantro::edge::test_peer
