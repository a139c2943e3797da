// Percent-decoding of request targets and query components. A target decodes or is refused
// as the server would refuse it; the path of an escaped name decodes back to the name, and
// decoding never gives more bytes than it was given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/http/header.h"
#include "backend/http/request.h"
#include "backend/http/text.h"
#include "fuzz_check.h"

namespace {

bool SegmentByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace http = dirvane::http;

  auto r = http::Request::Make("GET", in);
  if (r.ok()) {
    FUZZ_CHECK(r->Target() == in);
    FUZZ_CHECK(r->Path().size() <= r->RawPath().size());
    (void)r->Query("a");
    (void)r->HasQuery("files");
    if (!in.empty() && in.front() == '/') {
      FUZZ_CHECK(in.compare(0, r->RawPath().size(), r->RawPath()) == 0);
    }
  }

  auto q = http::QueryUnescape(in);
  if (q.ok()) FUZZ_CHECK(q->size() <= in.size());

  const std::string escaped = http::PathSegmentEscape(in);
  for (char c : escaped) FUZZ_CHECK(SegmentByte(static_cast<unsigned char>(c)) || c == '%');
  auto back = http::Request::Make("GET", "/" + escaped);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back->Path() == "/" + std::string(in));

  const std::string key = http::HeaderMap::CanonicalKey(in);
  FUZZ_CHECK(key.size() == in.size());
  FUZZ_CHECK(http::EqualFold(key, in));
  return 0;
}
