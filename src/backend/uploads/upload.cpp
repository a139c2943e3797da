/*
 * Turns an Upload into the JSON text a store keeps and reads it back. Writing and reading name the
 * same keys, so a key changed on one side alone silently comes back as its default. Reading is
 * lenient: only text that is no JSON object, or a record without an id, is refused, and other
 * missing or mistyped fields fall back to a default.
 */
#include "backend/uploads/upload.h"

#include <boost/json.hpp>

#include "backend/recycle/layout.h"

namespace dirvane::uploads {
namespace json = boost::json;

namespace {

// kNone leaves the switch and takes the last return. FromStoredText maps every text but the two
// words back to kNone.
std::string_view ConcatName(Concat c) {
  switch (c) {
    case Concat::kPartial:
      return "partial";
    case Concat::kFinal:
      return "final";
    case Concat::kNone:
      break;
  }
  return "";
}

// Both integer kinds are needed: the parser yields a signed value for whatever fits one, so an
// offset of 5 written as unsigned comes back signed. Negative numbers, fractions and other types
// read as 0.
std::uint64_t U64(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return 0;
}

std::int64_t I64(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  return 0;
}

std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::string ToStoredText(const Upload& u) {
  json::object o;
  o["id"] = u.id;
  o["userId"] = u.user_id;
  o["destination"] = u.destination;
  o["name"] = u.name;
  o["override"] = u.override;
  o["finished"] = u.finished;
  // The key is left out while the size is unknown. A 0 written instead would read back as a
  // declared empty upload, which complete() reports as done at offset 0.
  if (u.length) o["length"] = *u.length;
  o["offset"] = u.offset;
  json::object meta;
  for (const auto& [k, v] : u.metadata) meta[k] = v;
  o["metadata"] = std::move(meta);
  o["metadataHeader"] = u.metadata_header;
  o["created"] = u.created;
  o["expires"] = u.expires;
  o["concat"] = ConcatName(u.concat);
  json::array parts;
  for (const std::string& p : u.parts) parts.emplace_back(p);
  o["parts"] = std::move(parts);
  return json::serialize(o);
}

errors::Result<Upload> FromStoredText(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return errors::Error::Message("upload record: not a JSON object");
  const json::object& o = v.as_object();
  Upload u;
  u.id = Str(o, "id");
  if (u.id.empty()) return errors::Error::Message("upload record: no id");
  u.user_id = U64(o, "userId");
  u.destination = Str(o, "destination");
  u.name = Str(o, "name");
  if (const json::value* b = o.if_contains("override"); b != nullptr && b->is_bool()) {
    u.override = b->as_bool();
  }
  if (const json::value* b = o.if_contains("finished"); b != nullptr && b->is_bool()) {
    u.finished = b->as_bool();
  }
  if (o.contains("length")) u.length = U64(o, "length");
  u.offset = U64(o, "offset");
  if (const json::value* m = o.if_contains("metadata"); m != nullptr && m->is_object()) {
    for (const auto& kv : m->as_object()) {
      // An entry that is not a string is skipped without failing the record.
      if (kv.value().is_string()) u.metadata[std::string(kv.key())] = kv.value().as_string();
    }
  }
  u.metadata_header = Str(o, "metadataHeader");
  u.created = I64(o, "created");
  u.expires = I64(o, "expires");
  const std::string concat = Str(o, "concat");
  u.concat = concat == "partial" ? Concat::kPartial
             : concat == "final" ? Concat::kFinal
                                 : Concat::kNone;
  if (const json::value* p = o.if_contains("parts"); p != nullptr && p->is_array()) {
    for (const json::value& e : p->as_array()) {
      // Array order is kept, as it is the order in which the pieces are joined.
      if (e.is_string()) u.parts.emplace_back(e.as_string());
    }
  }
  return u;
}

errors::Result<std::string> NewId() { return recycle::NewId(); }

}  // namespace dirvane::uploads
