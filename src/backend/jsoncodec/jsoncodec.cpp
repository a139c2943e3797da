/*
 * Moves data between JSON values, record fields and text, and converts bytes to and from Base64.
 * Decoding starts in DecodeObject, which finds the field for a member and runs its setter; the
 * setters built by Into refuse a wrong kind through TypeError, and DecodeObject adds the field's
 * name to that error on its way out. Text is written along two paths: Serialize and SerializeUtf8
 * hand a whole value to Boost.JSON, while AppendQuoted scans a single string itself, steered by a
 * constant table of byte classes. The Base64url functions are a layer over the standard Base64
 * pair and differ only in alphabet and fill. Calls share no mutable state.
 */
#include "backend/jsoncodec/jsoncodec.h"

#include <openssl/evp.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdint>
#include <limits>

#include "backend/strings/strings.h"

namespace dirvane::jsoncodec {
namespace {

// What AppendQuoted does with each byte: most bytes of names and texts are written as they
// are, and one look-up tells them apart.
enum class ByteClass : std::uint8_t { kPlain, kEscape, kHtml, kMultiByte };

// Built at compile time. Value initialisation fills the table with zeros, so kPlain must stay the
// first enumerator: bytes not named here, DEL (0x7F) among them, count as plain only because of
// that.
constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (int b = 0; b < 0x20; ++b) classes[b] = ByteClass::kEscape;
  classes['"'] = ByteClass::kEscape;
  classes['\\'] = ByteClass::kEscape;
  classes['<'] = ByteClass::kHtml;
  classes['>'] = ByteClass::kHtml;
  classes['&'] = ByteClass::kHtml;
  for (int b = 0x80; b < 0x100; ++b) classes[b] = ByteClass::kMultiByte;
  return classes;
}();

void AppendUnicodeEscape(std::string* out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(cp >> shift) & 0xF]);
}

void AppendEscape(std::string* out, unsigned char c) {
  switch (c) {
    case '"':
      out->append("\\\"");
      break;
    case '\\':
      out->append("\\\\");
      break;
    case '\b':
      out->append("\\b");
      break;
    case '\f':
      out->append("\\f");
      break;
    case '\n':
      out->append("\\n");
      break;
    case '\r':
      out->append("\\r");
      break;
    case '\t':
      out->append("\\t");
      break;
    default:
      AppendUnicodeEscape(out, c);
  }
}

// The three number kinds share one name, because an error should speak of JSON's types and not of
// how the parser chose to store the number.
std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  // Reached only if kind() yields something outside the listed enumerators.
  return "value";
}

// For a number given to a bool field the text is "json: cannot unmarshal number into value of type
// bool".
errors::Error TypeError(const json::value& v, std::string_view type) {
  return errors::Error::Message("json: cannot unmarshal " + std::string(KindName(v)) +
                                " into value of type " + std::string(type));
}

}  // namespace

// Members are applied in the order they stand in the object, so when two of them match the same
// field the later one wins. Decoding stops at the first failing setter, and fields set before it
// keep their new values; a caller that needs all or nothing must decode into a temporary.
errors::Error DecodeObject(const json::value& v, std::string_view type_name,
                           std::span<const FieldSpec> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, type_name);
  for (const auto& member : v.get_object()) {
    // Setters are promised a value that is not null, and skipping here keeps that promise.
    if (member.value().is_null()) continue;
    const FieldSpec* match = nullptr;
    // An exact match wins over one that differs in case.
    for (const FieldSpec& f : fields) {
      if (f.key == member.key()) {
        match = &f;
        break;
      }
    }
    // Folding is tried only after every field has failed the exact comparison; otherwise an
    // earlier field differing in case could take a member that a later field names exactly.
    if (match == nullptr) {
      for (const FieldSpec& f : fields) {
        if (strings::EqualFold(f.key, member.key())) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    errors::Error err = match->set(member.value());
    if (!err.ok()) {
      // The original error is passed along as the cause, and the new text adds the place, as in
      // "(field Sample.id)" for the key "id" of a record named Sample.
      return errors::Error::Wrap(
          err.message() + " (field " + std::string(type_name) + "." + std::string(match->key) + ")",
          err);
    }
  }
  return {};
}

// This setter and the ones below capture the bare pointer, so the target must outlive the setter.
// They assign only after their checks have passed, so a refused value leaves the target as it was.
FieldSetter Into(std::string* out) {
  return [out](const json::value& v) -> errors::Error {
    if (!v.is_string()) return TypeError(v, "string");
    *out = std::string(v.get_string());
    return {};
  };
}

FieldSetter Into(bool* out) {
  return [out](const json::value& v) -> errors::Error {
    if (!v.is_bool()) return TypeError(v, "bool");
    *out = v.get_bool();
    return {};
  };
}

// Accepts a whole number from 0 to 2^64 - 1 however the value stores it: 7 and 7.0 both give 7,
// while -1 and 1.5 are refused. The bound for doubles is strict because 2^64 itself is a double
// but does not fit, and converting it would be undefined. NaN fails the first comparison.
FieldSetter Into(std::uint64_t* out) {
  return [out](const json::value& v) -> errors::Error {
    if (v.is_uint64()) {
      *out = v.get_uint64();
    } else if (v.is_int64() && v.get_int64() >= 0) {
      *out = static_cast<std::uint64_t>(v.get_int64());
    } else if (v.is_double() && v.get_double() >= 0 &&
               std::floor(v.get_double()) == v.get_double() &&
               v.get_double() < 18446744073709551616.0) {
      *out = static_cast<std::uint64_t>(v.get_double());
    } else {
      return TypeError(v, "uint64");
    }
    return {};
  };
}

// The signed counterpart: a uint64 passes only up to 2^63 - 1, so the cast cannot change its
// value, and a double must be whole and smaller than 2^63 in magnitude, which also shuts out
// infinity.
FieldSetter Into(std::int64_t* out) {
  return [out](const json::value& v) -> errors::Error {
    if (v.is_int64()) {
      *out = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(
                                                      std::numeric_limits<std::int64_t>::max())) {
      *out = static_cast<std::int64_t>(v.get_uint64());
    } else if (v.is_double() && std::floor(v.get_double()) == v.get_double() &&
               std::fabs(v.get_double()) < 9223372036854775808.0) {
      *out = static_cast<std::int64_t>(v.get_double());
    } else {
      return TypeError(v, "int64");
    }
    return {};
  };
}

FieldSetter Into(int* out) {
  return [out](const json::value& v) -> errors::Error {
    std::int64_t wide = 0;
    // The int64 setter does the kind and fraction checks, so 1.5 is reported against "int64"; only
    // a whole number too large or too small for int is reported against "int".
    DV_RETURN_IF_ERROR(Into(&wide)(v));
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
      return TypeError(v, "int");
    }
    *out = static_cast<int>(wide);
    return {};
  };
}

FieldSetter Into(std::vector<std::string>* out) {
  return [out](const json::value& v) -> errors::Error {
    if (!v.is_array()) return TypeError(v, "[]string");
    // Gathered aside and moved over at the end, so a bad item halfway through does not leave a
    // partly filled list in the target.
    std::vector<std::string> items;
    items.reserve(v.get_array().size());
    for (const json::value& item : v.get_array()) {
      // A null item becomes an empty string, which keeps the positions of the items after it.
      if (item.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!item.is_string()) return TypeError(item, "string");
      items.emplace_back(item.get_string());
    }
    *out = std::move(items);
    return {};
  };
}

FieldSetter Into(std::map<std::string, std::vector<std::string>>* out) {
  return [out](const json::value& v) -> errors::Error {
    if (!v.is_object()) return TypeError(v, "map[string][]string");
    std::map<std::string, std::vector<std::string>> map;
    for (const auto& member : v.get_object()) {
      std::vector<std::string> items;
      // The list setter would refuse null as a wrong type, so null is caught here and the key is
      // kept with an empty list.
      if (!member.value().is_null()) DV_RETURN_IF_ERROR(Into(&items)(member.value()));
      map[std::string(member.key())] = std::move(items);
    }
    *out = std::move(map);
    return {};
  };
}

FieldSetter IntoBase64(std::string* bytes) {
  return [bytes](const json::value& v) -> errors::Error {
    if (!v.is_string()) return TypeError(v, "[]uint8");
    DV_ASSIGN_OR_RETURN(*bytes, Base64Decode(v.get_string()));
    return {};
  };
}

json::array ToArray(const std::vector<std::string>& items) {
  json::array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return a;
}

// std::map iterates in key order and a Boost.JSON object keeps insertion order, so the keys come
// out sorted and equal maps give equal text.
json::object ToObject(const std::map<std::string, std::vector<std::string>>& map) {
  json::object o;
  o.reserve(map.size());
  for (const auto& [key, items] : map) o[key] = ToArray(items);
  return o;
}

// Uses the error_code overload, so malformed text comes back as an error and not as an exception.
errors::Result<json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    // Also true for empty text. Input cut off after some content, such as {"a": , takes the
    // general message below.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return errors::Error::Message("unexpected end of JSON input");
    }
    return errors::Error::Message("invalid JSON: " + ec.message());
  }
  return v;
}

std::string Serialize(const json::value& v) { return json::serialize(v); }

std::string SerializeUtf8(const json::value& v) {
  // Outside strings the serializer writes ASCII only, so mending the whole text mends exactly
  // the strings.
  std::string text = json::serialize(v);
  if (strings::IsValidUtf8(text)) return text;
  return strings::ScrubUtf8(text);
}

void AppendQuoted(std::string* out, std::string_view s, QuoteOptions options) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  // Bytes written as they are gather into a run that is appended at once.
  std::size_t plain = 0;
  const auto flush = [&](std::size_t end) { out->append(s.data() + plain, end - plain); };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const ByteClass kind = kByteClasses[c];
    // The plain case first and alone: a listing of ASCII names takes no other branch.
    if (kind == ByteClass::kPlain) {
      ++i;
      continue;
    }
    // Inside this switch `continue` goes on with the scanning loop, while `break` leads to the
    // multi-byte handling below.
    switch (kind) {
      case ByteClass::kHtml:
        if (!options.html_safe) {
          ++i;
          continue;
        }
        flush(i);
        AppendUnicodeEscape(out, c);
        plain = ++i;
        continue;
      case ByteClass::kEscape:
        flush(i);
        AppendEscape(out, c);
        plain = ++i;
        continue;
      case ByteClass::kPlain:  // taken above
      case ByteClass::kMultiByte:
        break;
    }
    std::size_t ill_formed = 0;
    // A result of 0 marks an ill-formed sequence, and `ill_formed` then says how many bytes one
    // U+FFFD stands for. It is the loop's only step forward in that case, so it must be at least
    // 1. A result of 3 guarantees that s[i + 1] and s[i + 2] exist for the separator test.
    const std::size_t n = strings::Utf8SequenceLength(s.substr(i), &ill_formed);
    if (n == 0) {
      flush(i);
      out->append(strings::kRuneErrorUtf8);
      i += ill_formed;
      plain = i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (options.escape_line_separators && n == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      flush(i);
      AppendUnicodeEscape(out, s[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += n;
      plain = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out->push_back('"');
}

std::string Quote(std::string_view s, QuoteOptions options) {
  std::string out;
  AppendQuoted(&out, s, options);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 2 bytes give 4 * (4 / 3) = 4.
  // EVP_EncodeBlock also writes a closing NUL that its result does not count; it lands on the
  // string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

errors::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return errors::Error::Message("illegal base64 data: bad length");
  // Sized for full groups, since EVP_DecodeBlock writes three bytes per four characters whatever
  // the fill. "YWI=" yields 3, and dropping one for the "=" leaves the 2 bytes of "ab".
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return errors::Error::Message("illegal base64 data");
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the "=" fill as zero bytes; drop them.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Dropping the fill loses nothing, because the decoder can work it out from the length.
std::string Base64URLEncode(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

errors::Result<std::string> Base64URLDecode(std::string_view text) {
  // Each Base64url character mapped to its standard-alphabet form; 0 for anything else.
  static constexpr std::array<char, 256> kStandard = [] {
    std::array<char, 256> t{};
    for (char c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned char>(c)] = c;
    for (char c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned char>(c)] = c;
    for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = c;
    t['-'] = '+';
    t['_'] = '/';
    return t;
  }();
  // A single leftover character carries 6 bits, too few for a byte, so no encoder produces this
  // length.
  if (text.size() % 4 == 1) return errors::Error::Message("illegal base64 data: bad length");
  // Starts as all "=", and the loop overwrites the front, so the fill is already in place: 2
  // characters get 2, 3 get 1. The outer % 4 turns 4 into 0 for a length that is already a
  // multiple of four.
  std::string s(text.size() + (4 - text.size() % 4) % 4, '=');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = kStandard[static_cast<unsigned char>(text[i])];
    // The table has no entry for "=", so padded input stops here even though its length is
    // acceptable.
    if (c == 0) return errors::Error::Message("illegal base64 data");
    s[i] = c;
  }
  return Base64Decode(s);
}

}  // namespace dirvane::jsoncodec
