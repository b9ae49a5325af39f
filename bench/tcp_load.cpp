// Load generator and target service for the TCP tunnel benchmark.
//
//   tcp_load serve                         prints the port, then serves until killed
//   tcp_load down   ADDR CONNS BYTES       each connection downloads BYTES; prints MB/s
//   tcp_load up     ADDR CONNS BYTES       each connection uploads BYTES; prints MB/s
//   tcp_load latency ADDR COUNT SIZE       one connection, COUNT echo round trips; p50/p99 µs
//   tcp_load setup  ADDR COUNT PARALLEL    connect, one-byte echo, close; connections/s
//   tcp_load hold   ADDR CONNS             opens CONNS echo-checked connections, prints
//                                          "ready N errors E", holds them until stdin closes
//
// Every connection starts with a 9-byte request: a mode letter and a 64-bit byte count.
// 'D': the service writes that many bytes and closes. 'U': it reads that many bytes and answers
// one byte. 'E': it echoes until the peer closes.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Awaited operations return their error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Size of the transfer buffers in ServeOne and Bulk; each read and each write moves at most this
// much.
constexpr std::size_t kChunk = 64 * 1024;

namespace {

tcp::endpoint Endpoint(const std::string& addr) {
  const auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

std::array<char, 9> Request(char mode, std::uint64_t bytes) {
  std::array<char, 9> r{};
  r[0] = mode;
  // The count is copied in host byte order, and ServeOne reads it back the same way, which matches
  // as long as both ends share a byte order.
  std::memcpy(r.data() + 1, &bytes, 8);
  return r;
}

asio::awaitable<bool> Connect(tcp::socket& s, const tcp::endpoint& ep) {
  auto [ec] = co_await s.async_connect(ep, kTuple);
  if (ec) co_return false;
  // Uses the error-code overload, so a failure to set TCP_NODELAY is ignored and the connection
  // still counts as made.
  s.set_option(tcp::no_delay(true), ec);
  co_return true;
}

// --- the service ---

asio::awaitable<void> ServeOne(tcp::socket s) {
  std::array<char, 9> req{};
  // Reads exactly the 9-byte request before acting; a short read or an error drops the connection.
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(req), kTuple);
  if (ec) co_return;
  std::uint64_t count = 0;
  std::memcpy(&count, req.data() + 1, 8);
  std::vector<char> buf(kChunk, 'd');
  if (req[0] == 'D') {
    while (count > 0) {
      const std::size_t len = std::min<std::uint64_t>(count, buf.size());
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), len), kTuple);
      if (wec) co_return;
      // Subtracts what was actually written, so the loop ends exactly at count; the socket closes
      // when the coroutine returns, which the downloader sees as end of stream.
      count -= w;
    }
  } else if (req[0] == 'U') {
    while (count > 0) {
      auto [rec, r] = co_await s.async_read_some(
          asio::buffer(buf.data(), std::min<std::uint64_t>(count, buf.size())), kTuple);
      if (rec) co_return;
      count -= r;
    }
    // The one-byte answer tells the uploader that every byte arrived.
    co_await asio::async_write(s, asio::buffer("k", 1), kTuple);
    // Wait for the peer to close, so the answer is not cut off by a reset.
    (void)co_await s.async_read_some(asio::buffer(buf), kTuple);
  } else {
    // Any letter other than D or U, such as 'E', echoes each read back until a read or write
    // fails, as at the peer's close.
    for (;;) {
      auto [rec, r] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (rec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), r), kTuple);
      if (wec) co_return;
    }
  }
  (void)n;
}

int Serve() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // endl flushes, so a script reading the pipe gets the port at once.
  std::cout << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acceptor.async_accept(kTuple);
          if (ec) continue;
          s.set_option(tcp::no_delay(true), ec);
          asio::co_spawn(io, ServeOne(std::move(s)), asio::detached);
        }
      },
      asio::detached);
  // Two threads run the same context, so connection coroutines may run on either one.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  return 0;
}

// --- the load ---

void Run(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  // Starts threads-1 extra runners and also runs on the caller; returns once every spawned
  // coroutine has finished.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}

int Bulk(const std::string& addr, int conns, std::uint64_t bytes, bool down) {
  asio::io_context io;
  const auto ep = Endpoint(addr);
  // Atomics, because coroutines on two threads update these totals.
  std::atomic<std::uint64_t> moved{0};
  std::atomic<int> errors{0};
  // The clock starts before any connect, so connection setup is part of the measured time.
  const auto start = Clock::now();
  for (int i = 0; i < conns; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket s(io);
          const bool connected = co_await Connect(s, ep);
          if (!connected) {
            errors++;
            co_return;
          }
          auto req = Request(down ? 'D' : 'U', bytes);
          co_await asio::async_write(s, asio::buffer(req), kTuple);
          std::vector<char> buf(kChunk, 'u');
          std::uint64_t done = 0;
          if (down) {
            for (;;) {
              // Reads until an error, normally end of stream after the service closes, so done
              // holds every byte received.
              auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
              done += n;
              if (ec) break;
            }
          } else {
            while (done < bytes) {
              const std::size_t len = std::min<std::uint64_t>(bytes - done, buf.size());
              auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf.data(), len), kTuple);
              if (ec) break;
              done += n;
            }
            char ack = 0;
            auto [ec, n] = co_await asio::async_read(s, asio::buffer(&ack, 1), kTuple);
            // A missing or wrong acknowledgement zeroes done, so the connection counts as an error
            // and adds nothing to moved.
            if (ec || ack != 'k') done = 0;
          }
          if (done != bytes) errors++;
          moved += done;
        },
        asio::detached);
  }
  Run(io, 2);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Decimal megabytes: 4 connections of 100000000 bytes in 2 s print 200.0 MB/s.
  std::printf("%.1f MB/s errors %d\n", static_cast<double>(moved.load()) / secs / 1e6,
              errors.load());
  return errors.load() == 0 ? 0 : 1;
}

int Latency(const std::string& addr, int count, std::size_t size) {
  asio::io_context io;
  std::vector<double> samples;
  int rc = 1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s(io);
        const bool connected = co_await Connect(s, Endpoint(addr));
        if (!connected) co_return;
        // 'E' with a count of 0, since the echo mode ignores the count.
        auto req = Request('E', 0);
        co_await asio::async_write(s, asio::buffer(req), kTuple);
        std::vector<char> out(size, 'p'), in(size);
        for (int i = 0; i < count + 100; ++i) {  // the first 100 warm up
          const auto t0 = Clock::now();
          auto [wec, w] = co_await asio::async_write(s, asio::buffer(out), kTuple);
          // Reads exactly size bytes back, so each sample is one full round trip of the message.
          auto [rec, r] = co_await asio::async_read(s, asio::buffer(in), kTuple);
          if (wec || rec) co_return;
          if (i >= 100)
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        // Reached only when every round trip succeeded; any failure leaves rc at 1 and the caller
        // prints failed.
        rc = 0;
      },
      asio::detached);
  // One thread, so samples and rc need no atomics.
  io.run();
  if (rc != 0 || samples.empty()) {
    std::printf("failed\n");
    return 1;
  }
  std::sort(samples.begin(), samples.end());
  // Indices into the sorted samples: with 1000 samples, p50 is element 500 and p99 element 990.
  std::printf("p50 %.1f us p99 %.1f us\n", samples[samples.size() / 2],
              samples[samples.size() * 99 / 100]);
  return 0;
}

int Setup(const std::string& addr, int count, int parallel) {
  asio::io_context io;
  const auto ep = Endpoint(addr);
  std::atomic<int> next{0}, errors{0};
  const auto start = Clock::now();
  for (int w = 0; w < parallel; ++w) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Workers share next, so across all of them exactly count attempts are made; fetch_add
          // gives each attempt to one worker.
          while (next.fetch_add(1) < count) {
            // Declared inside the loop, so each connection closes when its iteration ends.
            tcp::socket s(io);
            const bool connected = co_await Connect(s, ep);
            if (!connected) {
              errors++;
              continue;
            }
            auto req = Request('E', 0);
            char one = 'x';
            co_await asio::async_write(s, asio::buffer(req), kTuple);
            co_await asio::async_write(s, asio::buffer(&one, 1), kTuple);
            auto [ec, n] = co_await asio::async_read(s, asio::buffer(&one, 1), kTuple);
            // Only the read of the echoed byte decides success.
            if (ec) errors++;
          }
        },
        asio::detached);
  }
  Run(io, 2);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Attempts per second, failed ones included.
  std::printf("%.0f conn/s errors %d\n", count / secs, errors.load());
  return errors.load() == 0 ? 0 : 1;
}

// Opens the connections with at most kRampParallel attempts in flight, so the figure is about
// holding many connections, not about a burst of SYNs overflowing accept backlogs.
constexpr int kRampParallel = 256;

int Hold(const std::string& addr, int conns) {
  asio::io_context io;
  const auto ep = Endpoint(addr);
  // The sockets live in this vector rather than in the coroutines, so they stay open after their
  // coroutines finish.
  std::vector<std::unique_ptr<tcp::socket>> sockets(static_cast<std::size_t>(conns));
  std::atomic<int> next{0}, ready{0}, errors{0};
  for (int w = 0; w < std::min(conns, kRampParallel); ++w) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // fetch_add gives each index to exactly one worker, so no two coroutines touch the same
          // slot.
          for (int i; (i = next.fetch_add(1)) < conns;) {
            auto& s = sockets[static_cast<std::size_t>(i)];
            s = std::make_unique<tcp::socket>(io);
            const bool connected = co_await Connect(*s, ep);
            char one = 'h';
            bool ok = false;
            if (connected) {
              auto req = Request('E', 0);
              co_await asio::async_write(*s, asio::buffer(req), kTuple);
              co_await asio::async_write(*s, asio::buffer(&one, 1), kTuple);
              auto [ec, n] = co_await asio::async_read(*s, asio::buffer(&one, 1), kTuple);
              // Ready only if the echoed byte came back unchanged.
              ok = !ec && one == 'h';
            }
            if (ok) {
              ready++;
            } else {
              errors++;
            }
          }
        },
        asio::detached);
  }
  // One thread; run returns once every connection is checked, because no operation stays pending
  // on the held sockets.
  Run(io, 1);
  std::printf("ready %d errors %d\n", ready.load(), errors.load());
  std::fflush(stdout);
  std::string line;
  // Blocks until stdin closes; the connections stay open until the function returns and the vector
  // is destroyed.
  while (std::getline(std::cin, line)) {
  }
  return errors.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Raises the soft open-file limit to the hard limit so that thousands of sockets fit; if the
    // call fails, the limit stays as it was.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Each mode needs its exact argument count; anything else prints usage and exits with 2.
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 1 && a[0] == "serve") return Serve();
  if (a.size() == 4 && (a[0] == "down" || a[0] == "up")) {
    return Bulk(a[1], std::stoi(a[2]), std::stoull(a[3]), a[0] == "down");
  }
  if (a.size() == 4 && a[0] == "latency") return Latency(a[1], std::stoi(a[2]), std::stoul(a[3]));
  if (a.size() == 4 && a[0] == "setup") return Setup(a[1], std::stoi(a[2]), std::stoi(a[3]));
  if (a.size() == 3 && a[0] == "hold") return Hold(a[1], std::stoi(a[2]));
  std::fprintf(stderr, "usage: see the comment at the top of tcp_load.cpp\n");
  return 2;
}
