// Slash-separated path operations with the semantics every package relies on: lexical
// cleaning ("a/../b" is "b", an absolute ".." stays at "/"), joining, base, dir and extension.
// This is the one place paths are cleaned.
#ifndef DIRVANE_BACKEND_FILEUTILS_SLASHPATH_H_
#define DIRVANE_BACKEND_FILEUTILS_SLASHPATH_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace dirvane::fileutils::slashpath {

// Shortest equivalent path by lexical processing; "" becomes ".".
std::string Clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string Join(std::initializer_list<std::string_view> elems);
// The last element; "" gives ".", only slashes give "/".
std::string Base(std::string_view path);
// All but the last element, cleaned.
std::string Dir(std::string_view path);
// The suffix from the final "." of the last element, or "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
// Clean("/" + path): the canonical absolute form that can never climb above "/".
std::string CleanAbs(std::string_view path);
// Whether `path` is `root` or lies below it, element by element: "/docs" holds "/docs/a" but
// not "/docs-private", and "/" holds every path. Both are read as CleanAbs reads them: a
// trailing "/", "//", "." and ".." count for what they mean lexically ("/docs/../etc" is not
// below "/docs"), and a relative path is taken from "/" (so "" is "/"). No spelling of a path
// outside `root` therefore passes for one inside. This is the one containment check; links
// are not looked at (the view's resolution below a descriptor guards those).
bool Within(std::string_view root, std::string_view path);

}  // namespace dirvane::fileutils::slashpath

#endif  // DIRVANE_BACKEND_FILEUTILS_SLASHPATH_H_
