// Authentication methods: the `Auther` interface and the four stored records ("json",
// "proxy", "hook", "noauth"), decoded by the method their caller asks for. A method turns one
// login request, seen through the small `Request` view that the HTTP layer fills, into a user
// of the users store. Wrong credentials are always reported as the bare `ErrPermission`.
#ifndef DIRVANE_BACKEND_AUTH_AUTHER_H_
#define DIRVANE_BACKEND_AUTH_AUTHER_H_

#include <boost/json/value.hpp>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/settings/settings.h"
#include "backend/users/users.h"

namespace dirvane::auth {

inline constexpr std::string_view kMethodJSON = "json";
inline constexpr std::string_view kMethodProxy = "proxy";
inline constexpr std::string_view kMethodHook = "hook";
inline constexpr std::string_view kMethodNone = "noauth";

// The host system's "permission denied" error as one bare value: the methods answer refused
// credentials with exactly this, and the login endpoint tells it apart from every other
// failure (a wrapped form, or a permission error carrying a path, is some other failure).
inline const errors::Error ErrPermission = errors::Error::Host(EACCES);
bool IsErrPermission(const errors::Error& err);

// What a method may look at in a login request.
struct Request {
  std::string method;
  // The first value of a header, names compared without regard to case; "" when absent.
  std::function<std::string(std::string_view name)> header;
  // Reads the whole body; an error when it cannot be read. Only methods that need the body
  // call it.
  std::function<errors::Result<std::string>()> body;
  // The connection's peer address without the port; empty when `unix_peer`.
  std::string peer_ip;
  // The peer connected through the server's Unix-domain socket.
  bool unix_peer = false;
};

// One authentication method and its stored configuration.
class Auther {
 public:
  virtual ~Auther() = default;
  // The method name: "json", "proxy", "hook" or "noauth".
  virtual std::string_view Method() const = 0;
  // Authenticates one login request. `users` is the users store, `settings` this request's
  // settings and `server` the run's server record. Refused credentials give ErrPermission.
  virtual errors::Result<users::User> Auth(const Request& request, users::Store& users,
                                           const settings::Settings& settings,
                                           const settings::Server& server) = 0;
  // Whether the front-end shows its own login form for this method.
  virtual bool LoginPage() const = 0;
  // The record as stored.
  virtual boost::json::value ToJson() const = 0;
};

struct ReCaptcha {
  std::string Host;
  std::string Key;
  std::string Secret;

  // Asks the verification service at `Host` about one response token: a status other than
  // 200 is a negative answer, a transport failure or an answer that is not JSON an error.
  errors::Result<bool> Ok(std::string_view response) const;
};

// The body of a "json" login.
struct jsonCred {
  std::string Password;
  std::string Username;
  std::string ReCaptcha;
};

// The body of a "hook" login.
struct hookCred {
  std::string Password;
  std::string Username;
};

errors::Error Decode(const boost::json::value& v, jsonCred* out);
errors::Error Decode(const boost::json::value& v, hookCred* out);

// The keys a hook command's output may set, in their documented order.
inline constexpr std::string_view validHookFields[] = {
    "hook.action",        "user.scope",       "user.locale",       "user.viewMode",
    "user.singleClick",   "user.sorting.by",  "user.sorting.asc",  "user.commands",
    "user.hideDotfiles",  "user.perm.admin",  "user.perm.execute", "user.perm.create",
    "user.perm.rename",   "user.perm.modify", "user.perm.delete",  "user.perm.share",
    "user.perm.download",
};

// The recognised lines of a hook command's output.
struct hookFields {
  std::map<std::string, std::string, std::less<>> Values;

  // Whether `key` is one of validHookFields (compared exactly).
  bool IsValid(std::string_view key) const;
  // Each getter gives `def` when the key is absent.
  std::string GetString(std::string_view key, std::string_view def) const;
  // True only for the exact text "true".
  bool GetBoolean(std::string_view key, bool def) const;
  // The value split at every single space; `def` also when the value is blank.
  std::vector<std::string> GetArray(std::string_view key, std::vector<std::string> def) const;
};

class JSONAuth : public Auther {
 public:
  static constexpr bool kLoginPage = true;
  std::string_view Method() const override { return kMethodJSON; }
  errors::Result<users::User> Auth(const Request& request, users::Store& users,
                                   const settings::Settings& settings,
                                   const settings::Server& server) override;
  bool LoginPage() const override { return kLoginPage; }
  boost::json::value ToJson() const override;

  std::optional<auth::ReCaptcha> ReCaptcha;  // null when reCAPTCHA is off
};

class ProxyAuth : public Auther {
 public:
  static constexpr bool kLoginPage = false;
  std::string_view Method() const override { return kMethodProxy; }
  // Honours the header only from a peer inside the trusted networks (a Unix-socket peer counts
  // as 127.0.0.1); anyone else could name any user. The trusted networks are the record's own
  // TrustedProxies, or the settings' when the record has none; with neither, nobody is.
  errors::Result<users::User> Auth(const Request& request, users::Store& users,
                                   const settings::Settings& settings,
                                   const settings::Server& server) override;
  bool LoginPage() const override { return kLoginPage; }
  boost::json::value ToJson() const override;

  std::string Header;
  // The networks the reverse proxy connects from, as addresses or CIDR prefixes; stored as
  // "trustedProxies". Empty: those of the settings.
  std::vector<std::string> TrustedProxies;
};

class HookAuth : public Auther {
 public:
  static constexpr bool kLoginPage = true;
  std::string_view Method() const override { return kMethodHook; }
  errors::Result<users::User> Auth(const Request& request, users::Store& users,
                                   const settings::Settings& settings,
                                   const settings::Server& server) override;
  bool LoginPage() const override { return kLoginPage; }
  boost::json::value ToJson() const override;

  // The steps of Auth, in the order it calls them; they use the working state below.
  // Runs Command and gives the "hook.action" it reported.
  errors::Result<std::string> RunCommand();
  // Replaces Fields with the recognised lines of `output`.
  void GetValues(std::string_view output);
  // Creates or updates the user for the action "auth".
  errors::Result<users::User> SaveUser();
  // A complete new record from `base` and Fields.
  users::User GetUser(const users::User& base) const;

  std::string Command;

  // Working state of one login; never stored.
  users::Store* Users = nullptr;
  const settings::Settings* Settings = nullptr;
  const settings::Server* Server = nullptr;
  hookCred Cred;
  hookFields Fields;
};

class NoAuth : public Auther {
 public:
  static constexpr bool kLoginPage = false;
  std::string_view Method() const override { return kMethodNone; }
  errors::Result<users::User> Auth(const Request& request, users::Store& users,
                                   const settings::Settings& settings,
                                   const settings::Server& server) override;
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
