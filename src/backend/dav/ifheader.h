// The WebDAV `If` request header (RFC 4918 10.4): its parse into lists of conditions, and its
// evaluation against the resources' entity tags and lock tokens. The write check built on it
// (which locks a request may pass) is in web/dav_locks.
#ifndef DIRVANE_BACKEND_DAV_IFHEADER_H_
#define DIRVANE_BACKEND_DAV_IFHEADER_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::dav {

struct IfCondition {
  bool negated = false;  // "Not"
  bool etag = false;     // an entity tag "[...]" rather than a state token "<...>"
  // The state token's URI without its angle brackets, or the entity tag as sent (with its
  // quotes and any "W/").
  std::string value;
};

// One parenthesised list: its conditions all hold (AND).
struct IfList {
  // Empty for an untagged list, which is about the request's own resource; otherwise the
  // tagged resource's path: percent-decoded, scheme and host dropped, the base stripped and
  // cleaned to the form "/docs/a.txt".
  std::string resource;
  bool tagged = false;
  std::vector<IfCondition> conditions;
};

// Any one list holding makes the header hold (OR).
struct IfHeader {
  std::vector<IfList> lists;
  // The state tokens the header names outside a "Not", in order, without duplicates.
  std::vector<std::string> Tokens() const;
};

// Parses the header. Tagged URLs lose a leading `base` (the mount point of the WebDAV tree,
// e.g. "/dav"; empty for none) so they compare with the request's own paths. A header that
// does not follow the grammar (no list, an empty list, tagged and untagged lists mixed, a tag
// without a list, an unclosed bracket, a stray word) fails with ErrInvalidRequestParams.
errors::Result<IfHeader> ParseIf(std::string_view header, std::string_view base = {});

// What the evaluation needs to know of one resource.
struct ResourceState {
  bool exists = false;
  std::string etag;                 // its current strong entity tag, with quotes
  std::vector<std::string> tokens;  // the tokens of the locks that cover it
};
using Resolver = std::function<ResourceState(std::string_view path)>;

// Whether the header holds for a request on `request_path`: some list whose conditions are all
// true of its resource. State tokens match a lock covering the resource; a token that names no
// lock (such as "DAV:no-lock") matches nothing. Entity tags compare weakly, "W/" aside, and
// never match a resource that does not exist. When `submitted` is given, it receives the state
// tokens (outside a "Not") of every list that held: the tokens the request may use.
bool Evaluate(const IfHeader& header, std::string_view request_path, const Resolver& resolve,
              std::vector<std::string>* submitted = nullptr);

}  // namespace dirvane::dav

#endif  // DIRVANE_BACKEND_DAV_IFHEADER_H_
