// Interactive mode: the console dialogue started when vantro is run without arguments.
#pragma once

#include "base/error.hpp"

namespace vantro::cli {

Status runInteractive();

}  // namespace vantro::cli
