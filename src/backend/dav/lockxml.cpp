/*
 * Turns the XML body of a lock request into a scope and an owner, and writes locks and errors back
 * as XML. Parsing goes through the shared XML helpers and refuses a body unless it has one valid
 * scope and the write type. The writers append to a string; LockAnswer wraps the `activelock`
 * fragment in an element that binds the "D" prefix, which other callers of the fragment must do
 * themselves.
 */
#include "backend/dav/lockxml.h"

#include <memory>
#include <vector>

#include "backend/dav/xml.h"

namespace dirvane::dav {

namespace {

// Gives the refusals below one error kind and differing text.
errors::Error BadBody(std::string_view why) {
  return errors::Error::Wrap("invalid lockinfo: " + std::string(why),
                             errors::ErrInvalidRequestParams);
}

}  // namespace

// Children may come in any order, so two flags record what was seen and the check for missing
// parts waits until the loop is done. Other child elements are ignored.
errors::Result<LockInfo> ParseLockInfo(std::string_view body) {
  DV_ASSIGN_OR_RETURN(XmlDoc doc, ParseXml(body, kMaxLockBody));
  const xmlNode* root = doc.Root();
  if (!IsDav(root, "lockinfo")) return BadBody("the root is no DAV:lockinfo");
  LockInfo info;
  bool scope_seen = false;
  bool type_seen = false;
  for (const xmlNode* child : Children(root)) {
    if (IsDav(child, "lockscope")) {
      std::vector<const xmlNode*> scope = Children(child);
      // The flag catches a second lockscope; the size catches an empty one or one that names both
      // scopes.
      if (scope_seen || scope.size() != 1) return BadBody("lockscope needs one scope");
      if (IsDav(scope[0], "exclusive")) {
        info.exclusive = true;
      } else if (IsDav(scope[0], "shared")) {
        info.exclusive = false;
      } else {
        return BadBody("an unknown lock scope");
      }
      scope_seen = true;
    } else if (IsDav(child, "locktype")) {
      std::vector<const xmlNode*> type = Children(child);
      if (type_seen || type.size() != 1 || !IsDav(type[0], "write")) {
        return BadBody("write is the only lock type");
      }
      type_seen = true;
    } else if (IsDav(child, "owner")) {
      // If the owner is repeated, the last one is kept.
      info.owner_xml = ElementXml(child);
    }
  }
  if (!scope_seen || !type_seen) return BadBody("lockscope and locktype are required");
  return info;
}

void AppendActiveLock(std::string& out, const Lock& lock, std::string_view root_href,
                      std::int64_t now) {
  out += "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += lock.exclusive ? "<D:exclusive/>" : "<D:shared/>";
  out += "</D:lockscope><D:depth>";
  out += lock.infinite ? "infinity" : "0";
  out += "</D:depth>";
  out += lock.owner_xml;  // parsed and written by libxml2, so well-formed and self-contained
  out += "<D:timeout>Second-";
  // An expired lock shows 0 rather than a negative number: 900 - 1000 gives "Second-0".
  out += std::to_string(std::max<std::int64_t>(lock.expires - now, 0));
  out += "</D:timeout><D:locktoken><D:href>";
  AppendEscaped(out, lock.token);
  out += "</D:href></D:locktoken><D:lockroot><D:href>";
  // XML escaping comes on top of the URL escaping the caller has done.
  AppendEscaped(out, root_href);
  out += "</D:href></D:lockroot></D:activelock>";
}

void AppendSupportedLockXml(std::string& out) {
  out +=
      "<D:supportedlock>"
      "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockentry>"
      "<D:lockentry><D:lockscope><D:shared/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockentry>"
      "</D:supportedlock>";
}

std::string LockAnswer(const Lock& lock, std::string_view root_href, std::int64_t now) {
  std::string out = R"(<?xml version="1.0" encoding="utf-8"?>)"
                    "\n"
                    R"(<D:prop xmlns:D="DAV:"><D:lockdiscovery>)";
  AppendActiveLock(out, lock, root_href, now);
  out += "</D:lockdiscovery></D:prop>\n";
  return out;
}

// `name` is written as a tag without escaping, so it must be a valid element name; the hrefs are
// escaped.
std::string ErrorBody(std::string_view name, const std::vector<std::string>& hrefs) {
  std::string out = R"(<?xml version="1.0" encoding="utf-8"?>)"
                    "\n"
                    R"(<D:error xmlns:D="DAV:"><D:)";
  out += name;
  // Without hrefs the element closes itself, as in "<D:name/>".
  if (hrefs.empty()) {
    out += "/>";
  } else {
    out += ">";
    for (const std::string& href : hrefs) {
      out += "<D:href>";
      AppendEscaped(out, href);
      out += "</D:href>";
    }
    out += "</D:";
    out += name;
    out += ">";
  }
  out += "</D:error>\n";
  return out;
}

}  // namespace dirvane::dav
