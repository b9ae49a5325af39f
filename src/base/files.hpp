// Whole-file reads and owner-only writes, with errors worded like Go's file errors
// ("open /path: no such file or directory"), which users and scripts already know.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantro::base {

// "<op> <path>: <reason>"; kind NotExist for ENOENT.
Error OSError(std::string_view op, const std::string& path, int err);

Result<std::string> ReadFile(const std::string& path);

// Creates or replaces the file with mode 0600; a wider existing file is narrowed before
// anything is written, so the content is never readable by others.
Status WriteOwnerOnly(const std::string& path, std::string_view data);

// Replaces the file as a whole: the data goes to a 0600 temporary file beside it, which is
// flushed to disk and renamed over the path, so a crash leaves either the old or the new content.
Status ReplaceFileAtomic(const std::string& path, std::string_view data);

// Go's os.MkdirAll: an existing directory is fine, anything else in the way is an error.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace vantro::base
