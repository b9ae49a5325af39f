// A small HTTP/1.1 server for the program's own local web applications (the request inspector,
// the static origin): a TCP listener at a Go-style listen address, keep-alive connections
// with read and write time-outs, and one handler that answers every request. It runs on the
// process I/O runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace vantro::base {
class LoopGroup;
}

namespace vantro::net {

struct HTTPServerRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string host;    // the Host header, "" when there is none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = {};  // at most 1 MiB
};

// A body sent from an open file while it is written, so that a large file is never held in
// memory: literal text and byte ranges of the file, in order (a multipart reply mixes both). The
// headers are sent as given: without a Content-Length the body goes chunked.
struct HTTPFileBody {
  struct Piece {
    std::string text;  // sent when not empty; otherwise the file's bytes below
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  int fd = -1;
  std::shared_ptr<const void> keep_open;  // owns fd until the reply is written
  std::vector<Piece> pieces;              // none for HEAD and bodiless replies
};

struct HTTPServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<HTTPFileBody> file;  // instead of body
};

// A plain-text reply: the text and a line break, "text/plain; charset=utf-8" and "nosniff".
HTTPServerResponse PlainTextResponse(int status, std::string_view text);
// 404 with "404 page not found".
HTTPServerResponse NotFoundResponse();

struct HTTPServerTimings {
  // From a connection's first byte (or the end of its previous response) to a whole request.
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(5);
  // From the end of the request to the end of its response; zero for none.
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for the first byte of its next request; zero for
  // ReadTimeout. ReadTimeout then runs from that byte.
  std::chrono::nanoseconds IdleTimeout = std::chrono::nanoseconds(0);
};

class HTTPServer {
 public:
  using Handler = std::function<HTTPServerResponse(const HTTPServerRequest&)>;
  // For answers that wait on other I/O (an upstream request): runs on the connection's loop
  // without holding it up.
  using AsyncHandler = std::function<boost::asio::awaitable<HTTPServerResponse>(HTTPServerRequest)>;

  explicit HTTPServer(Handler handler, HTTPServerTimings timings = {});
  HTTPServer(AsyncHandler handler, HTTPServerTimings timings);
  // The same, with connections on `loops` instead of the process runtime: for handlers that
  // block on disk reads, which must not hold up the tunnel's loops. The group outlives the
  // server.
  HTTPServer(Handler handler, HTTPServerTimings timings, base::LoopGroup& loops);
  ~HTTPServer();  // Close()
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds a listener at "host:port" ("127.0.0.1:4040", ":5555", "localhost:0", "[::1]:4040"); an
  // empty host listens on every interface. Returns the address the listener reports
  // ("127.0.0.1:4040", "[::]:5555"). Errors read "listen tcp <address>: <cause>". Once only.
  Result<std::string> Listen(std::string_view address);

  // Starts accepting on the listener; the handler runs on I/O threads, possibly concurrently.
  // Failures that may pass (out of descriptors and the like) are retried; any other failure
  // stops accepting and is handed to `ended` ("accept tcp <address>: <cause>"). Close is no
  // failure.
  void Serve(std::function<void(const Error&)> ended = nullptr);

  // Stops accepting, closes the listener and every open connection and, unless called from an
  // I/O thread, waits until their tasks have ended. Safe to call again.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantro::net
