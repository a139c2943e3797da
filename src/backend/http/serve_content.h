// File responses: one open regular file answered the way a standard HTTP file server answers
// it, with validators, conditional requests and byte ranges, the bytes going from the file to
// the connection as they are sent rather than through memory.
#ifndef DIRVANE_BACKEND_HTTP_SERVE_CONTENT_H_
#define DIRVANE_BACKEND_HTTP_SERVE_CONTENT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/http/request.h"
#include "backend/http/response.h"

namespace dirvane::http {

// Answers `r` with the `size` bytes of the open regular file `fd`, always writing a complete
// response:
// - "Content-Type" is `content_type`, or, when that is empty, sniffed from the file's first
//   bytes (read with pread, so the descriptor's offset is neither used nor moved);
// - "Last-Modified" carries `mod_time` to the second (left out for the zero time, the Unix
//   epoch); "Accept-Ranges: bytes"; "Content-Length" on every answer with a body;
// - the ETag is whatever the caller put into `w.Header()` beforehand (none by default);
// - If-Match / If-Unmodified-Since give 412, If-None-Match / If-Modified-Since give 304 (412
//   for If-None-Match on other methods), If-Range decides whether Range counts, in the order
//   HTTP prescribes;
// - Range on GET and HEAD: one range gives 206 with "Content-Range", several a 206
//   multipart/byteranges body, none satisfiable 416 with "Content-Range: bytes */<size>";
//   overlapping or touching ranges are merged, and a malformed header or one with an
//   unreasonable number of ranges is ignored in favour of the whole file;
// - a HEAD request gets exactly the headers a GET would.
// The error is for the log: a failed write (the client went away) or a failed read of the file;
// `name` names the file in read errors.
errors::Error ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                           std::chrono::system_clock::time_point mod_time, int fd,
                           std::uint64_t size, std::string content_type);
// The same for bytes in memory, which must stay valid until it returns.
errors::Error ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                           std::chrono::system_clock::time_point mod_time, std::string_view bytes,
                           std::string content_type);

}  // namespace dirvane::http

#endif  // DIRVANE_BACKEND_HTTP_SERVE_CONTENT_H_
