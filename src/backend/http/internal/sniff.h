// The content type given to a response body the handler did not label.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_SNIFF_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_SNIFF_H_

#include <cstddef>
#include <string_view>

namespace dirvane::http::internal {

// How many leading bytes DetectContentType looks at.
inline constexpr std::size_t kSniffLen = 512;

// "text/plain; charset=utf-8" when the first bytes hold no binary control bytes (those the
// MIME Sniffing standard calls binary data bytes), otherwise "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_SNIFF_H_
