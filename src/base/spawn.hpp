// Starting a coroutine that nobody waits for. Every such task goes through Spawn, so an exception
// that escapes one is written to the log with the task's name: it is never dropped silently and
// never ends the process.
#pragma once

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace vantro::base {

// Writes "internal error in <task>: <what>".
void LogEscapedException(const char* task, std::exception_ptr error) noexcept;

// The completion of a spawned task: quiet on success, logs on an escaped exception.
struct LogEscaped {
  const char* task;  // a string literal: spawning allocates nothing for the name
  void operator()(std::exception_ptr error) const noexcept {
    if (error) LogEscapedException(task, std::move(error));
  }
};

// `where` is an executor or an execution context, and `work` an awaitable or a function returning
// one, as for co_spawn.
template <class ExecutorOrContext, class Work>
void Spawn(ExecutorOrContext&& where, const char* task, Work&& work) {
  boost::asio::co_spawn(std::forward<ExecutorOrContext>(where), std::forward<Work>(work),
                        LogEscaped{task});
}

}  // namespace vantro::base
