/*
 * Builds error values and answers questions about them. An error carries a kind and a message, for
 * host errors also the errno, and possibly a cause. Wrapping makes the outer error kOther and
 * keeps the wrapped one as its cause, so Is walks the chain to find the original kind.
 */
#include "backend/errors/errors.h"

#include <string.h>

#include <cstdio>
#include <cstdlib>

namespace dirvane::errors {

// The host and other kinds have no fixed text; Host, Message and Wrap compose it. With no default
// label, a compiler that checks enum switches can point out a kind left out here.
std::string_view KindMessage(Kind kind) {
  switch (kind) {
    case Kind::kNone:
      return "<nil>";
    case Kind::kNotExist:
      return "the resource does not exist";
    case Kind::kExist:
      return "the resource already exists";
    case Kind::kPermissionDenied:
      return "permission denied";
    case Kind::kInvalidRequestParams:
      return "invalid request params";
    case Kind::kRootUserDeletion:
      return "user with id 1 can't be deleted";
    case Kind::kEmptyKey:
      return "empty key";
    case Kind::kEmptyPassword:
      return "password is empty";
    case Kind::kEmptyRequest:
      return "empty request";
    case Kind::kEmptyUsername:
      return "username is empty";
    case Kind::kInvalidAuthMethod:
      return "invalid auth method";
    case Kind::kInvalidDataType:
      return "invalid data type";
    case Kind::kInvalidOption:
      return "invalid option";
    case Kind::kIsDirectory:
      return "file is directory";
    case Kind::kSourceIsParent:
      return "source is parent";
    case Kind::kLinkOutside:
      return "link leads outside the scope";
    case Kind::kTooLarge:
      return "request body too large";
    case Kind::kLocked:
      return "the resource is locked";
    case Kind::kStoreNotFound:
      return "not found";
    case Kind::kStoreAlreadyExists:
      return "already exists";
    case Kind::kHost:
    case Kind::kOther:
      return "";
  }
  return "";
}

Error Error::Of(Kind kind) {
  Error e;
  e.kind_ = kind;
  e.message_ = std::string(KindMessage(kind));
  return e;
}

Error Error::Message(std::string message) {
  Error e;
  e.kind_ = Kind::kOther;
  e.message_ = std::move(message);
  return e;
}

Error Error::Host(int errnum, std::string_view op, std::string_view path) {
  Error e;
  e.kind_ = Kind::kHost;
  e.errnum_ = errnum;
  // Lower-case the first letter so messages read like the rest of the system's
  // ("open /x: no such file or directory").
  // strerror may share one buffer among threads; the GNU strerror_r hands back either its own
  // static text or `buf`, both safe to read here.
  char buf[128];
  // The returned pointer must be used rather than `buf`, which may be left unwritten.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // "No such file" becomes "no such file", while a text that starts with two capitals, such as an
  // acronym, is left as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  std::string msg;
  if (!op.empty()) {
    msg.append(op);
    msg.push_back(' ');
  }
  if (!path.empty()) {
    msg.append(path);
    msg.append(": ");
  } else if (!op.empty()) {
    // With an operation but no path, the space just added turns into a colon: "open " becomes
    // "open: ".
    msg.back() = ':';
    msg.push_back(' ');
  }
  msg.append(text);
  e.message_ = std::move(msg);
  return e;
}

// Call it straight after the failed system call, since calls in between may overwrite errno.
Error Error::FromErrno(std::string_view op, std::string_view path) { return Host(errno, op, path); }

Error Error::Wrap(std::string message, const Error& cause) {
  Error e;
  e.kind_ = Kind::kOther;
  e.message_ = std::move(message);
  // The cause is copied to the heap, so it outlives the caller's object, and copies of the new
  // error can share it. An ok cause is left out.
  if (!cause.ok()) e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

const std::string& Error::message() const {
  // Static because a reference is returned; for a failure the reference is to this error's own
  // text and lives no longer than it.
  static const std::string kNil = "<nil>";
  return ok() ? kNil : message_;
}

bool Error::Is(Kind kind) const {
  // Starts with this error itself: a kNotExist wrapped twice is found at the third step.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Error::WithContext(std::string_view context) const {
  // Success stays success, so context can be added without checking first.
  if (ok()) return *this;
  std::string msg(context);
  msg.append(": ");
  msg.append(message_);
  return Wrap(std::move(msg), *this);
}

bool IsNotExist(const Error& err) { return err.IsExactly(Kind::kNotExist); }
bool IsExist(const Error& err) { return err.IsExactly(Kind::kExist); }

namespace internal {

// Prints the error and aborts the process, so control does not come back to the code that read the
// value.
void DieOnErrorValue(const Error& error) {
  std::fprintf(stderr, "value of a failed result read: %s\n", error.message().c_str());
  std::abort();
}

}  // namespace internal

}  // namespace dirvane::errors
