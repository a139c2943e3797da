// The HTTP interface of the server: requests, responses, the listener, the router and the
// request pipeline every API handler runs through. This file holds the header map that
// requests and responses share.
#ifndef DIRVANE_BACKEND_HTTP_HEADER_H_
#define DIRVANE_BACKEND_HTTP_HEADER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/strings/strings.h"

namespace dirvane::http {

// An ordered multimap of header fields. Keys are stored in canonical form
// ("content-type" -> "Content-Type") and looked up without regard to ASCII case.
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `key`, or "" when absent.
  std::string_view Get(std::string_view key) const;
  // Every value of `key` in the order they were added.
  std::vector<std::string_view> Values(std::string_view key) const;
  bool Has(std::string_view key) const;

  // Replaces every value of `key` with `value`.
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  void Clear() { size_ = 0; }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const {
    return fields_.begin() + static_cast<std::ptrdiff_t>(size_);
  }

  // The canonical form of a header name: the first letter and every letter after "-" in upper
  // case, the others in lower case. A name holding a byte that is not a token character is
  // returned unchanged.
  static std::string CanonicalKey(std::string_view key);

 private:
  void Append(std::string_view key, std::string_view value);

  // The fields in order, then spare ones: a map cleared for the next request keeps its
  // strings, so their storage is reused rather than allocated again for every request.
  std::vector<Field> fields_;
  std::size_t size_ = 0;
};

// Field names compare without regard to ASCII case.
using strings::EqualFold;

// The members of a comma-separated field value ("keep-alive, Upgrade"), each without its
// optional white space, in order; empty members are left out. For lists of tokens: a quoted
// member holding a comma is split like any other.
std::vector<std::string_view> SplitList(std::string_view value);

}  // namespace dirvane::http

#endif  // DIRVANE_BACKEND_HTTP_HEADER_H_
