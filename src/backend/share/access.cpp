/*
 * Makes the hashes, tokens and expiry instants of share links, and checks what a visitor presents
 * against the stored values. EditLink ties the parts together: on a copy of the link it runs the
 * expiry through ExpiryOf and the password through users::HashPwd, and draws a token from
 * NewToken. No state is kept and no clock is read, so the caller supplies `now` and stores the
 * changed link.
 */
#include "backend/share/access.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <limits>
#include <utility>
#include <vector>

#include "backend/fileutils/slashpath.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/users/users.h"

namespace dirvane::share {
namespace {

namespace slashpath = fileutils::slashpath;

errors::Error InvalidExpires(std::string_view why) {
  return errors::Error::Wrap("invalid expires: " + std::string(why),
                             errors::ErrInvalidRequestParams);
}

std::int64_t SecondsPer(std::string_view unit) {
  if (unit == "days") return 24 * 60 * 60;
  if (unit == "minutes") return 60;
  if (unit == "seconds") return 1;
  return 60 * 60;
}

bool IsBcryptAlphabet(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// "$2b$10$" and 53 characters of salt and digest in bcrypt's own Base64 alphabet.
bool WellFormedBcrypt(std::string_view hash) {
  // The 7 prefix characters and the 53 after them make 60. Testing the length first keeps the
  // fixed indexes below in range.
  if (hash.size() != 60) return false;
  std::string_view prefix = hash.substr(0, 4);
  if (prefix != "$2a$" && prefix != "$2b$" && prefix != "$2y$") return false;
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$') {
    return false;
  }
  // "10" gives 1 * 10 + 0 = 10. The digit test lets 00 to 39 through, so the bcrypt range of 4 to
  // 31 is enforced here.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : hash.substr(7)) {
    if (!IsBcryptAlphabet(c)) return false;
  }
  return true;
}

}  // namespace

errors::Result<std::string> RandomText(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
    return errors::Error::Message("failed to read random bytes");
  }
  // Base64 turns 3 bytes into 4 characters: 6 become 8 and 96 become 128, with no remainder to
  // pad.
  std::string text = jsoncodec::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // Unlike a plain memset, this wipe is not optimized away although `raw` is about to be freed.
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

errors::Result<std::string> NewHash() { return RandomText(6); }

errors::Result<std::string> NewToken() { return RandomText(96); }

errors::Result<std::int64_t> ExpiryOf(std::string_view expires, std::string_view unit,
                                      std::int64_t now) {
  if (expires.empty()) return std::int64_t{0};
  std::string_view digits = expires;
  // One sign is taken off: "+3" reads as 3, while "++3" is refused at the second sign.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return InvalidExpires("not a number");
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return InvalidExpires("not a positive whole number");
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
      return InvalidExpires("out of range");
    }
  }
  if (n == 0) return InvalidExpires("not a positive whole number");
  std::int64_t lifetime = 0;
  std::int64_t at = 0;
  // Either step can overflow. 106751991167300 days is 9223372036854720000 seconds, which still
  // fits, but adding a present-day `now` does not.
  if (__builtin_mul_overflow(n, SecondsPer(unit), &lifetime) ||
      __builtin_add_overflow(now, lifetime, &at)) {
    return InvalidExpires("out of range");
  }
  return at;
}

errors::Error EditLink(const EditBody& edit, std::int64_t now, Link* link) {
  // Each early return below leaves `*link` untouched, because only the last step writes it.
  Link next = *link;
  if (edit.Expires) {
    DV_ASSIGN_OR_RETURN(next.Expire, ExpiryOf(*edit.Expires, edit.Unit, now));
  }
  if (edit.Password && edit.Password->empty()) {
    next.PasswordHash.clear();
    next.Token.clear();
  } else if (edit.Password) {
    DV_ASSIGN_OR_RETURN(next.PasswordHash, users::HashPwd(*edit.Password));
    DV_ASSIGN_OR_RETURN(next.Token, NewToken());
  }
  *link = std::move(next);
  return {};
}

errors::Result<bool> CheckPassword(std::string_view password, std::string_view hash) {
  if (!WellFormedBcrypt(hash)) return errors::Error::Message("stored password hash is damaged");
  return users::CheckPwd(password, hash);
}

bool TokenMatches(std::string_view given, std::string_view stored) {
  // CRYPTO_memcmp reads `stored.size()` bytes from both sides, so the lengths must be equal before
  // it is called.
  if (stored.empty() || given.size() != stored.size()) return false;
  return CRYPTO_memcmp(given.data(), stored.data(), stored.size()) == 0;
}

std::string JoinToRoot(std::string_view root, std::string_view path) {
  // The inner path is cleaned as an absolute path before it is joined, so no ".." climbs.
  std::string joined = slashpath::Join({slashpath::CleanAbs(root), slashpath::CleanAbs(path)});
  // "/docs" and "/sub/" join to "/docs/sub", and the slash is put back here.
  if (!path.empty() && path.back() == '/' && joined.back() != '/') joined.push_back('/');
  return joined;
}

}  // namespace dirvane::share
