// Account names as people read them: the form a new or renamed account's name is stored in,
// and the key under which two names count as the same. Names that differ only in letter case,
// in their Unicode composition or by a character nobody sees would let one account pass
// itself off as another, so they are one name here.
#ifndef DIRVANE_BACKEND_USERS_USERNAME_H_
#define DIRVANE_BACKEND_USERS_USERNAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/users/users.h"

namespace dirvane::users {

// Characters (code points, after composition) a name may have.
inline constexpr std::size_t kMaxUsernameLength = 64;

// The stored form of a name given for a new account or a rename: its NFC composition. Refused
// (an error wrapping ErrInvalidRequestParams, saying why): an empty name, bytes that are no
// UTF-8, control and invisible format characters, white space at either end, and more than
// kMaxUsernameLength characters.
errors::Result<std::string> CleanUsername(std::string_view name);

// The key two names share when they count as one: NFKC with case folding, so "ADMIN", "admin"
// and the full-width "ａｄｍｉｎ" share one.
std::string UsernameKey(std::string_view name);

// Whether `name` is free for an account other than `self` (0: none): ErrExist when another
// account has exactly this name, an error wrapping ErrInvalidRequestParams when another has a
// name of the same key.
// Stored names are compared as they are: accounts made before names were checked keep their
// names and can still sign in.
errors::Error CheckUsernameFree(Store& store, std::string_view name, std::uint64_t self = 0);

}  // namespace dirvane::users

#endif  // DIRVANE_BACKEND_USERS_USERNAME_H_
