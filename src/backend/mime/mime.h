// Content types of files: the MIME type of a file-name extension from the host's table, and
// the WHATWG MIME Sniffing of a file's first bytes for when the name tells nothing. Both are
// shared by the file information, the download and the preview handlers.
#ifndef DIRVANE_BACKEND_MIME_MIME_H_
#define DIRVANE_BACKEND_MIME_MIME_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace dirvane::mime {

// How many leading bytes DetectContentType looks at.
inline constexpr std::size_t kSniffLen = 512;

// The MIME type of an extension (with its dot, ".mp4"), tried as given and then in lower
// case; "" when the table has none. Text types carry "; charset=utf-8". The table is the
// host's /etc/mime.types, or a small built-in one when that file cannot be read.
std::string TypeByExtension(std::string_view ext);

// The content type that the rules for identifying an unknown MIME type assign to the first
// bytes of a resource (only the first kSniffLen bytes count): a recognised signature's type,
// "text/plain; charset=utf-8" when no binary data byte occurs (so also for empty input),
// "application/octet-stream" otherwise.
std::string_view DetectContentType(std::string_view first_bytes);

}  // namespace dirvane::mime

#endif  // DIRVANE_BACKEND_MIME_MIME_H_
