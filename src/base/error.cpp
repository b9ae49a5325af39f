#include "base/error.hpp"

namespace vantro {

// The wrapped error keeps the cause's kind and code, so a chain reports the innermost ones. The
// cause moves into a shared immutable node, so copies of the error share the chain.
Error Error::Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text_.size());
  text.append(context).append(": ").append(cause.text_);
  Error wrapped(std::move(text), cause.kind_, cause.code_);
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace vantro
