/*
 * Creates one io_context per loop, each kept running by a work guard until Stop, and Run gives
 * each loop a thread of its own. Thread-local pointers set on those threads let current() tell the
 * group's own threads from all others. Destruction stops and joins the threads first, then shuts
 * down the services of every loop before any loop is freed.
 */
#include "base/loop_group.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "base/logger.hpp"

namespace vantro::base {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxLoops = 8;

// Each loop thread sets these for as long as it runs and clears them when run() returns; every
// other thread keeps them null.
thread_local const LoopGroup* t_group = nullptr;
thread_local asio::io_context* t_loop = nullptr;

}  // namespace

LoopGroup::LoopGroup(std::size_t count, const char* name) : name_(name) {
  // A count of zero still makes one loop, so at() never takes a modulo by zero.
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    auto loop = std::make_unique<Loop>();
    // Without the guard, run() would return as soon as its queue was empty, ending the thread.
    loop->guard.emplace(asio::make_work_guard(loop->io));
    loops_.push_back(std::move(loop));
  }
}

LoopGroup::~LoopGroup() {
  Stop();
  // Handlers still queued on one loop may hold objects of another (an HTTP visitor holds its
  // slot's connection), so every loop's services shut down, destroying those handlers, while
  // every loop still exists; only then is any loop destroyed.
  for (auto& loop : loops_) loop->io.ShutdownServices();
  loops_.clear();
}

asio::io_context& LoopGroup::next() {
  // Relaxed ordering is enough because only the spread matters; the counter wraps as unsigned, and
  // at() reduces it modulo the size.
  return at(next_.fetch_add(1, std::memory_order_relaxed));
}

asio::io_context* LoopGroup::current() const {
  return t_group == this ? t_loop : nullptr;
}

void LoopGroup::Run() {
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) continue;
    loop->thread = std::thread([this, io = &loop->io] {
      t_group = this;
      t_loop = io;
      try {
        io->run();
      } catch (const std::exception& e) {
        // The thread still ends after this, and its loop no longer runs.
        Logf("[{}] event loop failed: {}", name_, e.what());
      }
      t_group = nullptr;
      t_loop = nullptr;
    });
  }
}

void LoopGroup::Stop() {
  for (auto& loop : loops_) {
    // Releasing the guard lets run() finish, and stop() makes it return without draining queued
    // handlers.
    loop->guard.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

asio::io_context& LoopOf(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

std::size_t DefaultLoopCount() {
  if (const char* env = std::getenv("VANTRO_IO_LOOPS")) {
    const std::string_view text(env);
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // For example, "4" gives 4, while "0", "9" or "4x" fall back to the core count.
    if (ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= kMaxLoops) {
      return n;
    }
  }
  // hardware_concurrency may report 0, which the clamp turns into 1.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxLoops);
}

}  // namespace vantro::base
