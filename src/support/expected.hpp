#pragma once
// A minimal value-or-error result, the error half of every fallible core
// operation (C++20 has no std::expected yet).

#include <cassert>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvane {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Storage is a union with a flag rather than std::variant: results are made
// and dropped on every protocol operation, and a flag test destroys them
// without a visit through a jump table.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Expected>)
      Expected(U&& value)
      : ok_(true) {
    ::new (static_cast<void*>(&value_)) T(std::forward<U>(value));
  }
  template <class G>
  Expected(Unexpected<G> error) : ok_(false) {
    ::new (static_cast<void*>(&error_)) E(std::move(error).error());
  }

  Expected(const Expected& other) : ok_(other.ok_) {
    if (ok_)
      ::new (static_cast<void*>(&value_)) T(other.value_);
    else
      ::new (static_cast<void*>(&error_)) E(other.error_);
  }
  Expected(Expected&& other) noexcept(
      std::is_nothrow_move_constructible_v<T>&& std::is_nothrow_move_constructible_v<E>)
      : ok_(other.ok_) {
    if (ok_)
      ::new (static_cast<void*>(&value_)) T(std::move(other.value_));
    else
      ::new (static_cast<void*>(&error_)) E(std::move(other.error_));
  }
  Expected& operator=(const Expected& other) {
    if (this != &other) {
      Expected copy(other);
      destroy();
      ::new (static_cast<void*>(this)) Expected(std::move(copy));
    }
    return *this;
  }
  Expected& operator=(Expected&& other) noexcept(
      std::is_nothrow_move_constructible_v<T>&& std::is_nothrow_move_constructible_v<E>) {
    if (this != &other) {
      destroy();
      ::new (static_cast<void*>(this)) Expected(std::move(other));
    }
    return *this;
  }
  ~Expected() { destroy(); }

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T&& operator*() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  void destroy() noexcept {
    if (ok_)
      value_.~T();
    else
      error_.~E();
  }

  union {
    T value_;
    E error_;
  };
  bool ok_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // User-provided, so that `return {};` does not zero the error's storage.
  Expected() noexcept {}
  template <class G>
  Expected(Unexpected<G> error) : error_(std::in_place, std::move(error).error()) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return !error_.has_value(); }
  void value() const {}

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;  // empty on success: nothing to build or destroy
};

}  // namespace korvane
