// An in-memory pipe between two coroutines: a write completes only once the reader has taken
// the bytes, so nothing piles up in between; the writing end closes once, normally (the reader
// sees the end) or with an error (the reader sees that error).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/error.hpp"

namespace vantro::base {

class AsyncPipe {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit AsyncPipe(const boost::asio::any_io_executor& executor) : channel_(executor, 0) {}

  // Hands `bytes` to the reader; false when the pipe was closed before it took them.
  boost::asio::awaitable<bool> Write(Bytes bytes) {
    co_return co_await channel_.Send(std::move(bytes));
  }

  // The next bytes; nullopt at the end of the stream; the close error when there was one.
  boost::asio::awaitable<Result<std::optional<Bytes>>> Read() {
    auto bytes = co_await channel_.Receive();
    if (bytes) co_return std::move(bytes);
    std::lock_guard lock(mu_);
    if (error_) co_return std::unexpected(*error_);
    co_return std::optional<Bytes>();
  }

  // Once-only: later calls (with or without an error) do nothing. True for the call that closed.
  bool CloseWithError(std::optional<Error> error) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
      error_ = std::move(error);
    }
    channel_.Close();
    return true;
  }

 private:
  BoundedChannel<Bytes> channel_;
  std::mutex mu_;
  bool closed_ = false;         // guarded by mu_
  std::optional<Error> error_;  // guarded by mu_
};

}  // namespace vantro::base
