/*
 * Decides which account names are accepted, how they are stored and when two of them clash.
 * CleanUsername yields the text to store and UsernameKey a folded text used for comparison only.
 * CheckUsernameFree applies the key to the names in the store but does not clean its argument, so
 * a new name goes through CleanUsername first.
 */
#include "backend/users/username.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

#include "backend/strings/strings.h"

namespace dirvane::users {
namespace {

errors::Error Invalid(std::string why) {
  return errors::Error::Wrap("invalid username: " + std::move(why),
                             errors::ErrInvalidRequestParams);
}

// Whether a reader could not see `c`, or it could break the line a name is shown in.
bool IsHidden(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// toUTF8String appends, hence the fresh string.
std::string Utf8Of(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

errors::Result<std::string> CleanUsername(std::string_view name) {
  if (name.empty()) return Invalid("empty");
  // A character is at most four bytes, and composition never makes a valid name longer: a name
  // this long is refused before the work of composing it.
  if (name.size() > kMaxUsernameLength * 4 * 3) {
    return Invalid("longer than " + std::to_string(kMaxUsernameLength) + " characters");
  }
  // Checked before converting, because fromUTF8 replaces bad bytes with U+FFFD instead of failing.
  if (!strings::IsValidUtf8(name)) return Invalid("not UTF-8");
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Not Invalid: missing library data is no fault of the name given.
  if (U_FAILURE(status)) return errors::Error::Message("unicode: no NFC data");
  const icu::UnicodeString composed = nfc->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), int32_t(name.size()))), status);
  if (U_FAILURE(status)) return Invalid("cannot be normalised");
  std::string out = Utf8Of(composed);

  std::vector<UChar32> chars;
  for (int32_t i = 0; i < int32_t(out.size());) {
    UChar32 c;
    // U8_NEXT advances i itself, so the loop has no step of its own, and it gives a negative c for
    // a malformed sequence.
    U8_NEXT(out.data(), i, int32_t(out.size()), c);
    if (c < 0) return Invalid("not UTF-8");
    chars.push_back(c);
  }
  if (chars.size() > kMaxUsernameLength) {
    return Invalid("longer than " + std::to_string(kMaxUsernameLength) + " characters");
  }
  for (UChar32 c : chars) {
    if (IsHidden(c)) return Invalid("control or invisible characters");
  }
  // front() and back() need a character to be there. The check for an empty name ensures it, since
  // composing drops none.
  if (u_isUWhiteSpace(chars.front()) || u_isUWhiteSpace(chars.back())) {
    return Invalid("white space at the start or the end");
  }
  return out;
}

std::string UsernameKey(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  // Stored names may predate the checks, so bad bytes are scrubbed here instead of refused.
  const std::string text =
      strings::IsValidUtf8(name) ? std::string(name) : strings::ScrubUtf8(name);
  // There is no error to return, so without folding data the key is the plain text and only
  // identical names match.
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString folded = fold->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size()))), status);
  if (U_FAILURE(status)) return text;
  return Utf8Of(folded);
}

errors::Error CheckUsernameFree(Store& store, std::string_view name, std::uint64_t self) {
  DV_ASSIGN_OR_RETURN(std::vector<User> all, store.Gets(""));
  const std::string key = UsernameKey(name);
  for (const User& u : all) {
    // Skipping self lets an account change just the case of its own name.
    if (u.ID == self || UsernameKey(u.Username) != key) continue;
    if (u.Username == name) return errors::ErrExist;
    return Invalid("too much like the name of an existing account");
  }
  return {};
}

}  // namespace dirvane::users
