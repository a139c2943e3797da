// The decisions of the resumable-upload protocol (tus 1.0) as pure functions: its headers
// parsed, and what a creation or a chunk may do, so that each answer has one table test.
#ifndef DIRVANE_BACKEND_UPLOADS_PROTOCOL_H_
#define DIRVANE_BACKEND_UPLOADS_PROTOCOL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/settings/settings.h"
#include "backend/uploads/upload.h"

namespace dirvane::uploads {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kExtensions =
    "creation,creation-with-upload,creation-defer-length,expiration,checksum,termination,"
    "concatenation";
inline constexpr std::string_view kChecksumAlgorithms = "sha1,sha256,md5";
inline constexpr std::string_view kChunkType = "application/offset+octet-stream";

// A decimal size as the protocol's headers carry it: digits only; none otherwise.
std::optional<std::uint64_t> ParseSize(std::string_view text);

// "key base64,key2 base64,key3": the keys with their decoded values. Refused
// (ErrInvalidRequestParams): an empty or repeated key, a value that is not Base64.
errors::Result<std::map<std::string, std::string>> ParseMetadata(std::string_view header);

struct ConcatRequest {
  Concat kind = Concat::kNone;
  std::vector<std::string> ids;  // of "final;": the pieces' ids, from their URLs, in order
};
// "partial", or "final;" and space-separated upload URLs (absolute or paths); the id is a
// URL's last element.
errors::Result<ConcatRequest> ParseConcat(std::string_view header);

struct Checksum {
  std::string algorithm;
  std::string digest;  // raw bytes
};
// "sha1 <base64>"; an algorithm outside kChecksumAlgorithms, or a digest that is not Base64, is
// refused (ErrInvalidRequestParams).
errors::Result<Checksum> ParseChecksum(std::string_view header);

// What a request may not do, each with the status the protocol gives it.
enum class Verdict {
  kOk,
  kMalformed,         // 400
  kForbidden,         // 403: PATCH of a final upload
  kOffsetMismatch,    // 409
  kGone,              // 410
  kTooLarge,          // 413
  kWrongType,         // 415
  kTooMany,           // 429
  kChecksumMismatch,  // 460
};

// A creation of `length` bytes (none: deferred) by a user whose uploads are `unfinished`
// (finished ones among them do not count), under `limits` (0: none).
Verdict MayCreate(std::optional<std::uint64_t> length, std::span<const Upload> unfinished,
                  const settings::TusSettings& limits);

// A chunk of `u` at the offset the client claims (`claimed`, none when absent or not a size)
// with `content_type`, `declared` body bytes (-1: unknown), a length the client declares now
// (none when absent), at `now`.
struct Chunk {
  std::string_view content_type;
  std::optional<std::uint64_t> claimed;
  std::int64_t declared = -1;
  std::optional<std::uint64_t> length;
};
Verdict MayAppend(const Upload& u, const Chunk& c, std::int64_t now,
                  const settings::TusSettings& limits);

// Whether `u` has expired at `now`; an expiry of 0 is never.
inline bool Expired(const Upload& u, std::int64_t now) {
  return u.expires != 0 && u.expires <= now;
}
// When an upload touched at `now` expires; 0 (never) when the settings keep uploads for 0 hours.
std::int64_t ExpiresAt(std::int64_t now, const settings::TusSettings& limits);

// An incremental digest of one of kChecksumAlgorithms.
class Digest {
 public:
  static errors::Result<Digest> Of(std::string_view algorithm);
  Digest(Digest&& other) noexcept;
  Digest& operator=(Digest&&) = delete;
  ~Digest();
  void Update(const char* data, std::size_t n);
  std::string Final();  // raw bytes

 private:
  explicit Digest(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

}  // namespace dirvane::uploads

#endif  // DIRVANE_BACKEND_UPLOADS_PROTOCOL_H_
