// Failures are values: a Result holds either a value or one message text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvane {

// The failure half of a Result: one user-facing message.
struct Error {
  std::string message;
};

inline Error error(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : value_(std::move(e)) {}      // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(value_); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(value_); }
  const T& value() const& { return std::get<T>(value_); }
  T&& value() && { return std::get<T>(std::move(value_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The failure's message; the empty text on success.
  const std::string& message() const {
    static const std::string kNone;
    const Error* e = std::get_if<Error>(&value_);
    return e ? e->message : kNone;
  }
  Error take_error() && { return std::get<Error>(std::move(value_)); }

 private:
  std::variant<T, Error> value_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e.message)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The failure's message; the empty text on success.
  const std::string& message() const {
    static const std::string kNone;
    return error_ ? *error_ : kNone;
  }
  Error take_error() && { return Error{std::move(*error_)}; }

 private:
  std::optional<std::string> error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace quorvane

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// Returns the failure of `expr` (a Result or Status) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                   \
  do {                                                          \
    auto&& qv_status_ = (expr);                                 \
    if (!qv_status_.ok()) return std::move(qv_status_).take_error(); \
  } while (0)

// Evaluates `expr` (a Result<T>); on failure returns it, else moves the value into `lhs`.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)          \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) return std::move(tmp).take_error();   \
  lhs = std::move(tmp).value()
