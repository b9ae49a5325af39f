// Local TCP services and visitors for forwarding tests, on 127.0.0.1 and a thread of their own.
//
// LocalService answers every connection by what the first line asks for, so one listener can
// show several behaviours: "echo\n" echoes every later byte, "bye\n" writes "bye" and closes,
// "stall\n" never reads again, "pause MS\n" reads nothing for MS milliseconds and then echoes,
// "send N\n" writes N bytes of PatternByte and closes, "slow N\n" does the same a small piece
// every few milliseconds, "reset\n" resets the connection. Anything else is echoed from the start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantro::testing {

// Byte `i` of the stream that "send N" writes: varies with the position, so a lost, repeated
// or reordered piece shows.
inline char PatternByte(std::uint64_t i) {
  return static_cast<char>((i ^ (i >> 11) ^ (i >> 23)) * 131);
}

class LocalService {
 public:
  LocalService();
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:PORT"
  int accepted() const;
  int open() const;  // connections not yet closed
  // Closes the listener and every connection: later dials are refused.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens `count` connections to `address` at once, sends each its own random payload of
// `bytes` (after `prefix`), and reads back as many bytes. Returns how many came back complete
// and identical; `error` gets the first failure.
int EchoRoundTrips(const std::string& address, int count, std::size_t bytes,
                   std::string* error = nullptr, const std::string& prefix = "echo\n");

// A blocking client connection for step-by-step tests.
class Visitor {
 public:
  explicit Visitor(const std::string& address);
  ~Visitor();
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads exactly n bytes, or less when the peer closes or `timeout_ms` passes.
  std::string Read(std::size_t n, int timeout_ms = 10000);
  // Reads until `text` has arrived (returning everything read), or the peer closes, or
  // `timeout_ms` passes.
  std::string ReadUntil(const std::string& text, int timeout_ms = 10000);
  // True when the peer closed (EOF or reset) within the timeout, after draining what was sent.
  bool WaitClosed(int timeout_ms = 10000);

 private:
  int fd_ = -1;
};

}  // namespace vantro::testing
