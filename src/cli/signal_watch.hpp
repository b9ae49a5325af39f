// Signals turned into calls: while a watch exists, the signals it names no longer take their
// default action (SIGINT and SIGTERM stop ending the process, SIGHUP too) and each delivery calls
// the handler on an I/O thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

namespace vantro::cli {

class SignalWatch {
 public:
  // `on_signal` must not block: it posts or cancels something and returns.
  SignalWatch(std::initializer_list<int> signals, std::function<void(int)> on_signal);
  // Stops watching; once it returns the handler is never called again.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantro::cli
