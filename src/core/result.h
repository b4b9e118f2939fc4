// A value or an error text. Error texts are built from a lower-case step prefix, ": " and the
// inner error, outermost step first ("manifest fetch: GET https://…: 404 Not Found"). Texts are
// for people (logs, dialogs); a caller that must act on a particular cause reads the kind.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace nestora {

// The causes a caller branches on. Everything else is Other: its text says what went wrong.
enum class ErrorKind {
  Other,
  // The WebView2 Runtime is not installed or cannot be started: the user can install it.
  WebView2RuntimeMissing,
  // WebView2Loader.dll, which ships beside the program, is missing or damaged.
  WebView2LoaderMissing,
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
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

// "step: inner" — the house style for naming the failed step before an inner error. The
// cause stays what it was.
inline Error wrap(std::string_view step, const Error& inner) {
  std::string text(step);
  text += ": ";
  text += inner.text;
  return Error{std::move(text), inner.kind};
}

namespace detail {
template <class T>
T take_value(Result<T>&& r) {
  return std::move(r).value();
}
inline void take_value(Result<void>&&) {}
}  // namespace detail

}  // namespace nestora

// Hands a failed step's error up unchanged.
//
// NESTORA_TRY(expr) is the step's value, moved out of its Result, and returns the step's error
// from the enclosing function when it failed: `auto exe = NESTORA_TRY(current_exe());`. It is
// a statement expression (GCC and Clang, mingw-w64 included), so it goes anywhere an
// expression does inside a function body.
//
// NESTORA_TRY(var, expr) declares `var` as the step's Result instead; it expands to more than
// one statement, so use it at block level. NESTORA_TRY_VOID returns the error of a step whose
// value is not needed.
#define NESTORA_TRY(...) NESTORA_TRY_PICK_(__VA_ARGS__, NESTORA_TRY_DECLARE_, NESTORA_TRY_VALUE_, )(__VA_ARGS__)
#define NESTORA_TRY_PICK_(a, b, chosen, ...) chosen

#define NESTORA_TRY_VALUE_(expr)                            \
  (__extension__({                                          \
    auto nestora_try_ = (expr);                             \
    if (!nestora_try_) return nestora_try_.error();         \
    ::nestora::detail::take_value(std::move(nestora_try_)); \
  }))

#define NESTORA_TRY_DECLARE_(var, expr) \
  auto var = (expr);                    \
  if (!var) return var.error()

#define NESTORA_TRY_VOID(expr)                                                  \
  do {                                                                          \
    if (auto nestora_try_ = (expr); !nestora_try_) return nestora_try_.error(); \
  } while (0)
