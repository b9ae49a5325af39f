// std::expected, also where the standard library hides it: libstdc++ 12 offers it only to
// compilers with full C++20 concepts, which clang 14 (the fuzz build's compiler) lacks. There a
// small stand-in with the members this code base uses takes its place.
#pragma once

#include <version>

#if __has_include(<expected>)
#include <expected>
#endif

#if !defined(__cpp_lib_expected)

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Carries an error on its way into an expected. Construction from another unexpected is excluded,
// so copies and moves use the implicit constructors.
template <class E>
class unexpected {
 public:
  template <class Err = E>
  requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
           is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
      : error_(std::forward<Err>(e)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// Lets std::unexpected(OSError(...)) deduce unexpected<Error> without naming the type.
template <class E>
unexpected(E) -> unexpected<E>;

// Thrown by value() when an error is held, with its own copy of that error.
template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  const char* what() const noexcept override { return "bad access to std::expected without value"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

// Index 0 of the variant holds the value and index 1 the error, and has_value() reads only the
// index.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // Default construction holds a value-initialised T, not an error.
  constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  // Any argument that can build a T becomes the value. expected itself is excluded so that copies
  // and moves use the implicit constructors.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
           is_constructible_v<T, U>) constexpr expected(U&& value)
      : v_(in_place_index<0>, std::forward<U>(value)) {}
  // An unexpected<G> becomes the error, with G converted to E; the rvalue form moves it.
  template <class G>
  constexpr expected(const unexpected<G>& e) : v_(in_place_index<1>, e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : v_(in_place_index<1>, std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // These are unchecked, so has_value() must be tested first; value() is the checked form.
  constexpr T& operator*() & noexcept { return *get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*get_if<0>(&v_)); }
  constexpr T* operator->() noexcept { return get_if<0>(&v_); }
  constexpr const T* operator->() const noexcept { return get_if<0>(&v_); }

  // The comma operator runs check() before returning the value; check() throws bad_expected_access
  // with a copy of the error.
  constexpr T& value() & { return check(), **this; }
  constexpr const T& value() const& { return check(), **this; }
  constexpr T&& value() && { return check(), std::move(**this); }

  constexpr E& error() & noexcept { return *get_if<1>(&v_); }
  constexpr const E& error() const& noexcept { return *get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*get_if<1>(&v_)); }

  // Returns a copy of the value, or the fallback converted to T.
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  constexpr void check() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }

  variant<T, E> v_;
};

// Serves Status. An empty optional means success, so default construction (as in Ok()) succeeds,
// and only an unexpected stores an error.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& e) : error_(in_place, e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : error_(in_place, std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Yields nothing, but *status still compiles as it does with the general form.
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (error_) throw bad_expected_access<E>(*error_);
  }

  // Precondition: !has_value(), because the optional is dereferenced without a check.
  constexpr E& error() & noexcept { return *error_; }
  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E&& error() && noexcept { return std::move(*error_); }

 private:
  optional<E> error_;
};

}  // namespace std

#endif
