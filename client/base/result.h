// Errors as values: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// A failure kind that callers test for by identity, such as "the credential
// expired". It survives wrapping: Error::wrapped keeps it.
struct Sentinel {
  const char* name;
};

// A failure kind for operations declared but not part of this build yet:
// they refuse honestly, and callers can recognise the refusal.
inline const Sentinel errNotBuilt{"not available in this build"};

// A work that was cancelled (a stop token's request) before it was done.
inline const Sentinel errCancelled{"cancelled"};
// A work whose time limit passed before it was done.
inline const Sentinel errDeadline{"deadline exceeded"};

// A record that a layer attaches to an error so that callers further up can
// read it back, such as a classified failure. It survives wrapping.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// The text of a failure plus an optional sentinel kind and detail.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const Sentinel* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  const Sentinel* kind() const { return kind_; }
  bool is(const Sentinel& s) const { return kind_ == &s; }

  // prefix + message, keeping the sentinel and the detail:
  // "写入命令行 PATH 失败：" + inner.
  Error wrapped(std::string_view prefix) const {
    Error e(std::string(prefix) + message_, kind_);
    e.detail_ = detail_;
    return e;
  }

  // The same error carrying a detail record.
  Error withDetail(std::shared_ptr<const ErrorDetail> detail) const {
    Error e = *this;
    e.detail_ = std::move(detail);
    return e;
  }
  // The detail when it is a T, or null.
  template <class T>
  const T* detail() const {
    return dynamic_cast<const T*>(detail_.get());
  }
  std::shared_ptr<const ErrorDetail> detailRecord() const { return detail_; }

 private:
  std::string message_;
  const Sentinel* kind_ = nullptr;
  std::shared_ptr<const ErrorDetail> detail_;
};

// The value of a fallible operation, or its Error. Ignoring one is a
// compile-time warning: a caller that means to drop a failure casts to void
// and says why.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, const Sentinel* kind = nullptr) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status ok() { return {}; }

}  // namespace qv

// Returns the error of a Result-valued expression from the enclosing function.
#define QV_TRY(expr)                                           \
  do {                                                         \
    if (auto qv_try_r_ = (expr); !qv_try_r_)                   \
      return std::unexpected(std::move(qv_try_r_).error());    \
  } while (0)

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)

// QV_ASSIGN_OR_RETURN(auto x, expr): binds the value or returns the error.
#define QV_ASSIGN_OR_RETURN(decl, expr) \
  QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_aor_, __LINE__), decl, expr)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr)       \
  auto tmp = (expr);                                     \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
