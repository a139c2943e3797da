/*
 * Issues and verifies login tokens: a header, claims and an HMAC signature, each in Base64url and
 * joined by dots. SignToken turns an authToken into JSON and signs it through Mac; VerifyToken
 * splits the text, takes the algorithm from the header, recomputes the MAC and decodes the claims
 * only once it matches. Mac keeps its keyed contexts per thread, so concurrent calls share no
 * context and need no lock. ExtractToken finds a token in a request but checks just its number of
 * dots, so what it returns still has to go through VerifyToken.
 */
#include "backend/web/token.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::web {
namespace {

namespace json = boost::json;

// {"alg":"HS256","typ":"JWT"} in Base64url: the header of every token this server issues,
// recognised without decoding it.
constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// Parses JSON text into memory of `resource`; tokens are parsed on every guarded request, so
// their few small allocations are kept off the heap.
errors::Result<json::value> ParseWith(std::string_view text, json::storage_ptr resource) {
  boost::system::error_code ec;
  // With an error code passed in, malformed text comes back as an error to the caller instead of
  // an exception.
  json::value v = json::parse(text, ec, std::move(resource));
  if (ec) return errors::Error::Message("invalid JSON: " + ec.message());
  return v;
}

// The match is exact, so "hs256" or "none" gives nullopt and HeaderAlgorithm rejects the token.
std::optional<Hmac> HmacOf(std::string_view alg) {
  if (alg == "HS256") return Hmac::kSHA256;
  if (alg == "HS384") return Hmac::kSHA384;
  if (alg == "HS512") return Hmac::kSHA512;
  return std::nullopt;
}

const char* DigestName(Hmac h) {
  switch (h) {
    case Hmac::kSHA256:
      return "SHA256";
    case Hmac::kSHA384:
      return "SHA384";
    case Hmac::kSHA512:
      return "SHA512";
  }
  return "";
}

// A MAC context with its key already set up. Setting up the key costs more than the MAC over
// a whole token, and a connection's thread sees the same settings key request after request,
// so each thread keeps one per algorithm.
struct KeyedMac {
  KeyedMac() = default;
  // Copying is ruled out because two objects would then free the same context.
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;
  ~KeyedMac() { Reset(); }
  void Reset() {
    // EVP_MAC_CTX_free accepts null, so Reset may run on a fresh object or twice in a row.
    EVP_MAC_CTX_free(ctx);
    ctx = nullptr;
    // clear() alone would leave the key bytes in the string's buffer, so they are overwritten
    // first.
    OPENSSL_cleanse(key.data(), key.size());
    key.clear();
  }

  EVP_MAC_CTX* ctx = nullptr;
  // The key that `ctx` was last set up with; Mac relies on the two matching when it skips the
  // set-up.
  std::string key;
};

EVP_MAC* HmacAlgorithm() {
  // Fetched once for the whole process and never freed. If the fetch fails the null stays, and Mac
  // reports the failure on each call that has to set up a key.
  static EVP_MAC* const kMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return kMac;
}

}  // namespace

errors::Result<std::string> Mac(Hmac h, std::string_view key, std::string_view data) {
  static const errors::Error kFailed = errors::Error::Message("token: HMAC failed");
  thread_local std::array<KeyedMac, 3> contexts;
  // The enumerators run from 0 to 2 and serve as the index, so a fourth algorithm needs a larger
  // array as well as a digest name.
  KeyedMac& m = contexts[static_cast<std::size_t>(h)];
  // The null test matters for an empty key: a fresh entry also has an empty `key`, and comparing
  // keys alone would take it for one already set up.
  if (m.ctx == nullptr || m.key != key) {
    m.Reset();
    if (HmacAlgorithm() == nullptr) return kFailed;
    m.ctx = EVP_MAC_CTX_new(HmacAlgorithm());
    if (m.ctx == nullptr) return kFailed;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(DigestName(h)),
                                         0),
        OSSL_PARAM_construct_end(),
    };
    // A null key would mean "keep the previous one", so an empty key needs a real pointer.
    static const unsigned char kEmpty = 0;
    const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(m.ctx, k, key.size(), params) != 1) {
      m.Reset();
      return kFailed;
    }
    // Stored only after the set-up succeeded, so a failed one is never mistaken for a usable key.
    // In the other branch a null key restarts the MAC under the key the context already has.
    m.key = std::string(key);
  } else if (EVP_MAC_init(m.ctx, nullptr, 0, nullptr) != 1) {
    m.Reset();
    return kFailed;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  std::size_t len = 0;
  // `out` has room for the largest digest and `len` receives the real size: 32 bytes for HS256, 48
  // for HS384 and 64 for HS512. After a failure the context is dropped, so the next call starts
  // from a full set-up.
  if (EVP_MAC_update(m.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(m.ctx, out.data(), &len, out.size()) != 1) {
    m.Reset();
    return kFailed;
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

namespace {

// The algorithm a token's header names.
errors::Result<Hmac> HeaderAlgorithm(std::string_view segment) {
  if (segment == kHeaderSegment) return Hmac::kSHA256;
  DV_ASSIGN_OR_RETURN(std::string text, jsoncodec::Base64URLDecode(segment));
  unsigned char buffer[1024];
  // The buffer, the resource and the value are declared in this order so that the value is
  // destroyed first, as its memory belongs to the resource. A header that outgrows the buffer
  // continues on the heap.
  json::monotonic_resource resource(buffer, sizeof buffer);
  DV_ASSIGN_OR_RETURN(json::value header, ParseWith(text, &resource));
  const json::object* o = header.if_object();
  // A header that is valid JSON but no object, such as a list, leaves `o` null and ends in the
  // same error as a missing "alg".
  const json::value* alg = o != nullptr ? o->if_contains("alg") : nullptr;
  if (alg == nullptr || !alg->is_string()) {
    return errors::Error::Message("token: signing method (alg) is unspecified");
  }
  std::optional<Hmac> h = HmacOf(alg->get_string());
  if (!h) return errors::Error::Message("token: signing method is invalid");
  return *h;
}

// A NumericDate claim: integer seconds, or fractional seconds truncated.
jsoncodec::FieldSetter IntoSeconds(std::optional<std::int64_t>* out) {
  // The setter keeps the pointer, so `out` has to live until the decoding is done.
  return [out](const json::value& v) -> errors::Error {
    // Doubles are bounded by 9e18, just under the int64 limit of about 9.22e18, so the cast cannot
    // overflow. An "exp" of 1700000001.5 becomes 1700000001.
    if (v.is_int64()) {
      *out = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      *out = static_cast<std::int64_t>(v.get_uint64());
    } else if (v.is_double() && std::isfinite(v.get_double()) && std::abs(v.get_double()) < 9e18) {
      *out = static_cast<std::int64_t>(std::floor(v.get_double()));
    } else {
      return errors::Error::Message("token: a time claim is not a number of seconds");
    }
    return {};
  };
}

// Only "id" is bound, so the rest of the snapshot keeps its defaults and rights must not be read
// from a verified token.
errors::Error DecodeUserID(const json::value& v, std::uint64_t* id) {
  return jsoncodec::DecodeObject(v, "http.userInfo", {{"id", jsoncodec::Into(id)}});
}

errors::Result<authToken> DecodeClaims(std::string_view segment) {
  DV_ASSIGN_OR_RETURN(std::string text, jsoncodec::Base64URLDecode(segment));
  unsigned char buffer[4096];
  json::monotonic_resource resource(buffer, sizeof buffer);
  DV_ASSIGN_OR_RETURN(json::value claims, ParseWith(text, &resource));
  if (!claims.is_object()) return errors::Error::Message("token: claims are not a JSON object");
  authToken t;
  // Writes straight into `t` by reference. "iss" is not bound below, so Issuer stays empty in a
  // decoded token.
  auto user_id = [&t](const json::value& v) { return DecodeUserID(v, &t.User.ID); };
  DV_RETURN_IF_ERROR(jsoncodec::DecodeObject(claims, "http.authToken",
                                             {
                                                 {"user", user_id},
                                                 {"exp", IntoSeconds(&t.ExpiresAt)},
                                                 {"nbf", IntoSeconds(&t.NotBefore)},
                                                 {"iat", IntoSeconds(&t.IssuedAt)},
                                             }));
  return t;
}

json::value ToJson(const userInfo& u) {
  json::object o;
  // Members are serialised in the order they are inserted, and the token test compares the exact
  // bytes, so reordering these lines changes the tokens issued.
  o.reserve(9);
  o["id"] = u.ID;
  o["locale"] = u.Locale;
  o["viewMode"] = u.ViewMode;
  o["singleClick"] = u.SingleClick;
  o["perm"] = users::ToJson(u.Perm);
  o["commands"] = jsoncodec::ToArray(u.Commands);
  o["lockPassword"] = u.LockPassword;
  o["hideDotfiles"] = u.HideDotfiles;
  o["dateFormat"] = u.DateFormat;
  return o;
}

json::value ToJson(const authToken& t) {
  json::object o;
  o["user"] = ToJson(t.User);
  if (!t.Issuer.empty()) o["iss"] = t.Issuer;
  // Tests whether the claim is set, not its value, so a time of 0 is still written.
  if (t.ExpiresAt) o["exp"] = *t.ExpiresAt;
  if (t.NotBefore) o["nbf"] = *t.NotBefore;
  if (t.IssuedAt) o["iat"] = *t.IssuedAt;
  return o;
}

bool HasTwoDots(std::string_view s) { return std::count(s.begin(), s.end(), '.') == 2; }

}  // namespace

// Copies field by field, so a new field of User, or a secret such as its password, stays out of
// tokens until it is added here.
userInfo UserInfoOf(const users::User& user) {
  userInfo u;
  u.ID = user.ID;
  u.Locale = user.Locale;
  u.ViewMode = user.ViewMode;
  u.SingleClick = user.SingleClick;
  u.Perm = user.Perm;
  u.Commands = user.Commands;
  u.LockPassword = user.LockPassword;
  u.HideDotfiles = user.HideDotfiles;
  u.DateFormat = user.DateFormat;
  return u;
}

errors::Result<std::string> ExtractToken(const http::Request& r) {
  // A header with the wrong number of dots does not end the search; the query parameter is tried
  // next.
  if (std::string_view h = r.Header("X-Auth"); HasTwoDots(h)) return std::string(h);
  if (std::string q = r.Query("auth"); HasTwoDots(q)) return q;
  // Cookies travel with every request a browser makes, so they count only where a forged
  // cross-site request can change nothing.
  if (r.Method() == "GET") {
    if (std::optional<std::string> c = r.Cookie("auth"); c && HasTwoDots(*c)) return *c;
  }
  return errors::Error::Message("no token present in request");
}

errors::Result<std::string> SignToken(const authToken& claims, std::string_view key) {
  std::string signing_input(kHeaderSegment);
  signing_input.push_back('.');
  signing_input.append(jsoncodec::Base64URLEncode(jsoncodec::SerializeUtf8(ToJson(claims))));
  // The MAC covers the encoded text "header.claims", not the JSON, so VerifyToken can check the
  // received characters as they are.
  DV_ASSIGN_OR_RETURN(std::string mac, Mac(Hmac::kSHA256, key, signing_input));
  signing_input.push_back('.');
  signing_input.append(jsoncodec::Base64URLEncode(mac));
  return signing_input;
}

errors::Result<authToken> VerifyToken(std::string_view token, std::string_view key,
                                      std::int64_t now) {
  const std::size_t first = token.find('.');
  // Without a first dot the search stops here, since npos + 1 would wrap to 0 and start over. For
  // "a.b.c" the dots are at 1 and 3, which gives "a.b" as signing input, "b" as claims and "c" as
  // signature.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return errors::Error::Message("token contains an invalid number of segments");
  }
  const std::string_view signing_input = token.substr(0, second);

  DV_ASSIGN_OR_RETURN(Hmac h, HeaderAlgorithm(token.substr(0, first)));
  DV_ASSIGN_OR_RETURN(std::string signature, jsoncodec::Base64URLDecode(token.substr(second + 1)));
  DV_ASSIGN_OR_RETURN(std::string expected, Mac(h, key, signing_input));
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides. It takes the same time wherever the bytes differ, so timing does not tell how much of a
  // signature was right.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return errors::Error::Message("signature is invalid");
  }

  DV_ASSIGN_OR_RETURN(authToken t, DecodeClaims(token.substr(first + 1, second - first - 1)));
  // The expiry second itself no longer counts as valid, while "iat" and "nbf" equal to `now` pass.
  // A claim that is absent is not checked, so a token without "exp" does not expire.
  if (t.ExpiresAt && !(now < *t.ExpiresAt)) return errors::Error::Message("token is expired");
  if (t.IssuedAt && *t.IssuedAt > now) return errors::Error::Message("token used before issued");
  if (t.NotBefore && *t.NotBefore > now) return errors::Error::Message("token is not valid yet");
  return t;
}

}  // namespace dirvane::web
