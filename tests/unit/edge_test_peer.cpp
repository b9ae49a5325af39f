#include "unit/edge_test_peer.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vantro::edge::test_peer {

struct TestClient::Impl {
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  struct ReadState {
    beast::flat_buffer buffer;
    bool pending = false;
    bool done = false;
    error_code ec;
  };

  Impl() : tls(asio::ssl::context::tls_client) { tls.set_verify_mode(asio::ssl::verify_none); }

  template <class F>
  void With(F&& f) {
    if (plain) {
      f(*plain);
    } else {
      f(*secure);
    }
  }

  asio::io_context ioc;
  asio::ssl::context tls;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<SecureWs> secure;
  std::shared_ptr<ReadState> read = std::make_shared<ReadState>();
  std::optional<error_code> ended;
  int pongs = 0;
};

TestClient::TestClient() : impl_(std::make_unique<Impl>()) {}
TestClient::~TestClient() = default;

std::string TestClient::Dial(std::uint16_t port, bool secure, int* status,
                             const std::string& host) {
  struct State {
    bool done = false;
    error_code ec;
  };
  Impl& im = *impl_;
  auto st = std::make_shared<State>();
  beast::tcp_stream stream(im.ioc);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                       [st](error_code ec) { st->ec = ec, st->done = true; });
  if (!RunUntil(
          im.ioc, [st] { return st->done; }, kWait) ||
      st->ec)
    return "connect failed";
  if (secure) {
    im.secure = std::make_unique<Impl::SecureWs>(std::move(stream), im.tls);
    st->done = false;
    im.secure->next_layer().async_handshake(asio::ssl::stream_base::client,
                                            [st](error_code ec) { st->ec = ec, st->done = true; });
    if (!RunUntil(
            im.ioc, [st] { return st->done; }, kWait) ||
        st->ec) {
      return "TLS handshake failed";
    }
  } else {
    im.plain = std::make_unique<Impl::PlainWs>(std::move(stream));
  }
  auto response = std::make_shared<websocket::response_type>();
  st->done = false;
  im.With([&](auto& ws) {
    ws.control_callback([&im](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++im.pongs;
    });
    ws.async_handshake(*response, host, "/ws",
                       [st, response](error_code ec) { st->ec = ec, st->done = true; });
  });
  if (!RunUntil(
          im.ioc, [st] { return st->done; }, kWait))
    return "handshake timed out";
  if (status) *status = response->result_int();
  return st->ec ? st->ec.message() : "";
}

bool TestClient::Send(std::string data, bool binary) {
  struct State {
    std::string data;
    bool done = false;
    error_code ec;
  };
  auto st = std::make_shared<State>();
  st->data = std::move(data);
  impl_->With([&](auto& ws) {
    ws.binary(binary);
    ws.async_write(asio::buffer(st->data),
                   [st](error_code ec, std::size_t) { st->ec = ec, st->done = true; });
  });
  return RunUntil(
             impl_->ioc, [st] { return st->done; }, kWait) &&
         !st->ec;
}

bool TestClient::Ping() {
  auto done = std::make_shared<bool>(false);
  impl_->With([&](auto& ws) { ws.async_ping({}, [done](error_code) { *done = true; }); });
  return RunUntil(
      impl_->ioc, [done] { return *done; }, kWait);
}

std::optional<std::string> TestClient::ReadRaw(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  if (!im.read->pending && !im.read->done) {
    im.read->pending = true;
    im.read->buffer.clear();
    im.With([&](auto& ws) {
      ws.async_read(im.read->buffer, [r = im.read](error_code ec, std::size_t) {
        r->pending = false;
        r->done = true;
        r->ec = ec;
      });
    });
  }
  RunUntil(
      im.ioc, [&im] { return im.read->done; }, timeout);
  if (!im.read->done) return std::nullopt;
  im.read->done = false;
  if (im.read->ec) {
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
    ADD_FAILURE() << "undecodable message from the edge: " << *raw;
    return std::nullopt;
  }
  return *msg;
}

std::optional<error_code> TestClient::WaitForEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!impl_->ended && Clock::now() < deadline) {
    ReadRaw(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  return impl_->ended;
}

std::uint16_t TestClient::CloseCode() {
  std::uint16_t code = 0;
  impl_->With([&](auto& ws) { code = ws.reason().code; });
  return code;
}

int TestClient::pongs() const {
  return impl_->pongs;
}

std::optional<HttpReply> HttpRequest(std::uint16_t port, const std::string& host, http::verb verb,
                                     const std::string& target) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  auto ok = std::make_shared<bool>(false);
  auto done = std::make_shared<bool>(false);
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
          if (req->method() == http::verb::head) parser->skip(true);
          http::async_read(stream, *buffer, *parser,
                           [done, ok, parser, res](error_code ec, std::size_t) {
                             if (!ec) *res = parser->release();
                             *ok = !ec;
                             *done = true;
                           });
        });
      });
  if (!RunUntil(
          ioc, [done] { return *done; }, kWait) ||
      !*ok)
    return std::nullopt;
  return HttpReply{static_cast<int>(res->result_int()), std::string((*res)["X-Vantro-Edge"]),
                   std::string((*res)[http::field::content_type]), res->body()};
}

}  // namespace vantro::edge::test_peer
