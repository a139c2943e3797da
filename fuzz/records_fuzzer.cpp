// The stored records read back from JSON through their field tables: users, settings, server
// options, share links, share bodies and the login records of every method. The first byte
// picks the record. A record that decodes writes JSON that decodes again to the same JSON, so
// nothing that was read is lost or changed by a save.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/auth/auther.h"
#include "backend/rules/rule.h"
#include "backend/settings/settings.h"
#include "backend/share/share.h"
#include "backend/users/users.h"
#include "fuzz_check.h"

namespace {

namespace json = boost::json;

// Decodes `v` as T; when it decodes, checks that the written form reads back to itself.
template <typename T>
void RoundTrip(const json::value& v) {
  T record;
  if (!Decode(v, &record).ok()) return;
  const json::value written = ToJson(record);
  T again;
  FUZZ_CHECK(Decode(written, &again).ok());
  FUZZ_CHECK(json::serialize(ToJson(again)) == json::serialize(written));
}

void RoundTripAuther(std::string_view method, const json::value& v) {
  auto a = dirvane::auth::DecodeAuther(method, v);
  if (!a.ok()) return;
  const json::value written = (*a)->ToJson();
  auto again = dirvane::auth::DecodeAuther(method, written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(json::serialize((*again)->ToJson()) == json::serialize(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return 0;
  using namespace dirvane;
  switch (which % 15) {
    case 0:
      RoundTrip<users::User>(v);
      break;
    case 1:
      RoundTrip<users::Permissions>(v);
      break;
    case 2:
      RoundTrip<users::Sorting>(v);
      break;
    case 3:
      RoundTrip<settings::Settings>(v);
      break;
    case 4:
      RoundTrip<settings::Server>(v);
      break;
    case 5:
      RoundTrip<settings::UserDefaults>(v);
      break;
    case 6:
      RoundTrip<settings::Branding>(v);
      break;
    case 7:
      RoundTrip<share::Link>(v);
      break;
    case 8:
      RoundTrip<share::CreateBody>(v);
      break;
    case 9:
      RoundTrip<auth::ReCaptcha>(v);
      break;
    case 10:
      RoundTripAuther("json", v);
      break;
    case 11:
      RoundTripAuther("proxy", v);
      break;
    case 12:
      RoundTripAuther("hook", v);
      break;
    case 13:
      RoundTripAuther("noauth", v);
      break;
    case 14:
      RoundTrip<rules::Rule>(v);
      break;
  }
  // The login bodies have no written form; they only have to decode or fail.
  auth::jsonCred json_cred;
  (void)auth::Decode(v, &json_cred);
  auth::hookCred hook_cred;
  (void)auth::Decode(v, &hook_cred);
  return 0;
}
