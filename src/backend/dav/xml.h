// The XML of WebDAV requests and answers: request bodies parsed safely (no network, no document
// type, no entities, a size cap), the small questions handlers ask of their elements, an
// element copied out self-contained (a dead property's value kept as it was sent) and the one
// escaper of text written into answers.
#ifndef DIRVANE_BACKEND_DAV_XML_H_
#define DIRVANE_BACKEND_DAV_XML_H_

#include <libxml/tree.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::dav {

// The namespace of WebDAV's own elements.
inline constexpr std::string_view kDavNamespace = "DAV:";

// A parsed document; owns its xmlDoc.
class XmlDoc {
 public:
  XmlDoc() = default;
  explicit XmlDoc(xmlDoc* doc) : doc_(doc) {}
  XmlDoc(XmlDoc&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }
  XmlDoc& operator=(XmlDoc&& other) noexcept;
  XmlDoc(const XmlDoc&) = delete;
  XmlDoc& operator=(const XmlDoc&) = delete;
  ~XmlDoc();

  // The document element; never null for a document ParseXml gave.
  xmlNode* Root() const;

 private:
  xmlDoc* doc_ = nullptr;
};

// Parses a request body. A body over `max_bytes` fails with an error of kind kTooLarge before
// anything is parsed; one that is not well-formed, declares a document type (the door to
// entity expansion and external entities) or has no document element fails with
// ErrInvalidRequestParams. Nothing is ever fetched.
errors::Result<XmlDoc> ParseXml(std::string_view body, std::size_t max_bytes);

// Whether `node` is an element.
bool IsElement(const xmlNode* node);
// The namespace URI of an element; "" when it has none.
std::string_view Namespace(const xmlNode* node);
// The local name of an element.
std::string_view LocalName(const xmlNode* node);
// Whether `node` is the element `local` of the "DAV:" namespace.
bool IsDav(const xmlNode* node, std::string_view local);
// The element children of `node`, in order.
std::vector<const xmlNode*> Children(const xmlNode* node);
// The text content of `node` and its descendants.
std::string Text(const xmlNode* node);
// `node` serialised on its own: every namespace it or its descendants use declared on it, so
// the text is a well-formed element wherever it is written.
std::string ElementXml(const xmlNode* node);

// Appends `text` escaped for element content and attribute values: "&", "<", ">", "\"" as
// references; bytes that are not UTF-8 become U+FFFD, as the JSON answers mend them; and the
// control characters XML cannot carry at all also U+FFFD.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace dirvane::dav

#endif  // DIRVANE_BACKEND_DAV_XML_H_
