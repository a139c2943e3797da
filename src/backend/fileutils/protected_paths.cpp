/*
 * Decides by comparing strings whether a host path is one of a set of refused files, trees or
 * patterned names. The constructor records the spellings of the root first, because every path
 * added later is expanded against them. The file system and the working directory are consulted
 * only during construction and adding, so a link changed afterwards does not alter the set. A
 * query strips trailing slashes and compares the rest with the stored spellings.
 */
#include "backend/fileutils/protected_paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "backend/fileutils/slashpath.h"

namespace dirvane::fileutils {
namespace {

namespace fs = std::filesystem;

// The size test keeps the root: "/a//" becomes "/a", but "//" stops at "/".
std::string_view StripTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Absolute and lexically clean, without a trailing "/"; empty when it cannot be made
// absolute.
std::string Lexical(std::string_view path) {
  if (path.empty()) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return {};
  return std::string(StripTrailingSlashes(abs.lexically_normal().string()));
}

// `path` with the links of its existing leading part resolved; empty on failure.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  // The path may not exist yet, as with a database still to be created; the links in its existing
  // part are resolved and the rest is appended.
  fs::path real = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return {};
  return std::string(StripTrailingSlashes(real.lexically_normal().string()));
}

void AddUnique(std::vector<std::string>* list, std::string value) {
  // A form that could not be worked out arrives empty and is dropped, leaving the other forms to
  // stand.
  if (value.empty()) return;
  if (std::find(list->begin(), list->end(), value) == list->end()) {
    list->push_back(std::move(value));
  }
}

// The directory part of a family's prefix: "/var/log/dv-" is below "/var/log".
std::string_view PrefixDir(std::string_view prefix) {
  std::size_t slash = prefix.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return prefix.substr(0, slash);
}

}  // namespace

ProtectedPaths::ProtectedPaths(std::string_view root) {
  std::string lexical = Lexical(root);
  if (lexical.empty()) return;
  AddUnique(&roots_, Resolved(lexical));
  AddUnique(&roots_, lexical);
}

// With the roots /data and /served, a link to it, adding /data/x yields /data/x and also
// /served/x.
std::vector<std::string> ProtectedPaths::Forms(std::string_view path) const {
  std::vector<std::string> forms;
  std::string lexical = Lexical(path);
  if (lexical.empty()) return forms;
  AddUnique(&forms, Resolved(lexical));
  AddUnique(&forms, lexical);
  // The loop below appends to forms, which may move its storage, so it walks a copy.
  const std::vector<std::string> direct = forms;
  for (const std::string& form : direct) {
    for (const std::string& from : roots_) {
      if (!slashpath::Within(from, form)) continue;
      std::string_view rest = std::string_view(form).substr(from == "/" ? 0 : from.size());
      for (const std::string& to : roots_) {
        if (to == from) continue;
        // The rest begins with "/", so a root of "/" contributes nothing; if the rest is empty
        // too, the result is "/" again.
        std::string moved = to == "/" ? std::string() : to;
        moved.append(rest);
        AddUnique(&forms, moved.empty() ? std::string("/") : std::move(moved));
      }
    }
  }
  return forms;
}

void ProtectedPaths::AddFile(std::string_view path) {
  for (std::string& form : Forms(path)) AddUnique(&files_, std::move(form));
}

void ProtectedPaths::AddTree(std::string_view path) {
  for (std::string& form : Forms(path)) AddUnique(&trees_, std::move(form));
}

void ProtectedPaths::AddFamily(std::string_view prefix, std::size_t middle_size,
                               std::string_view suffix) {
  // Only the directory part can be a link to resolve; the rest is the start of a name.
  std::size_t slash = prefix.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "." : prefix.substr(0, slash + 1);
  std::string_view start = slash == std::string_view::npos ? prefix : prefix.substr(slash + 1);
  for (const std::string& form : Forms(dir.empty() ? "/" : dir)) {
    std::string full = form == "/" ? std::string("/") : form + "/";
    full.append(start);
    bool known = std::any_of(families_.begin(), families_.end(), [&](const Family& f) {
      return f.prefix == full && f.middle_size == middle_size && f.suffix == suffix;
    });
    if (!known) families_.push_back({std::move(full), middle_size, std::string(suffix)});
  }
}

bool ProtectedPaths::Refuses(std::string_view host_path) const {
  std::string_view path = StripTrailingSlashes(host_path);
  for (const std::string& file : files_) {
    if (path == file) return true;
  }
  for (const std::string& tree : trees_) {
    if (slashpath::Within(tree, path)) return true;
  }
  for (const Family& f : families_) {
    // The exact length keeps prefix and suffix from overlapping: "/v/dv-", 3 and ".log" match only
    // paths of 6 + 3 + 4 = 13 bytes.
    if (path.size() != f.prefix.size() + f.middle_size + f.suffix.size()) continue;
    if (!path.starts_with(f.prefix) || !path.ends_with(f.suffix)) continue;
    if (path.substr(f.prefix.size(), f.middle_size).find('/') == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool ProtectedPaths::AnyWithin(std::string_view host_dir) const {
  std::string_view dir = StripTrailingSlashes(host_dir);
  if (Refuses(dir)) return true;
  auto below = [dir](std::string_view path) { return slashpath::Within(dir, path); };
  return std::any_of(files_.begin(), files_.end(), below) ||
         std::any_of(trees_.begin(), trees_.end(), below) ||
         std::any_of(families_.begin(), families_.end(), [dir](const Family& f) {
           // A family has no fixed path to compare, so its directory stands for it, whether or not
           // a matching file exists.
           return slashpath::Within(dir, PrefixDir(f.prefix));
         });
}

}  // namespace dirvane::fileutils
