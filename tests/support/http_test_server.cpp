/*
 * Runs the test server on a single io_context thread. The constructor spawns an accept coroutine
 * and starts that thread. Each accepted socket gets its own coroutine, which reads requests one
 * after another, records a copy under the mutex, asks the handler for a reply and writes it. The
 * handler runs synchronously on that one thread, so two calls never overlap. requests() copies the
 * record under the same mutex from any thread.
 */
#include "support/http_test_server.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vantro::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Errors come back as the first tuple element instead of as exceptions, so a closed peer or a
// stopped acceptor just ends the coroutine.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Scans in sent order, so the first of a repeated header wins. An absent header and an empty value
// both give "", and only HasHeader tells them apart.
std::string HttpTestRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

bool HttpTestRequest::HasHeader(const std::string& name) const {
  for (const auto& field : headers) {
    if (EqualFold(field.first, name)) return true;
  }
  return false;
}

struct HttpTestServer::Impl {
  // Port 0 lets the OS choose a free port. The acceptor is open once the constructor returns, so
  // port() works before the thread runs. ioc is declared before acceptor, so it exists when the
  // acceptor is built from it.
  explicit Impl(Handler h)
      : handler(std::move(h)),
        acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      // Any accept error stops accepting for good.
      if (ec) co_return;
      asio::co_spawn(ioc, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      // The buffer outlives each request, so bytes of a pipelined next request read along with
      // this one stay there for the next read.
      auto [ec, n] = co_await http::async_read(socket, buffer, req, kUseTuple);
      if (ec) co_return;
      HttpTestRequest seen;
      seen.method = std::string(req.method_string());
      seen.target = std::string(req.target());
      for (const auto& field : req) {
        seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      seen.body = req.body();
      {
        std::lock_guard lock(mu);
        recorded.push_back(seen);
      }
      // Called without the lock held.
      const HttpTestReply reply = handler(seen);
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      res.keep_alive(req.keep_alive());
      // For HEAD, only Content-Length is set, to the body size; the body itself stays empty.
      if (req.method() == http::verb::head) {
        res.content_length(reply.body.size());
      } else {
        res.body() = reply.body;
        if (reply.chunked) {
          res.chunked(true);
        } else {
          // Sets Content-Length from the body.
          res.prepare_payload();
        }
      }
      // A HEAD reply announces the length a GET would have and carries no body.
      http::response_serializer<http::string_body> sr{res};
      boost::system::error_code wec;
      if (req.method() == http::verb::head) {
        std::tie(wec, std::ignore) = co_await http::async_write_header(socket, sr, kUseTuple);
      } else {
        std::tie(wec, std::ignore) = co_await http::async_write(socket, sr, kUseTuple);
      }
      if (wec) co_return;
      // When the client asked to close, the coroutine ends and the socket closes with its frame.
      if (!req.keep_alive()) co_return;
    }
  }

  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<HttpTestRequest> recorded;  // guarded by mu
};

HttpTestServer::HttpTestServer(Handler handler)
    : impl_(std::make_unique<Impl>(std::move(handler))) {
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  // The raw Impl pointer stays valid because the destructor joins this thread before impl_ goes
  // away.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

HttpTestServer::~HttpTestServer() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t HttpTestServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string HttpTestServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<HttpTestRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

}  // namespace vantro::testing
