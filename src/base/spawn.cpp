#include "base/spawn.hpp"

#include "base/logger.hpp"

namespace vantro::base {

void LogEscapedException(const char* task, std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
      Logf("internal error in {}: {}", task, e.what());
    } catch (...) {
      Logf("internal error in {}: unknown exception", task);
    }
  } catch (...) {
    // Logging itself failed (out of memory): nothing more can be done for this task.
  }
}

}  // namespace vantro::base
