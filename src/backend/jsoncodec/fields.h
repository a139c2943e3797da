// One table of fields per record drives everything done field by field: writing the record as
// JSON (keys in table order), reading it back, copying named fields from one record to another
// (update-by-field) and copying fields between records that share names (the defaults a new
// user starts with). A field added to the table is added to all of them at once.
#ifndef DIRVANE_BACKEND_JSONCODEC_FIELDS_H_
#define DIRVANE_BACKEND_JSONCODEC_FIELDS_H_

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::jsoncodec {

// ---- one value ----

inline json::value Encode(const std::string& v) { return json::value(v); }
inline json::value Encode(bool v) { return json::value(v); }
inline json::value Encode(std::uint64_t v) { return json::value(v); }
inline json::value Encode(std::int64_t v) { return json::value(v); }
inline json::value Encode(int v) { return json::value(v); }
inline json::value Encode(const std::vector<std::string>& v) { return ToArray(v); }
inline json::value Encode(const std::map<std::string, std::vector<std::string>>& v) {
  return ToObject(v);
}
// A nested record, through its `ToJson` (found by argument-dependent lookup).
template <typename T>
requires requires(const T& t) { ToJson(t); }
json::value Encode(const T& v) { return ToJson(v); }
// A list of records.
template <typename T>
requires requires(const T& t) { ToJson(t); }
json::value Encode(const std::vector<T>& list) {
  json::array a;
  a.reserve(list.size());
  for (const T& item : list) a.push_back(ToJson(item));
  return a;
}
template <typename T>
json::value Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : json::value(nullptr);
}

// The setter that reads a value of `out`'s type.
template <typename T>
FieldSetter SetterFor(T* out) {
  if constexpr (requires { Into(out); }) {
    return Into(out);
  } else if constexpr (requires { IntoList(out); }) {
    return IntoList(out);
  } else if constexpr (requires { IntoOptional(out); }) {
    return IntoOptional(out);
  } else {
    return IntoRecord(out);
  }
}

// ---- fields ----

// One field of record `R`: its JSON key, the record's own name for it (which update-by-field
// and the defaults copy use), and how to write, read and copy it.
template <typename R>
struct Field {
  std::string_view key;
  std::string_view name;
  // Null when the field is left out of the JSON form (an empty value written as nothing).
  std::optional<json::value> (*encode)(const R&);
  FieldSetter (*setter)(R*);
  void (*copy)(const R& from, R* to);
};

namespace internal {
template <auto M>
struct MemberOf;
template <typename R, typename T, T R::*M>
struct MemberOf<M> {
  using Record = R;
  using Type = T;
};
}  // namespace internal

// How a field is written: always, or left out when it holds its type's empty value.
enum class Write { kAlways, kOmitEmpty };

// The field of member `M` (for example `&User::Username`), read and written by type.
template <auto M, Write W = Write::kAlways, typename R = typename internal::MemberOf<M>::Record>
constexpr Field<R> MakeField(std::string_view key, std::string_view name) {
  using T = typename internal::MemberOf<M>::Type;
  Field<R> f{key, name, nullptr, [](R* r) { return SetterFor(&(r->*M)); },
             [](const R& from, R* to) { to->*M = from.*M; }};
  if constexpr (W == Write::kAlways) {
    f.encode = [](const R& r) -> std::optional<json::value> { return Encode(r.*M); };
  } else {
    f.encode = [](const R& r) -> std::optional<json::value> {
      if (r.*M == T{}) return std::nullopt;
      return Encode(r.*M);
    };
  }
  return f;
}

// A byte string written as standard Base64, and as null when empty.
template <auto M, typename R = typename internal::MemberOf<M>::Record>
constexpr Field<R> MakeBase64Field(std::string_view key, std::string_view name) {
  return Field<R>{key, name,
                  [](const R& r) -> std::optional<json::value> {
                    const std::string& bytes = r.*M;
                    if (bytes.empty()) return json::value(nullptr);
                    return json::value(Base64Encode(bytes));
                  },
                  [](R* r) { return IntoBase64(&(r->*M)); },
                  [](const R& from, R* to) { to->*M = from.*M; }};
}

// The record as a JSON object, keys in table order.
template <typename R>
json::object EncodeFields(const R& r, std::span<const Field<R>> fields) {
  json::object o;
  o.reserve(fields.size());
  for (const Field<R>& f : fields) {
    if (std::optional<json::value> v = f.encode(r)) o[f.key] = std::move(*v);
  }
  return o;
}

// Reads the object `v` into `out` as DecodeObject does; `type_name` names the record in errors.
template <typename R>
errors::Error DecodeFields(const json::value& v, std::string_view type_name,
                           std::span<const Field<R>> fields, R* out) {
  std::vector<FieldSpec> specs;
  specs.reserve(fields.size());
  for (const Field<R>& f : fields) specs.push_back({f.key, f.setter(out)});
  return DecodeObject(v, type_name, specs);
}

// The field named `name` (the record's name, not the JSON key), or null.
template <typename R>
const Field<R>* FindField(std::span<const Field<R>> fields, std::string_view name) {
  for (const Field<R>& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Copies the fields named in `names` from `from` to `to`; an unknown name is an error
// ("invalid field: X") and copies nothing.
template <typename R>
errors::Error CopyFields(const R& from, R* to, std::span<const Field<R>> fields,
                         const std::vector<std::string>& names) {
  std::vector<const Field<R>*> picked;
  picked.reserve(names.size());
  for (const std::string& name : names) {
    const Field<R>* f = FindField(fields, name);
    if (f == nullptr) return errors::Error::Message("invalid field: " + name);
    picked.push_back(f);
  }
  for (const Field<R>* f : picked) f->copy(from, to);
  return {};
}

// Copies every field of `from` into the field of `to` with the same name, through the JSON
// form so the two records' members may differ in type as long as their forms agree. Fields of
// `to` without a namesake are left as they are.
template <typename From, typename To>
errors::Error CopyByName(const From& from, std::span<const Field<From>> from_fields, To* to,
                         std::span<const Field<To>> to_fields) {
  for (const Field<From>& f : from_fields) {
    const Field<To>* target = FindField(to_fields, f.name);
    if (target == nullptr) continue;
    std::optional<json::value> v = f.encode(from);
    if (!v || v->is_null()) continue;
    DV_RETURN_IF_ERROR(target->setter(to)(*v));
  }
  return {};
}

}  // namespace dirvane::jsoncodec

#endif  // DIRVANE_BACKEND_JSONCODEC_FIELDS_H_
