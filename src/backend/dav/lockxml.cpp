#include "backend/dav/lockxml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <vector>

#include "backend/strings/strings.h"

namespace dirvane::dav {

namespace {

errors::Error BadBody(std::string_view why) {
  return errors::Error::Wrap("invalid lockinfo: " + std::string(why),
                             errors::ErrInvalidRequestParams);
}

// merged later: the package's one safe parse of request bodies takes this place.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// No network, no DTD loaded, no entity substituted; a document type declaration at all is
// refused, so no entity of one is ever expanded.
errors::Result<DocPtr> ParseBody(std::string_view body) {
  if (body.size() > kMaxLockBody) return BadBody("too large");
  DocPtr doc(xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (doc == nullptr) return BadBody("not well-formed");
  if (doc->intSubset != nullptr || xmlDocGetRootElement(doc.get()) == nullptr) {
    return BadBody("a document type or no element");
  }
  return doc;
}

bool IsDavElement(const xmlNode* node, std::string_view local) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         node->ns->href != nullptr &&
         std::string_view(reinterpret_cast<const char*>(node->ns->href)) == "DAV:" &&
         std::string_view(reinterpret_cast<const char*>(node->name)) == local;
}

std::vector<const xmlNode*> Elements(const xmlNode* parent) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  }
  return out;
}

// The element as its own document would write it: namespaces it uses that an ancestor
// declared are declared on it, so it reads the same inside another document.
std::string SelfContained(const xmlNode* node) {
  DocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  xmlNode* copy = xmlDocCopyNode(const_cast<xmlNode*>(node), doc.get(), 1);
  if (copy == nullptr) return {};
  xmlDocSetRootElement(doc.get(), copy);
  std::unique_ptr<xmlBuffer, void (*)(xmlBuffer*)> buf(xmlBufferCreate(), xmlBufferFree);
  if (buf == nullptr || xmlNodeDump(buf.get(), doc.get(), copy, 0, 0) < 0) return {};
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
                     static_cast<std::size_t>(xmlBufferLength(buf.get())));
}

}  // namespace

errors::Result<LockInfo> ParseLockInfo(std::string_view body) {
  DV_ASSIGN_OR_RETURN(DocPtr doc, ParseBody(body));
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!IsDavElement(root, "lockinfo")) return BadBody("the root is no DAV:lockinfo");
  LockInfo info;
  bool scope_seen = false;
  bool type_seen = false;
  for (const xmlNode* child : Elements(root)) {
    if (IsDavElement(child, "lockscope")) {
      std::vector<const xmlNode*> scope = Elements(child);
      if (scope_seen || scope.size() != 1) return BadBody("lockscope needs one scope");
      if (IsDavElement(scope[0], "exclusive")) {
        info.exclusive = true;
      } else if (IsDavElement(scope[0], "shared")) {
        info.exclusive = false;
      } else {
        return BadBody("an unknown lock scope");
      }
      scope_seen = true;
    } else if (IsDavElement(child, "locktype")) {
      std::vector<const xmlNode*> type = Elements(child);
      if (type_seen || type.size() != 1 || !IsDavElement(type[0], "write")) {
        return BadBody("write is the only lock type");
      }
      type_seen = true;
    } else if (IsDavElement(child, "owner")) {
      info.owner_xml = SelfContained(child);
    }
  }
  if (!scope_seen || !type_seen) return BadBody("lockscope and locktype are required");
  return info;
}

void AppendXmlEscaped(std::string& out, std::string_view text) {
  // merged later: the package's one escaper takes this place.
  const std::string scrubbed = strings::ScrubUtf8(text);
  for (char c : scrubbed) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control characters other than tab and line ends have no place in XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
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
  out += std::to_string(std::max<std::int64_t>(lock.expires - now, 0));
  out += "</D:timeout><D:locktoken><D:href>";
  AppendXmlEscaped(out, lock.token);
  out += "</D:href></D:locktoken><D:lockroot><D:href>";
  AppendXmlEscaped(out, root_href);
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

std::string ErrorBody(std::string_view name, const std::vector<std::string>& hrefs) {
  std::string out = R"(<?xml version="1.0" encoding="utf-8"?>)"
                    "\n"
                    R"(<D:error xmlns:D="DAV:"><D:)";
  out += name;
  if (hrefs.empty()) {
    out += "/>";
  } else {
    out += ">";
    for (const std::string& href : hrefs) {
      out += "<D:href>";
      AppendXmlEscaped(out, href);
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
