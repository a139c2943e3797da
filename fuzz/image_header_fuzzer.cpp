// The image header reader and the EXIF thumbnail search. The header is read from a stream
// that can be read once only, so the replay afterwards must give back every byte of the input
// in order, however much the reader looked at; an embedded thumbnail lies inside the window
// that was searched.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "backend/img/internal/exif_thumbnail.h"
#include "backend/img/internal/header.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  namespace internal = dirvane::img::internal;

  std::istringstream in(bytes);
  internal::ReplayInput input(in);
  auto header = internal::ReadHeader(input);
  if (header.ok()) {
    FUZZ_CHECK(header->width >= 0 && header->height >= 0);
  } else {
    FUZZ_CHECK(!header.error().message().empty());
  }
  FUZZ_CHECK(input.kept().size() <= size);
  input.Fill(internal::kExifWindow);
  const std::string window(input.kept());
  FUZZ_CHECK(bytes.compare(0, window.size(), window) == 0);
  if (auto thumb = internal::EmbeddedThumbnail(window)) {
    FUZZ_CHECK(thumb->size() < window.size());
    FUZZ_CHECK(window.find(*thumb) != std::string::npos);
  }

  // Read back whole, or in small pieces to the end when the first byte is odd.
  std::string replayed;
  if (size > 0 && (data[0] & 1) != 0) {
    char buf[7];
    for (;;) {
      std::int64_t n = input.Read(buf, sizeof buf);
      FUZZ_CHECK(n >= 0 && n <= static_cast<std::int64_t>(sizeof buf));
      if (n == 0) break;
      replayed.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    auto all = input.ReadAll();
    FUZZ_CHECK(all.ok());
    replayed = std::move(*all);
  }
  FUZZ_CHECK(replayed == bytes);
  return 0;
}
