#include "backend/web/auth.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "backend/auth/throttle.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"
#include "backend/settings/settings.h"
#include "backend/strings/strings.h"
#include "backend/users/username.h"
#include "backend/web/guards.h"
#include "backend/web/handlers.h"
#include "backend/web/token.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace json = boost::json;

// Credentials are a few hundred bytes; anything far larger is no login.
constexpr std::size_t kMaxCredentialBody = 1 << 20;

// Whether a login method's failure refuses the credentials, rather than being its own.
bool CredentialsRefused(const errors::Error& err) {
  return errToStatus(err, ErrorSite::kLogin) == refusalStatus(Refusal::kForbidden);
}

// The answer to a failed login: refused credentials without an error, since a wrong password
// is no fault worth a log line; a failure of the method with it.
HandlerResult LoginFailure(const errors::Error& err) {
  // Kept for existing clients: see docs/BEHAVIOUR.md, "Wrong credentials: 403".
  if (CredentialsRefused(err)) return Refuse(Refusal::kForbidden);
  return Mapped(err, ErrorSite::kLogin);
}

}  // namespace

errors::Error Decode(const json::value& v, signupBody* out) {
  return jsoncodec::DecodeObject(v, "http.signupBody",
                                 {
                                     {"username", jsoncodec::Into(&out->Username)},
                                     {"password", jsoncodec::Into(&out->Password)},
                                 });
}

HandlerResult printToken(http::ResponseWriter& w, http::Request&, Data& d,
                         const users::User& user) {
  const std::int64_t now = strings::NowUnix();
  authToken claims;
  claims.User = UserInfoOf(user);
  claims.IssuedAt = now;
  claims.ExpiresAt = now + kTokenLifetimeSeconds;
  claims.Issuer = std::string(kIssuer);
  errors::Result<std::string> signed_token = SignToken(claims, d.settings->Key);
  if (!signed_token.ok()) return Mapped(signed_token.error(), ErrorSite::kServer);
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  (void)w.Write(*signed_token);
  return {0, {}};
}

auth::Request AuthRequestOf(http::Request& r) {
  auth::Request a;
  a.method = r.Method();
  a.header = [&r](std::string_view name) { return std::string(r.Header(name)); };
  a.body = [&r]() { return r.ReadAllBody(kMaxCredentialBody); };
  const std::string& remote = r.RemoteAddr();
  if (remote == "@") {
    a.unix_peer = true;
  } else {
    std::string_view host = remote;
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) host = host.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    a.peer_ip = std::string(host);
  }
  return a;
}

HandleFunc withUser(HandleFunc fn) {
  return [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
    const std::int64_t now = strings::NowUnix();
    errors::Result<std::string> token = ExtractToken(r);
    errors::Result<authToken> claims =
        token.ok() ? VerifyToken(*token, d.settings->Key, now) : token.error();
    if (Decision token = TokenAccepted(claims); !token.allowed()) return token.refusal();

    if (RenewalDue(*claims, now, d.store->Users->LastUpdate(claims->User.ID))) {
      w.Header().Set("X-Renew-Token", "true");
    }
    errors::Result<users::User> user = d.store->Users->Get(d.server->Root, claims->User.ID);
    if (Decision opens = TokenOpensAccount(*claims, user); !opens.allowed()) {
      return opens.refusal();
    }
    d.SetUser(std::move(user).value());
    return fn(w, r, d);
  };
}

HandleFunc withAdmin(HandleFunc fn) {
  return withUser(
      [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
        if (Decision admin = AdminOnly(*d.user); !admin.allowed()) return admin.refusal();
        return fn(w, r, d);
      });
}

// Deliberate: see docs/BEHAVIOUR.md, "Guesses are slowed".
auth::LoginThrottle& LoginThrottle() {
  static auth::LoginThrottle* const kThrottle = new auth::LoginThrottle();  // used until exit
  return *kThrottle;
}

HandlerResult LoginHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  errors::Result<std::unique_ptr<auth::Auther>> method = d.store->Auth->Get(d.settings->AuthMethod);
  if (!method.ok()) return Mapped(method.error(), ErrorSite::kServer);
  auth::Auther& auther = **method;
  const bool checks_password =
      auther.Method() == auth::kMethodJSON || auther.Method() == auth::kMethodHook;
  if (!checks_password) {
    errors::Result<users::User> user =
        auther.Auth(AuthRequestOf(r), *d.store->Users, *d.settings, *d.server);
    if (!user.ok()) return LoginFailure(user.error());
    return printToken(w, r, d, *user);
  }

  // Guesses are counted by the name they try and the address they come from; the body is read
  // here once, to learn the name, and handed to the method as read.
  errors::Result<std::string> body = r.ReadAllBody(kMaxCredentialBody);
  std::string username;
  if (body.ok()) {
    if (errors::Result<json::value> parsed = jsoncodec::Parse(*body); parsed.ok()) {
      (void)jsoncodec::DecodeObject(*parsed, "login", {{"username", jsoncodec::Into(&username)}});
    }
  }
  auth::LoginThrottle::Ticket ticket;
  if (std::int64_t wait = LoginThrottle().Admit(UnforgeableClientIP(r), username, &ticket)) {
    return Throttled(w, wait);
  }
  // A name that failed often of late, from wherever, answers a little slower: guessing it from
  // many addresses gets slow, and its owner still gets in.
  if (ticket.delay.count() > 0) std::this_thread::sleep_for(ticket.delay);
  auth::Request request = AuthRequestOf(r);
  request.body = [&body]() { return body; };
  errors::Result<users::User> user = auther.Auth(request, *d.store->Users, *d.settings, *d.server);
  if (!user.ok()) {
    if (CredentialsRefused(user.error())) {
      LoginThrottle().Refused(ticket);
    } else {
      LoginThrottle().Failed(ticket);
    }
    return LoginFailure(user.error());
  }
  LoginThrottle().Succeeded(ticket);
  return printToken(w, r, d, *user);
}

std::mutex& NewAccountMutex() {
  static std::mutex* const kMutex = new std::mutex();  // used until exit
  return *kMutex;
}

namespace {

// Deliberate: see docs/BEHAVIOUR.md, "Sign-ups per address".
// Sign-ups are counted per address, whatever becomes of them once the name is sound: each one
// costs a bcrypt round and may leave a folder behind. A few an hour are free.
auth::LoginThrottle& SignupThrottle() {
  static auth::LoginThrottle* const kThrottle = [] {
    auth::LoginLimits limits;
    limits.free_failures_per_pair = 5;
    limits.free_failures_per_client = 5;
    limits.first_wait = std::chrono::minutes(10);
    limits.max_wait = std::chrono::hours(1);
    limits.forget_after = std::chrono::hours(2);
    return new auth::LoginThrottle(limits);
  }();  // used until exit
  return *kThrottle;
}

constexpr std::string_view kSignupGivesRoot =
    "sign-up is disabled: new accounts would get the whole server root";

}  // namespace

HandlerResult SignupHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  // Kept for existing clients: see docs/BEHAVIOUR.md, "Sign-up while it is off: 405".
  if (!d.settings->Signup) return Refuse(Refusal::kNotOffered);
  // Without home folders a stranger would get the default scope, which is then the whole root
  // with whatever the defaults allow there.
  // Deliberate: see docs/BEHAVIOUR.md, "Sign-up that would hand out the root".
  if (d.settings->NewAccountsGetRoot()) {
    return RefuseWithReason(Refusal::kForbidden,
                            errors::Error::Message(std::string(kSignupGivesRoot)));
  }
  const std::string client = UnforgeableClientIP(r);
  if (std::int64_t wait = SignupThrottle().WaitOf(client, "")) return Throttled(w, wait);

  errors::Result<std::string> body = r.ReadAllBody(kMaxCredentialBody);
  if (!body.ok()) return Mapped(body.error(), ErrorSite::kRequestBody);
  signupBody info;
  if (errors::Error err = jsoncodec::DecodeText(*body, &info); !err.ok()) {
    return Mapped(err, ErrorSite::kRequestBody);
  }
  if (info.Username.empty() || info.Password.empty()) return Refuse(Refusal::kMalformed);
  // Deliberate: see docs/BEHAVIOUR.md, "Account names".
  errors::Result<std::string> name = users::CleanUsername(info.Username);
  if (!name.ok()) return MappedWithReason(name.error());
  // Refused before it counts: a password too short costs no bcrypt round.
  if (errors::Error err =
          users::CheckPasswordLength(info.Password, d.settings->MinimumPasswordLength);
      !err.ok()) {
    return MappedWithReason(err);
  }
  SignupThrottle().CountFailure(client, "");

  users::User user;
  d.settings->Defaults.Apply(&user);
  // Signing up is open to anybody who can reach the page; administrators are made only by
  // administrators, whatever the defaults say.
  // Deliberate: see docs/BEHAVIOUR.md, "Sign-up never makes an administrator".
  user.Perm.Admin = false;
  user.Username = std::move(name).value();
  errors::Result<std::string> hash = users::HashPwd(info.Password);
  // Kept for existing clients: see docs/BEHAVIOUR.md, "Passwords bcrypt cannot hash: 500".
  if (!hash.ok()) return Mapped(hash.error());
  user.Password = std::move(hash).value();

  // The name and the folder are checked and taken under one lock, so that two sign-ups at
  // once cannot both find them free.
  std::lock_guard lock(NewAccountMutex());
  if (errors::Error err = users::CheckUsernameFree(*d.store->Users, user.Username); !err.ok()) {
    return MappedWithReason(err);
  }
  errors::Result<std::vector<std::string>> taken = settings::TakenScopes(*d.store->Users);
  if (!taken.ok()) return Mapped(taken.error(), ErrorSite::kServer);
  errors::Result<std::string> scope =
      d.MakeUserDir(user.Username, d.settings->Defaults.Scope, d.server->Root, true, *taken);
  if (!scope.ok()) {
    // The scope given back on failure is empty.
    log::Print("create user: failed to mkdir user home dir: []");
    // Kept for existing clients: see docs/BEHAVIOUR.md, "No home folder for the name: 500".
    return Mapped(scope.error(), ErrorSite::kServer);
  }
  user.Scope = std::move(scope).value();
  log::Print("new user: " + user.Username + ", home dir: [" + user.Scope + "].");

  if (errors::Error err = d.store->Users->Save(user); !err.ok()) {
    d.settings->DropNewUserDir(user.Scope, d.server->Root, true);
    return Mapped(err, ErrorSite::kSignup);
  }
  return Succeeded();
}

HandlerResult RenewHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  return printToken(w, r, d, *d.user);
}

}  // namespace dirvane::web
