// Sets or unsets environment variables for one test and restores the old values when it goes.
// Change the environment only while no other thread of the test may read it.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "base/env.hpp"

namespace vantro::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // nullopt unsets the variable.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) saved_[name] = base::LookupEnv(name.c_str());
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vantro::testing
