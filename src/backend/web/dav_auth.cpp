#include "backend/web/dav_auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "backend/auth/auther.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/strings/strings.h"
#include "backend/users/users.h"
#include "backend/web/auth.h"
#include "backend/web/token.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

// How long a verified name and password are taken without bcrypt again: long enough for a
// client's burst of requests (a sync, a folder opened), short enough that a password taken
// away elsewhere does not linger. A change of the user's record ends it at once anyway.
constexpr std::chrono::minutes kRememberFor{5};
// Entries kept at most; the map is emptied when full rather than grown without bound by
// a client that tries many passwords that all succeed (distinct accounts).
constexpr std::size_t kMaxRemembered = 4096;

struct Remembered {
  std::uint64_t id = 0;
  std::string hash;  // the password hash the credentials were checked against
  std::chrono::steady_clock::time_point until;
};

// Verified credentials, keyed by an HMAC of name and password under a key drawn at start, so
// the memory of the process holds no password nor anything that tests one offline.
class BasicMemory {
 public:
  BasicMemory() {
    if (RAND_bytes(key_, sizeof key_) != 1) usable_ = false;
  }

  // Empty when no MAC could be made: nothing is then remembered.
  std::string KeyOf(std::string_view name, std::string_view password) const {
    std::string data(name);
    data.push_back('\0');
    data.append(password);
    errors::Result<std::string> mac = Mac(
        Hmac::kSHA256, std::string_view(reinterpret_cast<const char*>(key_), sizeof key_), data);
    OPENSSL_cleanse(data.data(), data.size());
    return mac.ok() ? *mac : std::string();
  }

  std::optional<Remembered> Find(const std::string& key) {
    if (!usable_ || key.empty()) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= it->second.until) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second;
  }

  void Keep(const std::string& key, std::uint64_t id, std::string hash) {
    if (!usable_ || key.empty()) return;
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxRemembered) entries_.clear();
    entries_[key] = {id, std::move(hash), std::chrono::steady_clock::now() + kRememberFor};
  }

  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

 private:
  unsigned char key_[32] = {};
  bool usable_ = true;
  std::mutex mu_;
  std::unordered_map<std::string, Remembered> entries_;
};

BasicMemory& Memory() {
  static BasicMemory* const kMemory = new BasicMemory();  // used until exit
  return *kMemory;
}

HandlerResult Challenge(http::ResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", "Basic realm=\"Dirvane\", charset=\"UTF-8\"");
  return Refuse(Refusal::kNoLogin);
}

bool IsLoopback(http::Request& r) {
  const std::string peer = AuthRequestOf(r).peer_ip;
  boost::system::error_code ec;
  const boost::asio::ip::address addr = boost::asio::ip::make_address(peer, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

}  // namespace

std::optional<BasicCredentials> ParseBasic(std::string_view authorization) {
  authorization = strings::TrimSpace(authorization);
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!strings::EqualFold(authorization.substr(0, space), "basic")) return std::nullopt;
  errors::Result<std::string> decoded =
      jsoncodec::Base64Decode(strings::TrimSpace(authorization.substr(space + 1)));
  if (!decoded.ok()) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool BasicAllowed(http::Request& r, const Data& d) {
  return d.settings->WebDAV.AllowBasicOverHttp || !d.server->TLSCert.empty() || IsLoopback(r) ||
         PeerSpeaksForClient(r);
}

HandlerResult SignInBasic(http::ResponseWriter& w, http::Request& r, Data& d) {
  std::optional<BasicCredentials> basic = ParseBasic(r.Header("Authorization"));
  if (!basic) return Challenge(w);
  if (!BasicAllowed(r, d)) return Refuse(Refusal::kForbidden);
  // Only the password login keeps passwords to check credentials against.
  if (d.settings->AuthMethod != auth::kMethodJSON) return Challenge(w);

  const std::string key = Memory().KeyOf(basic->name, basic->password);
  if (std::optional<Remembered> known = Memory().Find(key)) {
    // The users store keeps decoded users while the database is unchanged, so this costs no
    // query; a changed password (or any edit of the record) shows in the hash.
    errors::Result<users::User> user = d.store->Users->Get(d.server->Root, known->id);
    if (user.ok() && user->Password == known->hash && user->Username == basic->name) {
      d.SetUser(std::move(user).value());
      return {};
    }
    Memory().Forget(key);
  }

  auth::LoginThrottle::Ticket ticket;
  if (std::int64_t wait = LoginThrottle().Admit(UnforgeableClientIP(r), basic->name, &ticket)) {
    return Throttled(w, wait);
  }
  // As the login endpoint does: a name that failed often of late answers a little slower.
  if (ticket.delay.count() > 0) std::this_thread::sleep_for(ticket.delay);
  errors::Result<users::User> user = d.store->Users->Get(d.server->Root, basic->name);
  if (!user.ok()) {
    users::SpendPwdCheck(basic->password);
    LoginThrottle().Refused(ticket);
    return Challenge(w);
  }
  if (!users::CheckPwd(basic->password, user->Password)) {
    LoginThrottle().Refused(ticket);
    return Challenge(w);
  }
  LoginThrottle().Succeeded(ticket);
  Memory().Keep(key, user->ID, user->Password);
  d.SetUser(std::move(user).value());
  return {};
}

}  // namespace dirvane::web
