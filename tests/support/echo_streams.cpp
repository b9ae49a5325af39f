/*
 * Drives every EchoStreams connection from one background poll loop. The constructor dials each
 * connection, then a thread writes the prefix and that connection's own pattern, and checks every
 * byte that comes back against the pattern at the same offset. Connection state and totals sit in
 * Impl under one mutex: the loop holds it while it sends and receives, and WaitDelivered,
 * WaitEnded and Totals take it to read. The loop returns once no connection is open or once the
 * destructor sets stop; the destructor joins it before closing any leftover sockets.
 */
#include "support/echo_streams.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/tcp_services.hpp"
#include "support/wait_until.hpp"

namespace vantro::testing {
namespace {

// Sent ahead of the pattern on each connection. Replies are compared from pattern offset 0, so
// these bytes are not expected back.
constexpr std::string_view kPrefix = "echo\n";

// Byte i of connection c's stream: far apart per connection, so bytes crossing over show.
char StreamByte(int c, std::uint64_t i) {
  // The shift by 40 puts connections 2^40 positions apart in the pattern: connection 1's byte 0 is
  // PatternByte(2^40).
  return PatternByte(i + (static_cast<std::uint64_t>(c) << 40));
}

// How many of the first `written` bytes of a connection are pattern bytes.
std::uint64_t PatternBytes(std::uint64_t written) {
  // With the 5-byte prefix, 3 written gives 0 and 12 written gives 7.
  return written > kPrefix.size() ? written - kPrefix.size() : 0;
}

// Splits at the last colon and accepts only an IPv4 literal host; returns -1 when there is no
// colon, the host does not parse, or socket or connect fails. The connect blocks, and only then is
// the socket made non-blocking, so that the poll loop's send and recv return EAGAIN instead of
// stalling.
int Dial(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

std::string EchoTotals::Describe() const {
  return fmt::format(
      "{} connections: {} completed, {} cut, {} refused; bytes sent {}, delivered {}, "
      "corrupted {}",
      connections, completed, cut, refused, sent, delivered, corrupted);
}

struct EchoStreams::Impl {
  struct Conn {
    int fd = -1;
    std::uint64_t written = 0;   // prefix included
    std::uint64_t received = 0;  // checked bytes, corrupted ones included
    bool ended = false;
    bool completed = false;
  };

  std::uint64_t bytes_each = 0;
  std::vector<Conn> conns;
  mutable std::mutex mu;  // guards conns and totals against the readers of Totals()
  EchoTotals totals;
  std::atomic<bool> stop{false};
  std::thread thread;

  // Counts the connection once, as completed or cut. Setting fd to -1 keeps the destructor from
  // closing it again, and ended drops it from polling.
  void end(Conn& c, bool completed) {
    close(c.fd);
    c.fd = -1;
    c.ended = true;
    c.completed = completed;
    (completed ? totals.completed : totals.cut)++;
  }

  // Each round snapshots the open connections under the lock and polls without it for up to 20 ms,
  // so the Wait calls are not held up. It then relocks and does the I/O. POLLOUT is asked for only
  // while bytes remain to send.
  void run() {
    std::vector<char> out(64 * 1024);
    std::vector<char> in(64 * 1024);
    std::vector<pollfd> fds;
    std::vector<std::size_t> index;
    while (!stop.load()) {
      fds.clear();
      index.clear();
      {
        std::lock_guard lock(mu);
        for (std::size_t i = 0; i < conns.size(); ++i) {
          const Conn& c = conns[i];
          if (c.ended) continue;
          const bool more = c.written < kPrefix.size() + bytes_each;
          fds.push_back({c.fd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0});
          index.push_back(i);
        }
      }
      // Every connection has ended, so the thread finishes and the destructor's join returns at
      // once.
      if (fds.empty()) return;
      if (poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) return;
      std::lock_guard lock(mu);
      for (std::size_t k = 0; k < fds.size(); ++k) {
        const int id = static_cast<int>(index[k]);
        Conn& c = conns[index[k]];
        if (fds[k].revents & POLLOUT) {
          std::size_t n = 0;
          // Fills up to 64 KiB from the current write offset: offsets below the prefix size come
          // from kPrefix, later ones from the pattern. For example, with 3 written, out[0] is
          // kPrefix[3] and out[2] is StreamByte(id, 0).
          for (; n < out.size() && c.written + n < kPrefix.size() + bytes_each; ++n) {
            const std::uint64_t at = c.written + n;
            out[n] = at < kPrefix.size() ? kPrefix[at] : StreamByte(id, at - kPrefix.size());
          }
          const ssize_t put = send(c.fd, out.data(), n, MSG_NOSIGNAL);
          if (put > 0) {
            const std::uint64_t before = c.written;
            c.written += static_cast<std::uint64_t>(put);
            // Counts only pattern bytes: written going from 3 to 10 adds 5.
            totals.sent += PatternBytes(c.written) - PatternBytes(before);
          } else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // A partial send or EAGAIN leaves the rest for a later round; a real error cuts the
            // connection and skips its read.
            end(c, false);
            continue;
          }
        }
        // POLLHUP and POLLERR also lead to recv, so a closed or failed peer shows up as 0 or an
        // error and the connection ends.
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t got = recv(c.fd, in.data(), in.size(), 0);
          if (got > 0) {
            for (ssize_t j = 0; j < got; ++j) {
              // Each byte is checked at its absolute offset in the echo, so one lost, repeated or
              // reordered byte misaligns what follows and counts as corrupted.
              if (in[j] == StreamByte(id, c.received + j)) {
                totals.delivered++;
              } else {
                totals.corrupted++;
              }
            }
            c.received += static_cast<std::uint64_t>(got);
            // Completed only when exactly bytes_each came back; overshooting within one read ends
            // the connection as cut.
            if (c.received >= bytes_each) end(c, c.received == bytes_each);
          } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            end(c, false);
          }
        }
      }
    }
  }
};

// All dials run before the thread starts. A refused connection is marked ended so that the loop
// and the Wait calls skip it; if every dial is refused, the thread returns at once.
EchoStreams::EchoStreams(const std::string& address, int count, std::uint64_t bytes_each)
    : impl_(std::make_unique<Impl>()) {
  impl_->bytes_each = bytes_each;
  impl_->totals.connections = count;
  for (int i = 0; i < count; ++i) {
    Impl::Conn c;
    c.fd = Dial(address);
    if (c.fd < 0) {
      c.ended = true;
      impl_->totals.refused++;
    }
    impl_->conns.push_back(c);
  }
  impl_->thread = std::thread([this] { impl_->run(); });
}

// The loop checks stop once per round, so the join waits at most about one 20 ms poll plus that
// round's I/O.
EchoStreams::~EchoStreams() {
  impl_->stop = true;
  impl_->thread.join();
  for (auto& c : impl_->conns) {
    if (c.fd >= 0) close(c.fd);
  }
}

// An ended connection counts as done whatever it received, so a cut connection does not hold this
// up.
bool EchoStreams::WaitDelivered(std::uint64_t bytes, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        std::lock_guard lock(impl_->mu);
        for (const auto& c : impl_->conns) {
          if (!c.ended && c.received < bytes) return false;
        }
        return true;
      },
      timeout);
}

bool EchoStreams::WaitEnded(std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        std::lock_guard lock(impl_->mu);
        for (const auto& c : impl_->conns) {
          if (!c.ended) return false;
        }
        return true;
      },
      timeout);
}

EchoTotals EchoStreams::Totals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->totals;
}

}  // namespace vantro::testing
