// A gate for user callbacks that must stop at a given moment: once Close() has returned, no
// callback passed through the gate is running and none will start. Callbacks may run on any
// thread and at the same time; a callback may itself call Close() (it is not waited for).
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace vantro::base {

class CallbackGate {
 public:
  // Runs `callback` unless the gate is closed; true when it ran.
  template <class F>
  bool Run(F&& callback) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      ++running_;
    }
    Inside inside(*this);
    std::forward<F>(callback)();
    return true;
  }

  // Closes the gate and waits for the callbacks under way, except one this thread is in.
  void Close();

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Marks this thread as inside one of the gate's callbacks, and counts the callback out at the
  // end, also when it throws.
  class Inside {
   public:
    explicit Inside(CallbackGate& gate);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

    CallbackGate& gate_;
    const Inside* const outer_;  // the callback this thread was in before, if any
  };

  // How many of this gate's callbacks the calling thread is inside.
  int OwnDepth() const;

  static thread_local const Inside* innermost_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int running_ = 0;
};

}  // namespace vantro::base
