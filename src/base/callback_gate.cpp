/*
 * Each thread keeps a chain of Inside markers, so Close can count how many of this gate's
 * callbacks its own thread is running in.
 */
#include "base/callback_gate.hpp"

namespace vantro::base {

thread_local const CallbackGate::Inside* CallbackGate::innermost_ = nullptr;

CallbackGate::Inside::Inside(CallbackGate& gate) : gate_(gate), outer_(innermost_) {
  innermost_ = this;
}

CallbackGate::Inside::~Inside() {
  innermost_ = outer_;
  {
    std::lock_guard lock(gate_.mu_);
    --gate_.running_;
  }
  gate_.idle_.notify_all();
}

int CallbackGate::OwnDepth() const {
  int depth = 0;
  for (const Inside* inside = innermost_; inside != nullptr; inside = inside->outer_) {
    if (&inside->gate_ == this) ++depth;
  }
  return depth;
}

void CallbackGate::Close() {
  const int own = OwnDepth();
  std::unique_lock lock(mu_);
  closed_ = true;
  // Waiting until running_ falls to that count, rather than to zero, lets a callback close its own
  // gate without waiting on itself.
  idle_.wait(lock, [&] { return running_ <= own; });
}

}  // namespace vantro::base
