// Error values shared by every package: the system's fixed error kinds with their exact
// messages, host-system errors that keep their errno, and wrapping with context. Fallible
// functions return `Result<T>` (a value or an `Error`) instead of throwing across packages.
#ifndef DIRVANE_BACKEND_ERRORS_ERRORS_H_
#define DIRVANE_BACKEND_ERRORS_ERRORS_H_

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace dirvane::errors {

enum class Kind {
  kNone,  // no error
  // The system's fixed kinds.
  kNotExist,
  kExist,
  kPermissionDenied,
  kInvalidRequestParams,
  kRootUserDeletion,
  kEmptyKey,
  kEmptyPassword,
  kEmptyRequest,
  kEmptyUsername,
  kInvalidAuthMethod,
  kInvalidDataType,
  kInvalidOption,
  kIsDirectory,
  kSourceIsParent,
  // A path whose symbolic links lead outside the view they were met in.
  kLinkOutside,
  // A request body over the size its handler reads.
  kTooLarge,
  // A resource held by a lock that the request did not submit.
  kLocked,
  // The object layer's own answers, which some store operations pass on unmapped.
  kStoreNotFound,
  kStoreAlreadyExists,
  // A failure of the host system; the errno is kept.
  kHost,
  // Anything else: a message, possibly wrapping a cause.
  kOther,
};

// The fixed message of a kind ("the resource does not exist"); empty for kHost and kOther.
std::string_view KindMessage(Kind kind);

// An error value. The default-constructed value is "no error". Copies are cheap: the cause
// chain is shared and immutable. Dropping one unread is a compile warning: a failure nobody
// looks at is a failure reported as success.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // One of the fixed kinds, with its fixed message.
  static Error Of(Kind kind);
  // A plain message.
  static Error Message(std::string message);
  // A host-system failure: "op path: strerror", keeping errno so callers can tell
  // permission, not-exist and exists apart.
  static Error Host(int errnum, std::string_view op = {}, std::string_view path = {});
  // The current errno as a host error.
  static Error FromErrno(std::string_view op = {}, std::string_view path = {});
  // A new error whose message is `message` and whose cause is `cause`; `Is` looks through it
  // for the kinds that are recognised when wrapped. Build the message with the cause's text
  // where the format has "%w".
  static Error Wrap(std::string message, const Error& cause);

  bool ok() const { return kind_ == Kind::kNone; }
  explicit operator bool() const { return !ok(); }

  Kind kind() const { return kind_; }
  // For kHost: the errno value; 0 otherwise. Only this error counts, not what it wraps: a
  // host error with its operation and path is one value, context added on top hides it.
  int errnum() const { return errnum_; }
  // The full message, as Go's %v would print it; "<nil>" for no error.
  const std::string& message() const;
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error itself is of `kind` (no unwrapping).
  bool IsExactly(Kind kind) const { return kind_ == kind; }
  // True when this error or any error it wraps is of `kind`.
  bool Is(Kind kind) const;
  // Prefixes the message with context: "context: message", keeping this error as the cause.
  Error WithContext(std::string_view context) const;

 private:
  Kind kind_ = Kind::kNone;
  int errnum_ = 0;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Shared values of the fixed kinds.
inline const Error ErrNotExist = Error::Of(Kind::kNotExist);
inline const Error ErrExist = Error::Of(Kind::kExist);
inline const Error ErrPermissionDenied = Error::Of(Kind::kPermissionDenied);
inline const Error ErrInvalidRequestParams = Error::Of(Kind::kInvalidRequestParams);
inline const Error ErrRootUserDeletion = Error::Of(Kind::kRootUserDeletion);
inline const Error ErrEmptyKey = Error::Of(Kind::kEmptyKey);
inline const Error ErrEmptyPassword = Error::Of(Kind::kEmptyPassword);
inline const Error ErrEmptyRequest = Error::Of(Kind::kEmptyRequest);
inline const Error ErrEmptyUsername = Error::Of(Kind::kEmptyUsername);
inline const Error ErrInvalidAuthMethod = Error::Of(Kind::kInvalidAuthMethod);
inline const Error ErrInvalidDataType = Error::Of(Kind::kInvalidDataType);
inline const Error ErrInvalidOption = Error::Of(Kind::kInvalidOption);
inline const Error ErrIsDirectory = Error::Of(Kind::kIsDirectory);
inline const Error ErrSourceIsParent = Error::Of(Kind::kSourceIsParent);
// Carried, wrapped with the operation and the path, by every file operation that would follow
// a link out of its view; test with IsLinkOutside.
inline const Error ErrLinkOutside = Error::Of(Kind::kLinkOutside);
inline const Error ErrLocked = Error::Of(Kind::kLocked);

// Recognition as the Overview of the error kinds states it: `ErrNotExist` and `ErrExist` only
// as themselves, every other fixed kind also when wrapped.
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
inline bool IsPermissionDenied(const Error& err) { return err.Is(Kind::kPermissionDenied); }
inline bool IsLinkOutside(const Error& err) { return err.Is(Kind::kLinkOutside); }

namespace internal {
[[noreturn]] void DieOnErrorValue(const Error& error);
}  // namespace internal

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  // The value; reading it from an error result ends the process with the error's message, since
  // going on would use a value that was never made.
  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }

 private:
  T& Checked() {
    if (!value_) internal::DieOnErrorValue(error_);
    return *value_;
  }
  const T& Checked() const {
    if (!value_) internal::DieOnErrorValue(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace dirvane::errors

// Returns the error of an expression yielding `Error` when it is set.
#define DV_RETURN_IF_ERROR(expr)               \
  do {                                         \
    ::dirvane::errors::Error dv_err_ = (expr); \
    if (!dv_err_.ok()) return dv_err_;         \
  } while (0)

#define DV_CONCAT_INNER_(a, b) a##b
#define DV_CONCAT_(a, b) DV_CONCAT_INNER_(a, b)
// `DV_ASSIGN_OR_RETURN(auto x, F())` assigns the value of a Result or returns its error.
#define DV_ASSIGN_OR_RETURN(lhs, expr) \
  DV_ASSIGN_OR_RETURN_IMPL_(DV_CONCAT_(dv_result_, __LINE__), lhs, expr)
#define DV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.error();              \
  lhs = std::move(tmp).value()

#endif  // DIRVANE_BACKEND_ERRORS_ERRORS_H_
