// Cancellation contexts, shared like Go's context.Context: cancel once, ask, wait for it, or
// register a callback. Cancelling a context cancels every context derived from it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.hpp"

namespace vantro::base {

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Unregisters its callback when reset or destroyed. Move-only.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Unsubscribe(); }

    // True when this removed a callback that had not started; false when it already ran (or is
    // running on another thread right now), or when there was nothing to remove.
    bool Unsubscribe();

   private:
    friend class Context;
    Subscription(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
  };

  // The process-wide root that is never cancelled; Cancel() on it does nothing.
  static std::shared_ptr<Context> Background();

  // A new context cancelled by Cancel() or when `parent` (Background when null) is cancelled.
  // Cancelling the child leaves the parent alone; a child drops its registration in the parent
  // when it is cancelled or destroyed. The child does not keep the parent alive.
  static std::shared_ptr<Context> WithCancel(std::shared_ptr<Context> parent);

  // Cancels this context and its descendants and runs the registered callbacks, each once, on
  // the calling thread. Later calls do nothing.
  void Cancel();

  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // The error of an operation given up because its context was cancelled: "context canceled"
  // (Go's text), kind Cancelled.
  static Error CanceledError() { return Error("context canceled", ErrorKind::Cancelled); }

  // Blocks the calling thread until cancelled or until `timeout` passes; true when cancelled.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;

  // Runs `callback` once when the context is cancelled (at once, on this thread, if it already
  // is). Callbacks run without any lock held, so they may use this context freely. A callback
  // may still run after its subscription is reset concurrently with Cancel(); what it touches
  // must stay valid (capture shared or weak pointers).
  [[nodiscard]] Subscription OnCancel(std::function<void()> callback);

  // Callbacks registered and not yet run or removed (for tests of registration hygiene).
  std::size_t PendingCallbacks() const;

  struct PrivateTag {};
  Context(PrivateTag, bool cancellable) : cancellable_(cancellable) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  bool Remove(std::uint64_t id);

  const bool cancellable_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t next_id_ = 1;                                 // guarded by mu_
  std::map<std::uint64_t, std::function<void()>> callbacks_;  // guarded by mu_; in order
  Subscription parent_;                                       // guarded by mu_
};

}  // namespace vantro::base
