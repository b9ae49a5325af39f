/*
 * Opens many non-blocking TCP connections that never send anything, then tracks them through one
 * poll-based round that finishes pending connects, throws away incoming bytes and closes the
 * sockets the server ended. fds_ and connecting_ are parallel vectors read and written at the same
 * index. A closed connection keeps its slot with fd -1, so indices stay stable. WaitConnected,
 * Open and WaitAllClosed all make progress only by calling poll, so the state changes only while
 * one of them runs.
 */
#include "support/idle_connections.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace vantro::testing {

IdleConnections::IdleConnections(const std::string& address, int count) {
  const auto colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // If a socket cannot be created, no further connections are attempted, so fewer than `count`
    // may exist.
    if (fd < 0) break;
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A non-blocking connect normally reports EINPROGRESS. Any other error drops only this
    // attempt, and the loop goes on with the next one.
    if (rc != 0 && errno != EINPROGRESS) {
      close(fd);
      continue;
    }
    fds_.push_back(fd);
    // rc 0 means the connect completed at once, so the slot starts out established.
    connecting_.push_back(rc != 0);
  }
}

IdleConnections::~IdleConnections() {
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

// One round over every live connection: finishes connects, reads and drops what arrives, and
// closes the ones that the server ended (or that failed to connect).
void IdleConnections::poll(int timeout_ms) {
  std::vector<pollfd> set;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < fds_.size(); ++i) {
    if (fds_[i] < 0) continue;
    // Pending connects are watched for writability and established ones for readability.
    set.push_back({fds_[i], static_cast<short>(connecting_[i] ? POLLOUT : POLLIN), 0});
    index.push_back(i);
  }
  // A timeout or a poll error ends the round without changing anything.
  if (set.empty() || ::poll(set.data(), set.size(), timeout_ms) <= 0) return;
  std::array<char, 4096> sink{};
  for (std::size_t k = 0; k < set.size(); ++k) {
    if (set[k].revents == 0) continue;
    const std::size_t i = index[k];
    bool ended = false;
    if (connecting_[i]) {
      int error = 0;
      socklen_t len = sizeof error;
      // Once the socket is writable, SO_ERROR holds the outcome of the non-blocking connect;
      // non-zero means it failed.
      getsockopt(fds_[i], SOL_SOCKET, SO_ERROR, &error, &len);
      connecting_[i] = false;
      ended = error != 0;
    } else {
      const ssize_t got = recv(fds_[i], sink.data(), sink.size(), 0);
      // Zero bytes means the server shut the connection down. EAGAIN or EWOULDBLOCK is only a
      // spurious wake-up, and the connection stays.
      ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    if (ended) {
      close(fds_[i]);
      // -1 marks the slot as gone, so later rounds and the destructor skip it.
      fds_[i] = -1;
    }
  }
}

int IdleConnections::WaitConnected(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int pending = 0;
    // Failed connects are already -1, so only sockets still waiting for their connect are counted
    // here.
    for (std::size_t i = 0; i < fds_.size(); ++i) pending += fds_[i] >= 0 && connecting_[i];
    if (pending == 0 || std::chrono::steady_clock::now() >= deadline) break;
    poll(10);
  }
  int connected = 0;
  // Counts established sockets that are still open; connections the server already closed are not
  // included.
  for (std::size_t i = 0; i < fds_.size(); ++i) connected += fds_[i] >= 0 && !connecting_[i];
  return connected;
}

int IdleConnections::Open() {
  // A zero-timeout round, so that closes since the last call are counted. The total also includes
  // sockets still connecting.
  poll(0);
  int open = 0;
  for (int fd : fds_) open += fd >= 0;
  return open;
}

bool IdleConnections::WaitAllClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Open() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    poll(10);
  }
  return true;
}

}  // namespace vantro::testing
