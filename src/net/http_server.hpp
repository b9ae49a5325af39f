// A small HTTP/1.1 server for the program's own local web applications (the request inspector,
// later the static origin): a TCP listener at a Go-style listen address, keep-alive connections
// with read and write time-outs, and one handler that answers every request. It runs on the
// process I/O runtime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vantro::net {

struct HTTPServerRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string host;    // the Host header, "" when there is none
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HTTPServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A plain-text reply: the text and a line break, "text/plain; charset=utf-8" and "nosniff".
HTTPServerResponse PlainTextResponse(int status, std::string_view text);
// 404 with "404 page not found".
HTTPServerResponse NotFoundResponse();

struct HTTPServerTimings {
  // From a connection's first byte (or the end of its previous response) to a whole request.
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(5);
  // From the end of the request to the end of its response.
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);
};

class HTTPServer {
 public:
  using Handler = std::function<HTTPServerResponse(const HTTPServerRequest&)>;

  explicit HTTPServer(Handler handler, HTTPServerTimings timings = {});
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
