/*
 * Builds the Context tree. A cancellable child registers a callback in its parent that cancels the
 * child, and keeps that registration in parent_ so that its own cancellation drops it. Cancel sets
 * the flag under the lock and takes out the callbacks and the parent registration. It then wakes
 * waiters and runs the callbacks with no lock held.
 */
#include "base/context.hpp"

#include <utility>
#include <vector>

namespace vantro::base {

Context::Subscription::Subscription(Subscription&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Unsubscribe();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool Context::Subscription::Unsubscribe() {
  const std::uint64_t id = std::exchange(id_, 0);
  // Both fields are cleared first, so a second call, or the destructor after a call, removes
  // nothing.
  auto ctx = std::exchange(ctx_, {}).lock();
  return id != 0 && ctx != nullptr && ctx->Remove(id);
}

std::shared_ptr<Context> Context::Background() {
  static const std::shared_ptr<Context> background = std::make_shared<Context>(PrivateTag{}, false);
  return background;
}

std::shared_ptr<Context> Context::WithCancel(std::shared_ptr<Context> parent) {
  if (!parent) parent = Background();
  auto child = std::make_shared<Context>(PrivateTag{}, true);
  if (!parent->cancellable_) return child;  // nothing will ever cancel it from above
  // The callback holds the child only weakly, so the parent's list does not keep the child alive.
  Subscription sub = parent->OnCancel([weak = std::weak_ptr<Context>(child)] {
    if (auto c = weak.lock()) c->Cancel();
  });
  std::unique_lock lock(child->mu_);
  // If the parent was cancelled already, OnCancel ran the callback at once and the child is
  // cancelled. The same happens if the parent's Cancel ran it in between; the child's Cancel then
  // found parent_ empty, so the registration is dropped here instead.
  if (child->cancelled_.load(std::memory_order_relaxed)) {
    // Cancelled already (the parent was): drop the registration, outside our lock.
    lock.unlock();
    sub.Unsubscribe();
    return child;
  }
  child->parent_ = std::move(sub);
  return child;
}

void Context::Cancel() {
  if (!cancellable_) return;
  // Callbacks and the parent registration are moved out under the lock, so they run and unregister
  // only after it is released.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  Subscription parent;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
    parent = std::move(parent_);
  }
  cv_.notify_all();
  parent.Unsubscribe();  // takes the parent's lock, so only after ours is released
  // The map is keyed by increasing ids, so callbacks run in registration order.
  for (auto& [id, callback] : callbacks) callback();
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return cancelled_.load(std::memory_order_relaxed); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cancelled_.load(std::memory_order_relaxed); });
}

Context::Subscription Context::OnCancel(std::function<void()> callback) {
  if (!cancellable_) return {};
  std::unique_lock lock(mu_);
  if (cancelled_.load(std::memory_order_relaxed)) {
    lock.unlock();
    callback();
    return {};
  }
  // Ids start at 1 because an id of 0 marks a subscription with nothing to remove.
  const std::uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(callback));
  return Subscription(weak_from_this(), id);
}

std::size_t Context::PendingCallbacks() const {
  std::lock_guard lock(mu_);
  return callbacks_.size();
}

bool Context::Remove(std::uint64_t id) {
  std::function<void()> removed;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  auto it = callbacks_.find(id);
  if (it == callbacks_.end()) return false;
  removed = std::move(it->second);
  callbacks_.erase(it);
  return true;
}

}  // namespace vantro::base
