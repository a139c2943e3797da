/*
 * Parses JSON text into a tree and flattens it recursively into dotted keys, so {"server":
 * {"Port": 80}} gives "server.port" with the value "80". Arrays and nulls leave no entry.
 */
#include <boost/json/value.hpp>

#include "backend/cmd/internal/config_formats.h"
#include "backend/jsoncodec/jsoncodec.h"

namespace json = boost::json;

namespace dirvane::cmd::internal {
namespace {

void FlattenJson(const json::value& v, const std::string& key, Values* out) {
  switch (v.kind()) {
    case json::kind::object:
      for (const auto& member : v.get_object()) {
        // Members whose names differ only in case share a key, and the one visited later wins.
        FlattenJson(member.value(), JoinKey(key, member.key()), out);
      }
      break;
    case json::kind::bool_:
      (*out)[key] = v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      (*out)[key] = std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      (*out)[key] = std::to_string(v.get_uint64());
      break;
    case json::kind::double_:
      (*out)[key] = FormatDouble(v.get_double());
      break;
    case json::kind::string:
      (*out)[key] = std::string(v.get_string());
      break;
    case json::kind::array:
    case json::kind::null:
      break;
  }
}

}  // namespace

errors::Result<Values> ParseJson(const std::string& text) {
  DV_ASSIGN_OR_RETURN(json::value v, jsoncodec::Parse(text));
  // A bare scalar would otherwise be stored under the empty key.
  if (!v.is_object()) return errors::Error::Message("the top-level value is not an object");
  Values out;
  FlattenJson(v, "", &out);
  return out;
}

}  // namespace dirvane::cmd::internal
