// What the parts of the file information share about one entry: its attributes from a host
// status record, the detection of its type (and, when asked, its text content), and the
// reading of a directory's listing.
#ifndef DIRVANE_BACKEND_FILES_INTERNAL_ENTRY_H_
#define DIRVANE_BACKEND_FILES_INTERNAL_ENTRY_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/files/file_info.h"
#include "backend/fileutils/file.h"

namespace dirvane::files::internal {

// Text files up to this size are shown (and edited) as text.
inline constexpr std::int64_t kMaxTextSize = 10 * 1024 * 1024;
// What one read of a file's content asks for.
inline constexpr std::size_t kReadChunk = 64 * 1024;

// Fills size, time, mode, IsDir and Special of `info` from a host status record.
void FillFromStat(const struct stat& st, FileInfo* info);

// Sets info->Type ("video", "audio", "image", "pdf", "text", "textImmutable", "blob") from the
// extension and, where it leaves the type open and `read_header` is set, the first bytes; a
// video gets its subtitles. With `save_content` a text file is loaded into info->Content.
// `siblings` is the directory already read for a listing, `version` the status of the file
// detection would open (see the implementation).
errors::Error detectType(FileInfo* info, bool modify, bool save_content, bool read_header,
                         const std::vector<fileutils::FileStat>* siblings = nullptr,
                         const struct stat* version = nullptr);

// Reads the directory `info` names into info->Listing: the entries `checker` lets through (all
// when null), without files still being written, each with its type.
errors::Error readListing(FileInfo* info, const Checker* checker, bool read_header);

}  // namespace dirvane::files::internal

#endif  // DIRVANE_BACKEND_FILES_INTERNAL_ENTRY_H_
