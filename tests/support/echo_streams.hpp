// Many long echo streams at once, each checked byte by byte: for tests that break the path under
// load and must tell a cut connection (allowed) from lost, repeated or reordered bytes (never).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vantro::testing {

struct EchoTotals {
  std::uint64_t sent = 0;       // pattern bytes written by the visitors
  std::uint64_t delivered = 0;  // bytes that came back in order and intact
  std::uint64_t corrupted = 0;  // bytes that came back different from what was sent there
  int connections = 0;          // connections opened
  int completed = 0;            // every byte came back
  int cut = 0;                  // ended by the other side or an error before that
  int refused = 0;              // could not connect at all
  std::string Describe() const;
};

// Opens `count` connections to a LocalService echo (through whatever lies between) and streams
// `bytes_each` bytes through each, a pattern of its own per connection, reading the echo at the
// same time. Runs on a thread of its own until every connection has ended or it is destroyed.
class EchoStreams {
 public:
  EchoStreams(const std::string& address, int count, std::uint64_t bytes_each);
  ~EchoStreams();
  EchoStreams(const EchoStreams&) = delete;
  EchoStreams& operator=(const EchoStreams&) = delete;

  // True once every connection has had at least `bytes` echoed, or has ended.
  bool WaitDelivered(std::uint64_t bytes, std::chrono::milliseconds timeout);
  // True once every connection has ended (completed or cut).
  bool WaitEnded(std::chrono::milliseconds timeout);
  EchoTotals Totals() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantro::testing
