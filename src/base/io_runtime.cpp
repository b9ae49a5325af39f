#include "base/io_runtime.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vantro::base {
namespace {

namespace asio = boost::asio;

thread_local bool t_on_io_thread = false;

class Runtime {
 public:
  ~Runtime() { Shutdown(); }

  asio::io_context& Get() {
    std::lock_guard lock(mu_);
    if (!io_) {
      io_ = std::make_unique<asio::io_context>(kIoThreads);
      guard_.emplace(asio::make_work_guard(*io_));
      for (int i = 0; i < kIoThreads; ++i) {
        threads_.emplace_back([io = io_.get()] {
          t_on_io_thread = true;
          io->run();
        });
      }
    }
    return *io_;
  }

  void Shutdown() {
    if (t_on_io_thread) return;
    std::unique_ptr<asio::io_context> io;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      if (!io_) return;
      guard_.reset();
      io_->stop();
      io = std::move(io_);
      threads = std::move(threads_);
      threads_.clear();
    }
    for (auto& t : threads) t.join();
    // Destroying the io_context destroys the handlers still queued.
    io.reset();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

}  // namespace

asio::io_context& IoContext() {
  return TheRuntime().Get();
}

bool OnIoThread() {
  return t_on_io_thread;
}

void ShutdownIoRuntime() {
  TheRuntime().Shutdown();
}

}  // namespace vantro::base
