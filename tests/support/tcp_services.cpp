#include "support/tcp_services.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/host_port.hpp"
#include "net/tcp_dial.hpp"

namespace vantro::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
// Completion results come back as tuples instead of exceptions, so every await checks its error
// code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct LocalService::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Members initialise in declaration order, so port must stay declared after acceptor.
  std::uint16_t port = acceptor.local_endpoint().port();
  std::atomic<int> accepted{0};
  std::atomic<int> open{0};
  std::set<std::shared_ptr<tcp::socket>> sockets;  // io thread only
  // Keeps io.run() from returning once Stop has closed the acceptor and every socket; the
  // destructor releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s) {
    asio::streambuf head;
    // async_read_until may read past the newline. Those extra bytes stay in head, and echo sends
    // them on.
    auto [ec, n] = co_await asio::async_read_until(*s, head, '\n', kTuple);
    std::string line;
    if (!ec) {
      std::istream in(&head);
      std::getline(in, line);
    }
    if (!ec && line == "bye") {
      co_await asio::async_write(*s, asio::buffer(std::string("bye")), kTuple);
    } else if (!ec && line.starts_with("send ")) {
      // For example, "send 300000" writes one 262144-byte block followed by one of 37856.
      const std::uint64_t total = std::stoull(line.substr(5));
      std::vector<char> block(256 * 1024);
      for (std::uint64_t at = 0; at < total;) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - at));
        // Each byte depends on its absolute offset, so a reader can check every byte against its
        // position.
        for (std::size_t k = 0; k < take; ++k) block[k] = PatternByte(at + k);
        auto [wec, put] = co_await asio::async_write(*s, asio::buffer(block.data(), take), kTuple);
        if (wec) break;
        at += put;
      }
    } else if (!ec && line.starts_with("pause ")) {
      // A service busy elsewhere: nothing is read for a while, then everything is echoed.
      asio::steady_timer pause(io, std::chrono::milliseconds(std::stoi(line.substr(6))));
      co_await pause.async_wait(kTuple);
      co_await echo(s, head, true);
    } else if (!ec && line == "reset") {
      // A service that crashes: the connection ends with a reset, not a close.
      boost::system::error_code ignored;
      // With zero linger, the close at the end of serve sends a reset instead of a FIN.
      s->set_option(asio::socket_base::linger(true, 0), ignored);
    } else if (!ec && line.starts_with("slow ")) {
      // A service that answers slowly: N bytes of PatternByte, a small piece every 5 ms.
      const std::uint64_t total = std::stoull(line.substr(5));
      std::array<char, 512> piece{};
      asio::steady_timer tick(io);
      for (std::uint64_t at = 0; at < total;) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - at));
        for (std::size_t k = 0; k < take; ++k) piece[k] = PatternByte(at + k);
        auto [wec, put] = co_await asio::async_write(*s, asio::buffer(piece.data(), take), kTuple);
        if (wec) break;
        at += put;
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(kTuple);
      }
    } else if (!ec && line == "stall") {
      // Holds the connection without reading until it is closed from the other side or Stop.
      (void)co_await s->async_wait(tcp::socket::wait_error, kTuple);
    } else if (!ec || ec == asio::error::eof) {
      std::string pending;
      if (line != "echo" && !ec) pending = line + "\n";
      if (!pending.empty()) co_await asio::async_write(*s, asio::buffer(pending), kTuple);
      co_await echo(s, head, !ec);
    }
    (void)n;
    boost::system::error_code ignored;
    // This cleanup is shared by every branch. Erasing the socket keeps the set down to the
    // connections Stop must close.
    s->close(ignored);
    sockets.erase(s);
    open--;
  }

  // Echoes what followed the first line in the same read, then (unless the stream has already
  // ended) everything else.
  asio::awaitable<void> echo(std::shared_ptr<tcp::socket> s, asio::streambuf& head, bool more) {
    // getline consumed the first line from head, so what remains are bytes that arrived after it
    // in the same read.
    const std::string early(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    if (!early.empty()) co_await asio::async_write(*s, asio::buffer(early), kTuple);
    std::vector<char> buf(64 * 1024);
    while (more) {
      auto [rec, got] = co_await s->async_read_some(asio::buffer(buf), kTuple);
      if (rec) break;
      auto [wec, put] = co_await asio::async_write(*s, asio::buffer(buf.data(), got), kTuple);
      (void)put;
      if (wec) break;
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io);
      auto [ec] = co_await acceptor.async_accept(*s, kTuple);
      // Closing the acceptor in Stop makes the pending accept complete with operation_aborted,
      // which ends the loop.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;  // a visitor that gave up before it was accepted
      s->set_option(tcp::no_delay(true), ec);
      accepted++;
      open++;
      // Registered before serve starts, so Stop can close it at any point.
      sockets.insert(s);
      asio::co_spawn(io, serve(s), asio::detached);
    }
  }
};

LocalService::LocalService() : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stop must run while the io thread still runs, because it waits for a handler on that thread.
LocalService::~LocalService() {
  Stop();
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t LocalService::port() const {
  return impl_->port;
}
std::string LocalService::address() const {
  return "127.0.0.1:" + std::to_string(port());
}
int LocalService::accepted() const {
  return impl_->accepted.load();
}
int LocalService::open() const {
  return impl_->open.load();
}

// Posted so that the socket set is touched only on the io thread. Calling it twice is harmless,
// since closing a closed socket only sets the ignored error.
void LocalService::Stop() {
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    for (const auto& s : impl_->sockets) s->close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

// Runs all connections concurrently on the calling thread and returns how many got back exactly
// their payload. error receives only the first failure. The prefix is sent but not expected back,
// so whatever listens at the address must consume it, as LocalService does with "echo\n".
int EchoRoundTrips(const std::string& address, int count, std::size_t bytes, std::string* error,
                   const std::string& prefix) {
  asio::io_context io;
  std::atomic<int> good{0};
  std::mutex mu;
  auto fail = [&](const std::string& why) {
    std::lock_guard lock(mu);
    if (error && error->empty()) *error = why;
  };
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // Each connection gets its own deterministic payload; for i = 2 the seed is 2*7919+17 =
          // 15855.
          std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 17u);
          std::string payload(bytes, '\0');
          for (auto& c : payload) c = static_cast<char>(rng());
          auto dialled = co_await net::DialTCP(address, std::chrono::seconds(20));
          if (!dialled) {
            fail(dialled.error().message());
            co_return;
          }
          struct Conn {
            explicit Conn(tcp::socket sock) : s(std::move(sock)) {}
            tcp::socket s;
            std::string out;
            bool write_ok = true;
          };
          // Shared ownership keeps the socket and buffer alive for the detached writer even after
          // this coroutine returns.
          auto conn = std::make_shared<Conn>(std::move(*dialled));
          conn->out = prefix + payload;
          // Write and read at the same time, as a real peer would: a large payload does not fit
          // into the socket buffers of the whole path.
          asio::co_spawn(
              io,
              [conn]() -> asio::awaitable<void> {
                auto [ec, n] = co_await asio::async_write(conn->s, asio::buffer(conn->out), kTuple);
                (void)n;
                if (ec) conn->write_ok = false;
              },
              asio::detached);
          std::string back(bytes, '\0');
          // async_read completes only when all `bytes` have arrived or an error occurs, so a short
          // count always comes with an error.
          auto [ec, n] = co_await asio::async_read(conn->s, asio::buffer(back), kTuple);
          if (ec || n != bytes) {
            fail("connection " + std::to_string(i) + ": read " + std::to_string(n) + " of " +
                 std::to_string(bytes) + ": " + ec.message());
          } else if (back != payload) {
            fail("connection " + std::to_string(i) + ": bytes differ");
          } else {
            good++;
          }
          boost::system::error_code ignored;
          conn->s.shutdown(tcp::socket::shutdown_both, ignored);
        },
        asio::detached);
  }
  // Returns once every connection coroutine has finished.
  io.run();
  return good.load();
}

// Only an IPv4 literal works here, since inet_pton does not resolve names. On any failure fd_
// stays -1, and Send and the reads then fail.
Visitor::Visitor(const std::string& address) {
  auto parts = base::SplitHostPort(address);
  if (!parts) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(parts->Port)));
  if (::inet_pton(AF_INET, parts->Host.c_str(), &sa.sin_addr) != 1) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

Visitor::~Visitor() {
  if (fd_ >= 0) ::close(fd_);
}

bool Visitor::Send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer produce an error return instead of a SIGPIPE that would end
    // the test.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Reads from `fd` into `out` for as long as `room(out)` asks for more bytes (at most that many at
// a time), the deadline has not passed and the peer has not closed. True when the peer closed.
bool ReadWhile(int fd, std::string& out, int timeout_ms,
               const std::function<std::size_t(std::string&)>& room) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // room is asked before every read and caps its size. For Read(10), after 6 bytes it returns 4,
  // so recv asks for at most 4.
  for (std::size_t want = room(out); want > 0; want = room(out)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or an interruption loops back, and the deadline check above then ends the
    // loop.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, want), 0);
    // A return of 0 means the peer closed; an error is reported the same way.
    if (got <= 0) return true;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return false;
}

}  // namespace

std::string Visitor::Read(std::size_t n, int timeout_ms) {
  std::string out;
  // Returns fewer than n bytes if the deadline passes or the peer closes first.
  ReadWhile(fd_, out, timeout_ms, [n](std::string& got) { return n - got.size(); });
  return out;
}

std::string Visitor::ReadUntil(const std::string& text, int timeout_ms) {
  std::string out;
  ReadWhile(fd_, out, timeout_ms, [&text](std::string& got) -> std::size_t {
    // Reads 4096 bytes at a time, so the result can extend past `text`.
    return got.find(text) == std::string::npos ? 4096 : 0;
  });
  return out;
}

bool Visitor::WaitClosed(int timeout_ms) {
  std::string drained;
  // True only if the peer closes before the deadline.
  return ReadWhile(fd_, drained, timeout_ms, [](std::string& got) -> std::size_t {
    got.clear();  // what is still on its way is of no interest
    return 65536;
  });
}

}  // namespace vantro::testing
