// Error values: a message, an optional wrapped cause and a kind for inspection.
// Errors never cross module boundaries as exceptions; Result<T> carries them.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace vantro {

enum class ErrorKind {
  Generic,
  NotExist,   // a file, key or entry that is not there
  Cancelled,  // the operation's context was cancelled
  Timeout,    // a deadline passed
  Closed,     // the connection, channel or component is closed
  Invalid,    // bad input
  Refused,    // the peer refused the connection
  NoHost,     // the name lookup found no such host
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : text_(std::move(message)), kind_(kind) {}
  // An error that came from a system call or library: its code stays with it.
  Error(std::string message, ErrorKind kind, std::error_code code)
      : text_(std::move(message)), kind_(kind), code_(code) {}

  // "context: <cause>"; the cause stays inspectable through Is() and cause().
  static Error Wrap(std::string_view context, Error cause);

  // The whole text, causes included (what "%v" prints).
  const std::string& message() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The system or library code behind this error or the error it wraps; empty when none.
  std::error_code code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given kind.
  bool Is(ErrorKind kind) const;

 private:
  std::string text_;
  ErrorKind kind_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Wrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(context, std::move(cause)));
}

inline Status Ok() {
  return {};
}

}  // namespace vantro

template <>
struct fmt::formatter<vantro::Error> : fmt::formatter<std::string_view> {
  auto format(const vantro::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
