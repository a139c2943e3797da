// The configuration commands' shared parts: the authentication method built from flags, and
// the report of the stored configuration.
#ifndef DIRVANE_BACKEND_CMD_CONFIG_H_
#define DIRVANE_BACKEND_CMD_CONFIG_H_

#include <boost/json/value.hpp>
#include <memory>
#include <ostream>
#include <string>

#include "backend/auth/auther.h"
#include "backend/cmd/utils.h"
#include "backend/errors/errors.h"
#include "backend/settings/settings.h"

namespace dirvane::cmd {

// The public reCAPTCHA verification service.
inline constexpr char kDefaultReCaptchaHost[] = "https://www.google.com";
// What the report shows in place of the reCAPTCHA secret.
inline constexpr char kSecretMask[] = "********";

// What a stored configuration offers when only some auth flags are given: the stored method
// and the stored auther record as JSON.
struct AuthFallback {
  std::string method;
  boost::json::value auther;
};

// The method and auther record from the flags auth.* and recaptcha.*, values missing there
// taken from `fallback` when given. The stored reCAPTCHA host is kept unless recaptcha.host is
// given, so that changing another setting never moves the verification elsewhere.
errors::Result<std::unique_ptr<auth::Auther>> getAuthentication(const Flags& flags,
                                                                const AuthFallback* fallback);

// The report printed by config init, set, cat and import.
void printSettings(std::ostream& out, const settings::Server& server, const settings::Settings& set,
                   const auth::Auther& auther);

}  // namespace dirvane::cmd

#endif  // DIRVANE_BACKEND_CMD_CONFIG_H_
