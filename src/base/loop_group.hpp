// A fixed set of event loops: one io_context each, run by one thread of its own. Objects made on
// a loop's executor are used from that thread only, so they need no strand and no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vantro::base {

class LoopGroup {
 public:
  // `count` loops (at least one); `name` is logged should a loop's thread fail.
  LoopGroup(std::size_t count, const char* name);
  // Stops and joins the loops, then destroys them with whatever handlers they still hold.
  ~LoopGroup();
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& at(std::size_t index) { return loops_[index % loops_.size()]->io; }
  // The next loop in turn, for a new connection.
  boost::asio::io_context& next();
  // The loop of the calling thread, when it is one of this group's; null otherwise.
  boost::asio::io_context* current() const;

  // Starts one thread per loop. Once only.
  void Run();
  // Lets the loops run out of work, stops them and joins their threads; handlers still queued
  // stay queued (and are destroyed with the group). Not from one of the loops; safe to repeat.
  void Stop();

 private:
  // An io_context whose services can be shut down apart from being destroyed.
  struct Context : boost::asio::io_context {
    Context() : boost::asio::io_context(1) {}  // one thread runs it
    void ShutdownServices() { shutdown(); }
  };
  struct Loop {
    Context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  const char* const name_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

// The io_context an executor of one of the program's loops runs on (a strand's included).
boost::asio::io_context& LoopOf(const boost::asio::any_io_executor& executor);

// Loops wanted for a server or the client runtime: the number of cores, 1 to 8, or
// VANTRO_IO_LOOPS when it is set to a number in that range.
std::size_t DefaultLoopCount();

}  // namespace vantro::base
