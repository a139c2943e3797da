// Texts of HTTP that the transport and the handlers share: reason phrases, and the escapes of
// query components and of path segments.
#ifndef DIRVANE_BACKEND_HTTP_TEXT_H_
#define DIRVANE_BACKEND_HTTP_TEXT_H_

#include <string>
#include <string_view>

#include "backend/errors/errors.h"

namespace dirvane::http {

// The standard reason phrase of a status ("Not Found"); "" for an unknown status.
std::string_view StatusText(int status);

// Percent-decodes a query component: "%" and two hexadecimal digits become that byte and "+"
// a blank. A malformed escape fails with "invalid URL escape "%zz"".
errors::Result<std::string> QueryUnescape(std::string_view text);

// Escapes a name as one URL path segment for a Content-Disposition filename: ASCII letters and
// digits and "-_.~$&+:=@" stay, every other byte becomes "%" and two upper-case hex digits.
std::string PathSegmentEscape(std::string_view name);

}  // namespace dirvane::http

#endif  // DIRVANE_BACKEND_HTTP_TEXT_H_
