/*
 * Converts the stored authentication records and the login bodies from JSON, and the records back
 * to it. One constant field table per type ties members to their JSON keys, and a record's table
 * serves both directions, so what ToJson writes is what decoding looks for. DecodeAuther picks the
 * table by the requested method and returns the result behind the Auther interface. The logins
 * themselves are not carried out here.
 */
#include "backend/auth/auther.h"

#include <boost/json/object.hpp>

#include "backend/jsoncodec/fields.h"

namespace dirvane::auth {

namespace json = boost::json;

namespace {

using jsoncodec::MakeField;

constexpr jsoncodec::Field<ReCaptcha> kReCaptchaFields[] = {
    MakeField<&ReCaptcha::Host>("host", "Host"),
    MakeField<&ReCaptcha::Key>("key", "Key"),
    MakeField<&ReCaptcha::Secret>("secret", "Secret"),
};

constexpr jsoncodec::Field<JSONAuth> kJSONAuthFields[] = {
    MakeField<&JSONAuth::ReCaptcha>("recaptcha", "ReCaptcha"),
};

// A record without the member (or with an empty list) trusts the networks of the settings.
constexpr jsoncodec::Field<ProxyAuth> kProxyAuthFields[] = {
    MakeField<&ProxyAuth::Header>("header", "Header"),
    MakeField<&ProxyAuth::TrustedProxies>("trustedProxies", "TrustedProxies"),
};

constexpr jsoncodec::Field<HookAuth> kHookAuthFields[] = {
    MakeField<&HookAuth::Command>("command", "Command"),
};

// Used for decoding only: credentials have no ToJson here. The same holds for hookCred below.
constexpr jsoncodec::Field<jsonCred> kJsonCredFields[] = {
    MakeField<&jsonCred::Password>("password", "Password"),
    MakeField<&jsonCred::Username>("username", "Username"),
    MakeField<&jsonCred::ReCaptcha>("recaptcha", "ReCaptcha"),
};

constexpr jsoncodec::Field<hookCred> kHookCredFields[] = {
    MakeField<&hookCred::Password>("password", "Password"),
    MakeField<&hookCred::Username>("username", "Username"),
};

}  // namespace

json::value JSONAuth::ToJson() const {
  return jsoncodec::EncodeFields<JSONAuth>(*this, kJSONAuthFields);
}

json::value ProxyAuth::ToJson() const {
  return jsoncodec::EncodeFields<ProxyAuth>(*this, kProxyAuthFields);
}

json::value HookAuth::ToJson() const {
  return jsoncodec::EncodeFields<HookAuth>(*this, kHookAuthFields);
}

// An empty object rather than null, so that DecodeAuther can read it back as an object without
// fields.
json::value NoAuth::ToJson() const { return json::object(); }

json::value ToJson(const ReCaptcha& r) {
  return jsoncodec::EncodeFields<ReCaptcha>(r, kReCaptchaFields);
}

// The error number alone is not enough: a permission error that names a path also has EACCES but a
// different message, and a wrapped one has a cause. Both give false.
bool IsErrPermission(const errors::Error& err) {
  return err.kind() == errors::Kind::kHost && err.errnum() == EACCES && err.cause() == nullptr &&
         err.message() == ErrPermission.message();
}

errors::Error Decode(const json::value& v, jsonCred* out) {
  return jsoncodec::DecodeFields<jsonCred>(v, "auth.jsonCred", kJsonCredFields, out);
}

errors::Error Decode(const json::value& v, hookCred* out) {
  return jsoncodec::DecodeFields<hookCred>(v, "auth.hookCred", kHookCredFields, out);
}

errors::Error Decode(const json::value& v, ReCaptcha* out) {
  return jsoncodec::DecodeFields<ReCaptcha>(v, "auth.ReCaptcha", kReCaptchaFields, out);
}

errors::Result<std::unique_ptr<Auther>> DecodeAuther(std::string_view method,
                                                     const json::value& record) {
  // The record type follows the method asked for: keys of another method's record are simply
  // unknown here and ignored.
  if (method == kMethodJSON) {
    auto a = std::make_unique<JSONAuth>();
    // On failure the half-filled record is freed by its unique_ptr and only the error leaves; the
    // other branches do the same.
    DV_RETURN_IF_ERROR(
        jsoncodec::DecodeFields<JSONAuth>(record, "auth.JSONAuth", kJSONAuthFields, a.get()));
    return std::unique_ptr<Auther>(std::move(a));
  }
  if (method == kMethodProxy) {
    auto a = std::make_unique<ProxyAuth>();
    DV_RETURN_IF_ERROR(
        jsoncodec::DecodeFields<ProxyAuth>(record, "auth.ProxyAuth", kProxyAuthFields, a.get()));
    return std::unique_ptr<Auther>(std::move(a));
  }
  if (method == kMethodHook) {
    auto a = std::make_unique<HookAuth>();
    DV_RETURN_IF_ERROR(
        jsoncodec::DecodeFields<HookAuth>(record, "auth.HookAuth", kHookAuthFields, a.get()));
    return std::unique_ptr<Auther>(std::move(a));
  }
  if (method == kMethodNone) {
    // There is nothing to keep from this record, but it is still decoded, so an error in it is
    // returned as for the other methods.
    DV_RETURN_IF_ERROR(jsoncodec::DecodeObject(record, "auth.NoAuth", {}));
    return std::unique_ptr<Auther>(std::make_unique<NoAuth>());
  }
  // Names are compared exactly, so "JSON" or an empty method ends here without the record being
  // looked at.
  return errors::ErrInvalidAuthMethod;
}

}  // namespace dirvane::auth
