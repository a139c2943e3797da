/*
 * Turns a command name into a path that can be executed, or into an error that quotes the name.
 * LookPath is the entry point: it puts a name with a slash, or each candidate built from PATH, to
 * FindExecutable and words failures through LookError, which uses Quote. PATH is read afresh on
 * every call.
 */
#include "backend/process/look_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "backend/strings/strings.h"

namespace dirvane::process {
namespace {

// Why `file` cannot be executed, or no error.
errors::Error FindExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return errors::Error::FromErrno("stat", file);
  // Must come before the access check: on a directory the execute bit means search permission, so
  // that check could succeed.
  if (S_ISDIR(st.st_mode)) return errors::Error::Host(EISDIR);
  // The effective IDs decide what exec will allow, not the real ones.
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return {};
  const int err = errno;
  // Some sandboxes refuse the call itself; the permission bits are the fallback then.
  if (err != ENOSYS && err != EPERM) return errors::Error::Host(err);
  // Any one execute bit is enough here: 0700 passes, 0644 gives EACCES.
  if ((st.st_mode & 0111) != 0) return {};
  return errors::Error::Host(EACCES);
}

errors::Error LookError(std::string_view file, std::string_view reason) {
  std::string message = "exec: " + Quote(file) + ": ";
  message.append(reason);
  return errors::Error::Message(std::move(message));
}

}  // namespace

errors::Result<std::string> LookPath(std::string_view file) {
  const std::string name(file);
  if (name.find('/') != std::string::npos) {
    errors::Error err = FindExecutable(name);
    if (!err.ok()) return LookError(file, err.message());
    return name;
  }
  const char* env_path = std::getenv("PATH");
  // An unset PATH acts like an empty one: the loop runs once with "." as the directory.
  const std::string search = env_path == nullptr ? "" : env_path;
  size_t start = 0;
  while (true) {
    const size_t colon = search.find(':', start);
    std::string dir = search.substr(start, colon == std::string::npos ? colon : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    // The reason for a failed candidate is dropped, so a file without execute permission ends up
    // as "not found". An empty name yields "dir/", which fails as a directory.
    if (FindExecutable(candidate).ok()) {
      // The first match settles the search even when refused; later absolute elements are not
      // tried.
      if (dir.front() != '/') {
        return LookError(file, "cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return LookError(file, "executable file not found in $PATH");
}

std::string Quote(std::string_view s) {
  constexpr std::string_view kNamedControls = "\a\b\f\n\r\t\v";
  // Must stay in step with kNamedControls: "\n" is at index 3 there, and so is 'n' here.
  constexpr std::string_view kControlLetters = "abfnrtv";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t rune;
    const size_t width = strings::DecodeRune(s, i, &rune);
    const char byte = s[i];
    // The width tells a bad byte from a genuine U+FFFD in the text, which takes three bytes in
    // UTF-8 and is copied as it stands.
    const bool invalid = rune == strings::kRuneError && width == 1;
    const size_t named = invalid ? std::string_view::npos : kNamedControls.find(byte);
    if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(byte);
    } else if (named != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(kControlLetters[named]);
    } else if (invalid || rune < 0x20 || rune == 0x7F) {
      char buf[8];
      // Without the unsigned cast a negative char would be widened and print as ffffffff instead
      // of ff.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(byte));
      out.append(buf);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

}  // namespace dirvane::process
