#include "backend/http/internal/sniff.h"

namespace dirvane::http::internal {

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    // Tab, line feed, form feed, carriage return and escape are text; every other C0 byte
    // marks binary content.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace dirvane::http::internal
