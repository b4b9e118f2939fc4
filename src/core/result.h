// A value or an error text. Error texts are built from a lower-case step prefix, ": " and the
// inner error, outermost step first ("manifest fetch: GET https://…: 404 Not Found").
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace nestora {

struct Error {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& error_text() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }
  const std::string& error_text() const { return error_.text; }

 private:
  Error error_;
  bool ok_ = true;
};

inline Result<void> ok() { return {}; }

// "step: inner" — the house style for naming the failed step before an inner error.
inline Error wrap(std::string_view step, const Error& inner) {
  std::string text(step);
  text += ": ";
  text += inner.text;
  return Error{std::move(text)};
}

}  // namespace nestora

// Hands a failed step's error up unchanged. NESTORA_TRY declares `var` as the step's Result
// and returns its error when it failed; NESTORA_TRY_VOID does the same for a step whose
// value is not needed. Each expands to more than one statement: use it at block level.
#define NESTORA_TRY(var, expr) \
  auto var = (expr);           \
  if (!var) return var.error()

#define NESTORA_TRY_VOID(expr)                                                  \
  do {                                                                          \
    if (auto nestora_try_ = (expr); !nestora_try_) return nestora_try_.error(); \
  } while (0)
