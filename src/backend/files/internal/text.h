// Text helpers of the file information: telling text from binary by the first bytes, and the
// natural order used to sort names (lower-cased by strings::SimpleLower first).
#ifndef DIRVANE_BACKEND_FILES_INTERNAL_TEXT_H_
#define DIRVANE_BACKEND_FILES_INTERNAL_TEXT_H_

#include <string>
#include <string_view>

namespace dirvane::files::internal {

// Whether a file's first bytes look binary: a code point below U+0009, or an invalid UTF-8
// byte anywhere but in a run that reaches the end (where a character cut off by the header's
// length leaves one).
bool isBinary(std::string_view header);

// Natural order: runs of ASCII digits compare as numbers, "file2" before "file10"; equal
// numbers spelled differently fall back to the bytes ("a01" before "a1").
bool NaturalLess(std::string_view x, std::string_view y);

}  // namespace dirvane::files::internal

#endif  // DIRVANE_BACKEND_FILES_INTERNAL_TEXT_H_
