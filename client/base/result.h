// Errors as values: every fallible operation returns Result<T>.
#pragma once

#include <expected>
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

// The text of a failure plus an optional sentinel kind.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const Sentinel* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  const Sentinel* kind() const { return kind_; }
  bool is(const Sentinel& s) const { return kind_ == &s; }

  // prefix + message, keeping the sentinel: "写入命令行 PATH 失败：" + inner.
  Error wrapped(std::string_view prefix) const {
    return Error(std::string(prefix) + message_, kind_);
  }

 private:
  std::string message_;
  const Sentinel* kind_ = nullptr;
};

template <class T = void>
using Result = std::expected<T, Error>;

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
