// Helpers for the records' JSON codecs. Records are written with their keys in field order;
// reading matches keys without regard to ASCII case, ignores unknown keys, leaves absent
// fields (and fields given as null) at their current value, and reports a value of the wrong
// type as an error. Also the one writer of JSON strings for text composed by hand (listings,
// the streamed search, the page's data, export files): AppendQuoted.
#ifndef DIRVANE_BACKEND_JSONCODEC_JSONCODEC_H_
#define DIRVANE_BACKEND_JSONCODEC_JSONCODEC_H_

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::jsoncodec {

namespace json = boost::json;

// Sets one field from a JSON value that is not null.
using FieldSetter = std::function<errors::Error(const json::value&)>;

struct FieldSpec {
  std::string_view key;
  FieldSetter set;
};

// Decodes the members of the object `v` into the fields. `type_name` names the record in type
// errors. A value that is not an object (null aside) is a type error.
errors::Error DecodeObject(const json::value& v, std::string_view type_name,
                           std::span<const FieldSpec> fields);
inline errors::Error DecodeObject(const json::value& v, std::string_view type_name,
                                  std::initializer_list<FieldSpec> fields) {
  return DecodeObject(v, type_name, std::span<const FieldSpec>(fields.begin(), fields.size()));
}

FieldSetter Into(std::string* out);
FieldSetter Into(bool* out);
FieldSetter Into(std::uint64_t* out);
FieldSetter Into(std::int64_t* out);
FieldSetter Into(int* out);
FieldSetter Into(std::vector<std::string>* out);
FieldSetter Into(std::map<std::string, std::vector<std::string>>* out);
// A byte string written as standard Base64.
FieldSetter IntoBase64(std::string* bytes);

// A nested record; `Decode(const json::value&, T*) -> errors::Error` is found by
// argument-dependent lookup.
template <typename T>
FieldSetter IntoRecord(T* out) {
  return [out](const json::value& v) { return Decode(v, out); };
}

// A list of records. null empties the list.
template <typename T>
FieldSetter IntoList(std::vector<T>* out) {
  return [out](const json::value& v) -> errors::Error {
    if (!v.is_array()) return errors::Error::Message("json: cannot unmarshal into a list");
    std::vector<T> items;
    items.reserve(v.get_array().size());
    for (const json::value& item : v.get_array()) {
      T t{};
      if (!item.is_null()) DV_RETURN_IF_ERROR(Decode(item, &t));
      items.push_back(std::move(t));
    }
    *out = std::move(items);
    return {};
  };
}

// An optional record: null leaves it empty.
template <typename T>
FieldSetter IntoOptional(std::optional<T>* out) {
  return [out](const json::value& v) -> errors::Error {
    T t{};
    DV_RETURN_IF_ERROR(Decode(v, &t));
    *out = std::move(t);
    return {};
  };
}

// A record given as text: parses, then decodes with the record's `Decode`.
template <typename T>
errors::Error DecodeText(std::string_view text, T* out);

json::array ToArray(const std::vector<std::string>& items);
json::object ToObject(const std::map<std::string, std::vector<std::string>>& map);

// Parses JSON text. The error names the problem ("unexpected end of JSON input" and the like).
errors::Result<json::value> Parse(std::string_view text);
std::string Serialize(const json::value& v);
// Serialize for readers outside the process: strings that hold bytes which are not UTF-8 (file
// names on Unix are only bytes) would make the whole text unreadable to a strict parser, so
// each maximal ill-formed subsequence becomes U+FFFD, as the usual JSON encoders do.
std::string SerializeUtf8(const json::value& v);

// What AppendQuoted escapes beyond what JSON requires.
struct QuoteOptions {
  // "<", ">" and "&" as \u003c, \u003e and \u0026, so that the text may stand inside an HTML
  // page ("</script" and "<!--" cannot appear) and exports read the same as those of encoders
  // that do this by default.
  bool html_safe = false;
  // U+2028 and U+2029 as \u2028 and \u2029, which older script parsers take for line ends.
  bool escape_line_separators = false;
};

// Appends `s` as a JSON string in the form Boost.JSON's serializer writes: \" \\ \b \f \n \r
// \t, other control characters as lower-case \u00XX, everything else as it is (DEL included).
// Unlike the serializer it mends what is not UTF-8 (names on Unix are only bytes): each
// maximal ill-formed subpart becomes U+FFFD, exactly as strings::ScrubUtf8 replaces it, so the
// text is valid JSON for every strict parser.
void AppendQuoted(std::string* out, std::string_view s, QuoteOptions options = {});
// AppendQuoted into a new string.
std::string Quote(std::string_view s, QuoteOptions options = {});

std::string Base64Encode(std::string_view bytes);
errors::Result<std::string> Base64Decode(std::string_view text);
// Base64url without padding, the form of tokens and link hashes. The decoder takes that form
// only: padding, white space and the standard alphabet's "+" and "/" are refused.
std::string Base64URLEncode(std::string_view bytes);
errors::Result<std::string> Base64URLDecode(std::string_view text);

template <typename T>
errors::Error DecodeText(std::string_view text, T* out) {
  DV_ASSIGN_OR_RETURN(json::value v, Parse(text));
  return Decode(v, out);
}

}  // namespace dirvane::jsoncodec

#endif  // DIRVANE_BACKEND_JSONCODEC_JSONCODEC_H_
