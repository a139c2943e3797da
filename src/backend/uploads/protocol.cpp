/*
 * Reads the header values of resumable uploads, decides whether an upload may be created or
 * extended, and computes digests over the bytes. The parsers turn text into values and refuse bad
 * input through Malformed, so their failures carry the same underlying error. MayCreate and
 * MayAppend change nothing: they judge the state passed to them, and the caller has to act on the
 * verdict while that state still holds. A Digest is made by Of, fed by Update in the order of the
 * bytes, and closed by one Final. ParseChecksum and Digest::Of look algorithms up in the same
 * place, so both know the same names.
 */
#include "backend/uploads/protocol.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "backend/jsoncodec/jsoncodec.h"
#include "backend/strings/strings.h"

namespace dirvane::uploads {
namespace {

errors::Error Malformed(std::string message) {
  return errors::Error::Wrap(std::move(message), errors::ErrInvalidRequestParams);
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers must therefore handle empties themselves. The pieces are views into `text` and must not
// outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::size_t Unfinished(std::span<const Upload> uploads) {
  return static_cast<std::size_t>(
      std::count_if(uploads.begin(), uploads.end(), [](const Upload& u) { return !u.finished; }));
}

// Names are matched exactly, in lower case. Null means unsupported, and both callers test for it
// before going on. The digests returned belong to OpenSSL and are not freed here.
const EVP_MD* DigestNamed(std::string_view algorithm) {
  if (algorithm == "sha1") return EVP_sha1();
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "md5") return EVP_md5();
  return nullptr;
}

}  // namespace

std::optional<std::uint64_t> ParseSize(std::string_view text) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. A 20-digit number above it
  // passes this test and is caught by from_chars as out of range.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so "12a" would read as 12 without
  // the check of `end`. It takes no sign or leading space for an unsigned type either.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// "name d29ybGQ=,flag" gives name = "world" and flag = "": a key without a value is allowed, while
// an empty key, a bad value or a repeated key fails the whole header.
errors::Result<std::map<std::string, std::string>> ParseMetadata(std::string_view header) {
  std::map<std::string, std::string> out;
  // A blank header means no metadata. It must return here, as Split would give one empty piece and
  // the loop would refuse it as an empty key.
  if (strings::TrimSpace(header).empty()) return out;
  for (std::string_view pair : Split(header, ',')) {
    pair = strings::TrimSpace(pair);
    const std::size_t space = pair.find(' ');
    const std::string key(pair.substr(0, space));
    if (key.empty()) return Malformed("upload metadata: an empty key");
    std::string value;
    if (space != std::string_view::npos) {
      const std::string_view encoded = strings::TrimSpace(pair.substr(space + 1));
      if (encoded.find(' ') != std::string_view::npos) {
        return Malformed("upload metadata: a space in the value of " + key);
      }
      auto decoded = jsoncodec::Base64Decode(encoded);
      if (!decoded.ok())
        return Malformed("upload metadata: the value of " + key + " is not Base64");
      value = std::move(decoded).value();
    }
    // emplace leaves an existing entry alone and reports false, which is how a repeated key is
    // noticed.
    if (!out.emplace(key, std::move(value)).second) {
      return Malformed("upload metadata: " + key + " given twice");
    }
  }
  return out;
}

// An empty header gives a request with its default kind and no ids. For "final;/files/a /files/b/"
// the ids are "a" and "b", in the order given.
errors::Result<ConcatRequest> ParseConcat(std::string_view header) {
  ConcatRequest out;
  header = strings::TrimSpace(header);
  if (header.empty()) return out;
  if (header == "partial") {
    out.kind = Concat::kPartial;
    return out;
  }
  constexpr std::string_view kFinal = "final;";
  if (!header.starts_with(kFinal)) return Malformed("upload concat: neither partial nor final");
  out.kind = Concat::kFinal;
  for (std::string_view url : Split(header.substr(kFinal.size()), ' ')) {
    // Repeated spaces between URLs give empty pieces, which are skipped; if nothing else follows
    // "final;", the check after the loop refuses it.
    if (url.empty()) continue;
    while (url.ends_with('/')) url.remove_suffix(1);
    const std::size_t slash = url.rfind('/');
    std::string_view id = slash == std::string_view::npos ? url : url.substr(slash + 1);
    // Reached for a URL made of slashes alone, which the loop above strips to nothing.
    if (id.empty()) return Malformed("upload concat: a URL without an upload");
    out.ids.emplace_back(id);
  }
  if (out.ids.empty()) return Malformed("upload concat: final without pieces");
  return out;
}

// Expects an algorithm, a space and the digest in Base64. The digest is kept as raw bytes, the
// form Digest::Final returns, so the two can be compared directly.
errors::Result<Checksum> ParseChecksum(std::string_view header) {
  header = strings::TrimSpace(header);
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos) return Malformed("upload checksum: no digest");
  Checksum out;
  out.algorithm = std::string(header.substr(0, space));
  if (DigestNamed(out.algorithm) == nullptr) {
    return Malformed("upload checksum: unsupported algorithm " + out.algorithm);
  }
  auto digest = jsoncodec::Base64Decode(strings::TrimSpace(header.substr(space + 1)));
  if (!digest.ok() || digest->empty()) return Malformed("upload checksum: digest is not Base64");
  out.digest = std::move(digest).value();
  return out;
}

// A limit of 0 is switched off. An upload of unknown length passes the size test here; MayAppend
// applies MaxSize once a length or a body size is known.
Verdict MayCreate(std::optional<std::uint64_t> length, std::span<const Upload> unfinished,
                  const settings::TusSettings& limits) {
  if (limits.MaxSize != 0 && length && *length > limits.MaxSize) return Verdict::kTooLarge;
  // At the limit is already too many, since the new upload would add one more. Finished uploads in
  // the span are not counted.
  if (limits.MaxUnfinishedPerUser != 0 && Unfinished(unfinished) >= limits.MaxUnfinishedPerUser) {
    return Verdict::kTooMany;
  }
  if (limits.MaxUnfinishedBytesPerUser != 0) {
    std::uint64_t total = length.value_or(0);
    for (const Upload& u : unfinished) {
      // An upload counts with its full declared length, or with the bytes it has so far when none
      // is declared. With a limit of 100, one of declared length 60 and a new one of 50 make 110,
      // which is refused.
      if (!u.finished) total += u.length.value_or(u.offset);
    }
    if (total > limits.MaxUnfinishedBytesPerUser) return Verdict::kTooLarge;
  }
  return Verdict::kOk;
}

// The order of the checks decides the answer when several apply: an expired upload is gone
// whatever the chunk says, and the offset is compared before any length is considered.
Verdict MayAppend(const Upload& u, const Chunk& c, std::int64_t now,
                  const settings::TusSettings& limits) {
  if (Expired(u, now)) return Verdict::kGone;
  if (u.concat == Concat::kFinal) return Verdict::kForbidden;
  if (c.content_type != kChunkType) return Verdict::kWrongType;
  if (!c.claimed) return Verdict::kMalformed;
  if (*c.claimed != u.offset) return Verdict::kOffsetMismatch;
  std::optional<std::uint64_t> length = u.length;
  if (c.length) {
    // A length is declared once; repeating the same one is harmless.
    if (length && *length != *c.length) return Verdict::kMalformed;
    // The length cannot be less than what has already been received. This also keeps the
    // subtraction below from wrapping around for a newly declared length.
    if (*c.length < u.offset) return Verdict::kMalformed;
    if (limits.MaxSize != 0 && *c.length > limits.MaxSize) return Verdict::kTooLarge;
    length = c.length;
  }
  // A negative size means the body's size was not declared, so nothing here bounds it.
  if (c.declared >= 0) {
    const auto body = static_cast<std::uint64_t>(c.declared);
    // With length 10 and offset 4 there is room for 6 bytes, so a body of 7 is too large. Without
    // a length, the end of the body is held against MaxSize instead.
    if (length && body > *length - u.offset) return Verdict::kTooLarge;
    if (!length && limits.MaxSize != 0 && u.offset + body > limits.MaxSize) {
      return Verdict::kTooLarge;
    }
  }
  return Verdict::kOk;
}

// Gives 0 when expiry is switched off. Otherwise 24 hours from 1000 is 1000 + 86400 = 87400; the
// hours are widened first, so the product is computed in 64 bits.
std::int64_t ExpiresAt(std::int64_t now, const settings::TusSettings& limits) {
  if (limits.ExpiryHours == 0) return 0;
  return now + static_cast<std::int64_t>(limits.ExpiryHours) * 3600;
}

errors::Result<Digest> Digest::Of(std::string_view algorithm) {
  const EVP_MD* md = DigestNamed(algorithm);
  if (md == nullptr) return Malformed("unsupported digest " + std::string(algorithm));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    // No Digest owns the context yet, so it is freed here. Freeing null is allowed, which covers a
    // failed allocation too.
    EVP_MD_CTX_free(ctx);
    return errors::Error::Message("digest: OpenSSL refused " + std::string(algorithm));
  }
  return Digest(ctx);
}

// The source gives up its context, so only one of the two destructors frees it. A moved-from
// Digest must not be updated or finished.
Digest::Digest(Digest&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Digest::~Digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Digest::Update(const char* data, std::size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

// Returns raw bytes, not hex: 20 for sha1, 32 for sha256, 16 for md5. The length is passed
// explicitly because a digest may contain zero bytes. The context is finished afterwards and takes
// no more data.
std::string Digest::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace dirvane::uploads
