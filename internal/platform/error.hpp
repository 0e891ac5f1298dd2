#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace vesperil {

// An error value. A wrapping error reads "<prefix>: <cause>" and keeps its cause
// reachable, so callers can both print it and look at what lies beneath.
class Error {
 public:
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  // "<prefix>: <cause's message>", with `cause` kept for inspection.
  static Error Wrap(std::string_view prefix, Error cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.message_.size());
    text.append(prefix).append(": ").append(cause.message_);
    Error wrapped(std::move(text), cause.code_);
    wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
    return wrapped;
  }

  const std::string& message() const noexcept { return message_; }
  // The wrapped error, or null for an error that wraps nothing.
  const Error* cause() const noexcept { return cause_.get(); }
  // The system or library code at the root of the chain, when there is one.
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// A value or an error. Kept small on purpose: construction from either side,
// a test, and access.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success carries nothing.
struct Ok {};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result(Ok = {}) {}
  Result(E error) : error_(std::make_unique<E>(std::move(error))) {}
  Result(const Result& other)
      : error_(other.error_ ? std::make_unique<E>(*other.error_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(Result other) noexcept {
    error_ = std::move(other.error_);
    return *this;
  }

  bool ok() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return ok(); }
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::unique_ptr<E> error_;
};

}  // namespace vesperil
