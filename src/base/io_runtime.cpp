#include "base/io_runtime.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/loop_group.hpp"

namespace vantro::base {
namespace {

namespace asio = boost::asio;

class Runtime {
 public:
  ~Runtime() { Shutdown(); }

  // The running group, started on first use.
  LoopGroup& Get() {
    std::lock_guard lock(mu_);
    if (!group_) {
      group_ = std::make_unique<LoopGroup>(DefaultLoopCount(), "IO");
      group_->Run();
      running_.store(group_.get(), std::memory_order_release);
    }
    return *group_;
  }

  // The calling thread's loop when it is one of the group's. Lock-free: asked on every new
  // stream. A loop thread only runs while its group exists, so the answer cannot dangle.
  asio::io_context* Current() {
    const LoopGroup* group = running_.load(std::memory_order_acquire);
    return group ? group->current() : nullptr;
  }

  void Shutdown() {
    std::unique_ptr<LoopGroup> group;
    {
      std::lock_guard lock(mu_);
      if (!group_ || group_->current()) return;
      running_.store(nullptr, std::memory_order_release);
      group = std::move(group_);
    }
    group.reset();  // stops, joins and destroys the loops
  }

 private:
  std::mutex mu_;
  std::unique_ptr<LoopGroup> group_;
  std::atomic<const LoopGroup*> running_{nullptr};
};

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

}  // namespace

std::size_t IoLoopCount() {
  return TheRuntime().Get().size();
}

asio::io_context& IoContext() {
  return TheRuntime().Get().at(0);
}

asio::io_context& NextIoLoop() {
  return TheRuntime().Get().next();
}

asio::io_context& ThisIoLoop() {
  if (auto* loop = TheRuntime().Current()) return *loop;
  return NextIoLoop();
}

bool OnIoThread() {
  return TheRuntime().Current() != nullptr;
}

void ShutdownIoRuntime() {
  TheRuntime().Shutdown();
}

}  // namespace vantro::base
