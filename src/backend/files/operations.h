// The file operations behind the resource endpoints that are more than one call of the file
// system: writing a file from a stream, and the checks and names a copy or move needs.
#ifndef DIRVANE_BACKEND_FILES_OPERATIONS_H_
#define DIRVANE_BACKEND_FILES_OPERATIONS_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/fileutils/base_fs.h"
#include "backend/fileutils/stream_write.h"

namespace dirvane::files {

// Permission bits of the files and directories a write makes.
inline constexpr mode_t kWriteMode = 0775;

// Writes what `read` gives to `path`, making missing parent directories, and answers the new
// file's attributes. The body goes to a temporary file beside the target, which replaces the
// target only once the whole body is on disk: a reader that fails, a full disk or a crash
// leaves the old file as it was, and nobody ever reads half a file. The target is replaced
// exactly when this succeeds. When `splice` is given, the body is taken through it instead of
// `read`.
errors::Result<fileutils::FileStat> writeFile(const fileutils::BasePathFs& fs,
                                              std::string_view path, const fileutils::ReadFn& read,
                                              const fileutils::SpliceFn& splice = nullptr);

// The entity tag of a written file: its modification time in nanoseconds and its size, as two
// lower-case hexadecimal numbers in double quotes.
std::string ETagOf(const fileutils::FileStat& st);

// Whether `destination` may receive a copy of `source`: not inside it. Fails with
// ErrSourceIsParent, or with the reason the two cannot be compared (one path relative and the
// other absolute).
errors::Error checkParent(std::string_view source, std::string_view destination);

// The first of path, base(1).ext, base(2).ext, ... at which nothing exists.
std::string addVersionSuffix(std::string_view path, const fileutils::BasePathFs& fs);

}  // namespace dirvane::files

#endif  // DIRVANE_BACKEND_FILES_OPERATIONS_H_
