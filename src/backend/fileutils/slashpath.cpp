/*
 * Works on slash-separated paths as text alone and asks no file system, so links go unnoticed.
 * Clean does the work on elements; Join, Dir and CleanAbs prepare a string and hand it on, while
 * Base and Ext scan from the end and clean nothing. Within tests for a common prefix, which is
 * only sound between clean absolute paths, so it checks for that form first and builds it where it
 * is missing.
 */
#include "backend/fileutils/slashpath.h"

#include <vector>

namespace dirvane::fileutils::slashpath {
namespace {

// Whether `path` is what CleanAbs makes of it: rooted, without an empty, "." or ".." element,
// and without a trailing "/" unless it is "/".
bool IsCleanAbs(std::string_view path) {
  if (!IsAbs(path)) return false;
  if (path.size() == 1) return true;
  // The loop ends with the string and would not see the empty element after a final slash.
  if (path.back() == '/') return false;
  for (std::size_t i = 1; i < path.size();) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(i, end - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = end + 1;
  }
  return true;
}

// Within for clean absolute paths.
bool CleanWithin(std::string_view root, std::string_view path) {
  if (!path.starts_with(root)) return false;
  // The size test comes first, so the index stays in range. A root of "/" already ends in the
  // separator: in "/a", the byte after it is "a".
  return path.size() == root.size() || root.size() == 1 || path[root.size()] == '/';
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // Elements kept so far; ".." only survives at the front of a relative path.
  std::vector<std::string_view> kept;
  // Marks the part of `kept` that a ".." cannot cancel. "a/../../b" drops "a", keeps the second
  // ".." and gives "../b".
  size_t leading_dotdots = 0;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (kept.size() > leading_dotdots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
        ++leading_dotdots;
      }
      continue;
    }
    kept.push_back(elem);
  }
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(kept[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // Clean would turn "" into ".".
  if (!any) return "";
  return Clean(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the cut, so "/a" gives "/" and not "", which would clean to ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    // A dot in a parent folder does not count: "/a.d/b" has no extension.
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string CleanAbs(std::string_view path) {
  std::string rooted;
  rooted.reserve(path.size() + 1);
  rooted.push_back('/');
  rooted.append(path);
  return Clean(rooted);
}

bool Within(std::string_view root, std::string_view path) {
  // Paths are clean nearly always, and then compared as they stand, without a copy.
  if (IsCleanAbs(root) && IsCleanAbs(path)) return CleanWithin(root, path);
  return CleanWithin(CleanAbs(root), CleanAbs(path));
}

}  // namespace dirvane::fileutils::slashpath
