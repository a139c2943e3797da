// Authentication methods: the `Auther` interface and the four stored records ("json",
// "proxy", "hook", "noauth"), decoded by the method their caller asks for.
#ifndef DIRVANE_BACKEND_AUTH_AUTHER_H_
#define DIRVANE_BACKEND_AUTH_AUTHER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "backend/errors/errors.h"

namespace dirvane::auth {

inline constexpr std::string_view kMethodJSON = "json";
inline constexpr std::string_view kMethodProxy = "proxy";
inline constexpr std::string_view kMethodHook = "hook";
inline constexpr std::string_view kMethodNone = "noauth";

// One authentication method and its stored configuration.
class Auther {
 public:
  virtual ~Auther() = default;
  // The method name: "json", "proxy", "hook" or "noauth".
  virtual std::string_view Method() const = 0;
  // Whether the front-end shows its own login form for this method.
  virtual bool LoginPage() const = 0;
  // The record as stored.
  virtual boost::json::value ToJson() const = 0;
};

struct ReCaptcha {
  std::string Host;
  std::string Key;
  std::string Secret;
};

class JSONAuth : public Auther {
 public:
  static constexpr bool kLoginPage = true;
  std::string_view Method() const override { return kMethodJSON; }
  bool LoginPage() const override { return kLoginPage; }
  boost::json::value ToJson() const override;

  std::optional<auth::ReCaptcha> ReCaptcha;  // null when reCAPTCHA is off
};

class ProxyAuth : public Auther {
 public:
  static constexpr bool kLoginPage = false;
  std::string_view Method() const override { return kMethodProxy; }
  bool LoginPage() const override { return kLoginPage; }
  boost::json::value ToJson() const override;

  std::string Header;
};

class HookAuth : public Auther {
 public:
  static constexpr bool kLoginPage = true;
  std::string_view Method() const override { return kMethodHook; }
  bool LoginPage() const override { return kLoginPage; }
  boost::json::value ToJson() const override;

  std::string Command;
};

class NoAuth : public Auther {
 public:
  static constexpr bool kLoginPage = false;
  std::string_view Method() const override { return kMethodNone; }
  bool LoginPage() const override { return kLoginPage; }
  boost::json::value ToJson() const override;
};

boost::json::value ToJson(const ReCaptcha& r);
errors::Error Decode(const boost::json::value& v, ReCaptcha* out);

// Decodes a stored record as the record of `method`, whatever method it was stored for.
// A method outside the four gives ErrInvalidAuthMethod.
errors::Result<std::unique_ptr<Auther>> DecodeAuther(std::string_view method,
                                                     const boost::json::value& record);

}  // namespace dirvane::auth

#endif  // DIRVANE_BACKEND_AUTH_AUTHER_H_
