#include "backend/auth/auther.h"

#include <boost/json/object.hpp>

#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::auth {

namespace json = boost::json;
using jsoncodec::Into;

json::value JSONAuth::ToJson() const {
  json::object o;
  o["recaptcha"] = ReCaptcha ? auth::ToJson(*ReCaptcha) : json::value(nullptr);
  return o;
}

json::value ProxyAuth::ToJson() const {
  json::object o;
  o["header"] = Header;
  o["trustedProxies"] = jsoncodec::ToArray(TrustedProxies);
  return o;
}

json::value HookAuth::ToJson() const {
  json::object o;
  o["command"] = Command;
  return o;
}

json::value NoAuth::ToJson() const { return json::object(); }

json::value ToJson(const ReCaptcha& r) {
  json::object o;
  o["host"] = r.Host;
  o["key"] = r.Key;
  o["secret"] = r.Secret;
  return o;
}

bool IsErrPermission(const errors::Error& err) {
  return err.kind() == errors::Kind::kHost && err.errnum() == EACCES && err.cause() == nullptr &&
         err.message() == ErrPermission.message();
}

errors::Error Decode(const json::value& v, jsonCred* out) {
  return jsoncodec::DecodeObject(v, "auth.jsonCred",
                                 {
                                     {"password", Into(&out->Password)},
                                     {"username", Into(&out->Username)},
                                     {"recaptcha", Into(&out->ReCaptcha)},
                                 });
}

errors::Error Decode(const json::value& v, hookCred* out) {
  return jsoncodec::DecodeObject(v, "auth.hookCred",
                                 {
                                     {"password", Into(&out->Password)},
                                     {"username", Into(&out->Username)},
                                 });
}

errors::Error Decode(const json::value& v, ReCaptcha* out) {
  return jsoncodec::DecodeObject(v, "auth.ReCaptcha",
                                 {
                                     {"host", Into(&out->Host)},
                                     {"key", Into(&out->Key)},
                                     {"secret", Into(&out->Secret)},
                                 });
}

errors::Result<std::unique_ptr<Auther>> DecodeAuther(std::string_view method,
                                                     const json::value& record) {
  // The record type follows the method asked for: keys of another method's record are simply
  // unknown here and ignored.
  if (method == kMethodJSON) {
    auto a = std::make_unique<JSONAuth>();
    DV_RETURN_IF_ERROR(jsoncodec::DecodeObject(
        record, "auth.JSONAuth", {{"recaptcha", jsoncodec::IntoOptional(&a->ReCaptcha)}}));
    return std::unique_ptr<Auther>(std::move(a));
  }
  if (method == kMethodProxy) {
    auto a = std::make_unique<ProxyAuth>();
    // Records written before the trusted networks existed lack the member and keep the
    // loopback default.
    DV_RETURN_IF_ERROR(jsoncodec::DecodeObject(
        record, "auth.ProxyAuth",
        {{"header", Into(&a->Header)}, {"trustedProxies", Into(&a->TrustedProxies)}}));
    return std::unique_ptr<Auther>(std::move(a));
  }
  if (method == kMethodHook) {
    auto a = std::make_unique<HookAuth>();
    DV_RETURN_IF_ERROR(
        jsoncodec::DecodeObject(record, "auth.HookAuth", {{"command", Into(&a->Command)}}));
    return std::unique_ptr<Auther>(std::move(a));
  }
  if (method == kMethodNone) {
    DV_RETURN_IF_ERROR(jsoncodec::DecodeObject(record, "auth.NoAuth", {}));
    return std::unique_ptr<Auther>(std::make_unique<NoAuth>());
  }
  return errors::ErrInvalidAuthMethod;
}

}  // namespace dirvane::auth
