#include "backend/users/users.h"

// bcrypt through libxcrypt. The library silently ignores everything past the 72nd byte of a
// password and stops at the first NUL; both would make a hash of some other password, so such
// passwords are refused when hashing and never match when checking.
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <string>

#include "backend/strings/strings.h"

namespace dirvane::users {
namespace {

constexpr unsigned long kCost = 10;
constexpr std::size_t kMaxPasswordBytes = 72;
constexpr int kSaltBytes = 16;

bool StorablePassword(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

bool IsBcryptHash(std::string_view hash) {
  // "$2b$10$" followed by 22 characters of salt and 31 of digest.
  if (hash.size() != 60) return false;
  std::string_view prefix = hash.substr(0, 4);
  return prefix == "$2a$" || prefix == "$2b$" || prefix == "$2y$";
}

// Scratch space of crypt_rn, about 32 KiB: on the heap rather than a handler's stack, zeroed
// before use as the library asks, and wiped afterwards since it held the password.
struct CryptScratch {
  CryptScratch() : data(std::make_unique<crypt_data>()) {}
  ~CryptScratch() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

// crypt_rn's result, or an empty string when the library refuses the setting. Failures come
// back as a short text starting with "*", never a valid hash.
std::string Crypt(std::string_view password, const std::string& setting) {
  CryptScratch scratch;
  std::string phrase(password);  // crypt_rn wants it NUL-terminated
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), scratch.data.get(),
                             static_cast<int>(sizeof(crypt_data)));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*') return "";
  return out;
}

}  // namespace

errors::Result<std::string> HashPwd(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return errors::Error::Message("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return errors::Error::Message("bcrypt: password contains a NUL byte");
  }

  std::array<unsigned char, kSaltBytes> random{};
  if (RAND_bytes(random.data(), kSaltBytes) != 1) {
    return errors::Error::Message("bcrypt: failed to read random bytes for the salt");
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  const char* salt = crypt_gensalt_rn("$2b$", kCost, reinterpret_cast<const char*>(random.data()),
                                      kSaltBytes, setting.data(), static_cast<int>(setting.size()));
  OPENSSL_cleanse(random.data(), random.size());
  if (salt == nullptr) return errors::Error::FromErrno("bcrypt: crypt_gensalt_rn");

  std::string hash = Crypt(password, salt);
  if (!IsBcryptHash(hash)) return errors::Error::Message("bcrypt: hashing failed");
  return hash;
}

bool CheckPwd(std::string_view password, std::string_view hash) {
  if (!StorablePassword(password) || !IsBcryptHash(hash)) return false;
  std::string computed = Crypt(password, std::string(hash));
  if (computed.size() != hash.size()) return false;
  return CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

// Deliberate: see docs/BEHAVIOUR.md, "Minimum length of account passwords".
errors::Error CheckPasswordLength(std::string_view password, std::uint64_t minimum) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < password.size() && count < minimum; ++count) {
    char32_t rune = 0;
    i += strings::DecodeRune(password, i, &rune);
  }
  if (count >= minimum) return {};
  return errors::Error::Wrap(
      "password is too short: it must have at least " + std::to_string(minimum) + " characters",
      errors::ErrInvalidRequestParams);
}

void SpendPwdCheck(std::string_view password) {
  // A hash of cost 10 like every stored one, of a password nobody knows; only its cost matters.
  static constexpr std::string_view kDummyHash =
      "$2b$10$OQtyHUa.YcEYGqFzav8Z1e24VbxpmFDtcPNfxSZwn4pF59ZCQzgpC";
  (void)CheckPwd(password, kDummyHash);
}

}  // namespace dirvane::users
