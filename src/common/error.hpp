#pragma once
// Error values with a chain of causes, and the Result type every fallible
// operation returns.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace atb {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A new error whose message is `sentence` and whose first cause is this
  // error (with its own chain behind it).
  [[nodiscard]] Error context(std::string sentence) const&;
  [[nodiscard]] Error context(std::string sentence) &&;

  const std::string& message() const { return message_; }
  // Outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

  // The message alone.
  std::string to_string() const { return message_; }
  // The message and every cause joined by ": ".
  std::string chain_text() const;
  // The multi-line report that follows "Error: " on standard error.
  std::string report() const;

  bool starts_with_code(std::string_view code) const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                     !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : data_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(data_); }
  Error&& error() && { return std::get<1>(std::move(data_)); }

  Result context(std::string sentence) && {
    if (ok()) return std::move(*this);
    return Result(std::get<1>(std::move(data_)).context(std::move(sentence)));
  }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

  Result context(std::string sentence) && {
    if (ok()) return {};
    return Result(std::move(error_).context(std::move(sentence)));
  }

 private:
  Error error_;
  bool failed_ = false;
};

inline Result<void> ok() {
  return {};
}

}  // namespace atb

// Propagates an error: `ATB_TRY(auto x, expr);` or `ATB_TRY_VOID(expr);`.
#define ATB_CONCAT_INNER(a, b) a##b
#define ATB_CONCAT(a, b) ATB_CONCAT_INNER(a, b)
#define ATB_TRY_IMPL(tmp, decl, expr)           \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define ATB_TRY(decl, expr) ATB_TRY_IMPL(ATB_CONCAT(atb_try_, __LINE__), decl, expr)
#define ATB_TRY_VOID(expr)                                            \
  do {                                                                \
    auto atb_try_void_ = (expr);                                      \
    if (!atb_try_void_.ok()) return std::move(atb_try_void_).error(); \
  } while (0)
