// A fast local HTTP/1.1 origin for the HTTP tunnel benchmark (bench/http_tunnel.sh): keep-alive,
// one I/O thread, so that the baseline measures the network path rather than the app.
//
//   http_origin <port>        prints "listening <port>" (port 0: any free port)
//
//   GET /small        13 bytes
//   GET /bytes?n=N    N bytes, streamed with a Content-Length
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Makes each awaited operation hand back its error code in a tuple instead of throwing, so a
// failed read or write ends just that connection with a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> Serve(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  // Lives across requests, so bytes read beyond one request, such as a pipelined next one, are
  // parsed on the next turn of the loop.
  boost::beast::flat_buffer buffer;
  std::vector<char> block(64 * 1024, 'x');
  for (;;) {
    // A fresh parser for each request, because a request_parser holds the state of a single
    // message.
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
    if (ec) co_return;
    const auto& req = parser.get();
    const std::string_view target = req.target();
    std::size_t size = 13;
    if (target.starts_with("/bytes?n=")) {
      const auto digits = target.substr(9);
      // When the digits do not parse, from_chars leaves size at 13, so the reply announces and
      // streams 13 bytes.
      std::from_chars(digits.data(), digits.data() + digits.size(), size);
    } else if (target != "/small") {
      size = 0;
    }
    const bool found = target == "/small" || target.starts_with("/bytes?n=");
    std::string head = std::string(found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                       "Content-Type: text/plain\r\nContent-Length: " + std::to_string(size) +
                       "\r\n" + (req.keep_alive() ? "" : "Connection: close\r\n") + "\r\n";
    // The 13-byte /small body goes out in the same write as the head.
    if (target == "/small") head += "Hello, world!";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
    if (wec) co_return;
    if (target.starts_with("/bytes?n=")) {
      // Streams size bytes in pieces of at most 64 KiB; n=150000 sends 65536, 65536 and then
      // 18928.
      for (std::size_t left = size; left > 0;) {
        const std::size_t piece = std::min(left, block.size());
        auto [bec, bn] =
            co_await asio::async_write(socket, asio::buffer(block.data(), piece), kTuple);
        if (bec) co_return;
        left -= piece;
      }
    }
    // Returning destroys the socket, which closes the connection the client asked to close.
    if (!req.keep_alive()) co_return;
  }
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    // Accept errors are skipped; each connection runs as its own coroutine on the one-thread
    // executor.
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

int main(int argc, char** argv) {
  const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::stoi(argv[1])) : 0;
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Printed after binding, so with port 0 the script learns the port the system chose; the flush
  // sends it at once through a pipe.
  std::printf("listening %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(ioc, Accept(acceptor), asio::detached);
  ioc.run();
}
