/*
 * Converts between user-view paths and the percent-encoded URLs of WebDAV. Href encodes mount and
 * path and joins them with one slash; DestinationPath goes the other way, parsing, decoding and
 * cleaning before it compares with the mount and strips it. Both expect the mount decoded.
 */
#include "backend/dav/href.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "backend/fileutils/slashpath.h"

namespace dirvane::dav {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void AppendEncoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits, then the low four: byte 0xC3 gives "%C3". The loop variable is
      // unsigned, so bytes above 0x7F cannot yield a negative index.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

errors::Error Invalid(std::string_view why) {
  return errors::Error::Wrap("destination: " + std::string(why), errors::ErrInvalidRequestParams);
}

}  // namespace

std::string Href(std::string_view mount, std::string_view path, bool collection) {
  std::string out;
  out.reserve(mount.size() + path.size() + 8);
  AppendEncoded(out, mount);
  // A mount of "/" shrinks to nothing here, so path "/a" gives "/a" and not "//a".
  if (out.ends_with('/')) out.pop_back();
  if (path.empty() || path.front() != '/') out.push_back('/');
  AppendEncoded(out, path);
  if (collection && !out.ends_with('/')) out.push_back('/');
  return out;
}

errors::Result<std::string> DestinationPath(std::string_view header, std::string_view mount) {
  auto ref = boost::urls::parse_uri_reference(header);
  if (!ref) return Invalid("not a URI reference");
  // path() decodes the escapes; a value the parser took has only well-formed ones.
  const std::string decoded = ref->path();
  // Checked after decoding, because "%00" shows its NUL only then.
  if (decoded.find('\0') != std::string::npos) return Invalid("a NUL in the path");
  if (decoded.empty() || decoded.front() != '/') return Invalid("not an absolute path");
  // Cleaned before the comparison: "/dav/../etc/passwd" starts with the mount as text but becomes
  // "/etc/passwd" and is refused.
  const std::string clean = fileutils::slashpath::CleanAbs(decoded);
  const std::string root = fileutils::slashpath::CleanAbs(mount);
  if (!fileutils::slashpath::Within(root, clean)) return Invalid("outside the mount");
  // Taking off one byte for a root mount would cost the path its leading slash.
  if (root == "/") return clean;
  const std::string rest = clean.substr(root.size());
  // With root "/dav", "/dav/a" leaves "/a", and "/dav" leaves nothing, which stands for the mount
  // itself.
  return rest.empty() ? std::string("/") : rest;
}

}  // namespace dirvane::dav
