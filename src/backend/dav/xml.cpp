/*
 * Turns request bodies into libxml2 trees, answers questions about their elements, and writes
 * elements and text back out. A parse checks the size first, hooks the document-type callbacks so
 * that a body with such a declaration is stopped midway, and hands the finished tree to an owning
 * XmlDoc. The name queries return views into that tree, so neither they nor the nodes may be used
 * after the XmlDoc is gone. Text and ElementXml return strings of their own.
 */
#include "backend/dav/xml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlsave.h>

#include <climits>
#include <memory>
#include <mutex>

#include "backend/strings/strings.h"

namespace dirvane::dav {
namespace {

std::string_view View(const xmlChar* s) {
  // libxml2 gives null for an absent string, and a string_view must not be built from a null
  // pointer.
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// libxml2 sets up its global tables once; doing it before threads parse concurrently is what
// its documentation asks.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Set by the document-type callbacks: the parser is stopped there, before any declaration in
// the subset (entities among them) takes effect.
struct ParseGuard {
  bool refused = false;
};

void RefuseSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  // The flag lets ParseXml tell this stop from an ordinary syntax error; _private must point at
  // the guard before parsing starts.
  static_cast<ParseGuard*>(ctxt->_private)->refused = true;
  xmlStopParser(ctxt);
}

void RefuseEntity(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  RefuseSubset(ctx, nullptr, nullptr, nullptr);
}

// xmlFreeParserCtxt leaves the tree alone, so one left behind by a failed parse is freed here
// first.
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const {
    if (c->myDoc != nullptr) xmlFreeDoc(c->myDoc);
    c->myDoc = nullptr;
    xmlFreeParserCtxt(c);
  }
};

}  // namespace

XmlDoc& XmlDoc::operator=(XmlDoc&& other) noexcept {
  // Without this test a self-move would free the tree and end up holding null.
  if (this != &other) {
    if (doc_ != nullptr) xmlFreeDoc(doc_);
    doc_ = other.doc_;
    other.doc_ = nullptr;
  }
  return *this;
}

XmlDoc::~XmlDoc() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
}

xmlNode* XmlDoc::Root() const { return doc_ == nullptr ? nullptr : xmlDocGetRootElement(doc_); }

errors::Result<XmlDoc> ParseXml(std::string_view body, std::size_t max_bytes) {
  // The parser takes its length as an int, hence the second bound. A body of exactly max_bytes
  // still passes.
  if (body.size() > max_bytes || body.size() > static_cast<std::size_t>(INT_MAX)) {
    return errors::Error::Wrap("request body over " + std::to_string(max_bytes) + " bytes",
                               errors::Error::Of(errors::Kind::kTooLarge));
  }
  if (body.empty()) return errors::Error::Wrap("xml: empty body", errors::ErrInvalidRequestParams);
  InitOnce();
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(
      xmlCreateMemoryParserCtxt(body.data(), static_cast<int>(body.size())));
  if (ctxt == nullptr) return errors::Error::Message("xml: no parser context");
  ParseGuard guard;
  ctxt->_private = &guard;
  ctxt->sax->internalSubset = RefuseSubset;
  ctxt->sax->externalSubset = RefuseSubset;
  ctxt->sax->entityDecl = RefuseEntity;
  // No network, no substitution of entities, no loading of a document type, and quiet: the
  // failure is answered, not printed.
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ctxt->replaceEntities = 0;
  ctxt->loadsubset = 0;
  ctxt->validate = 0;
  const int rc = xmlParseDocument(ctxt.get());
  // Asked before the general check, because a stopped parse also counts as failed and would get
  // the vaguer message.
  if (guard.refused) {
    return errors::Error::Wrap("xml: a document type is not accepted",
                               errors::ErrInvalidRequestParams);
  }
  // Namespace errors are counted apart from syntax errors: an undeclared prefix clears
  // nsWellFormed while wellFormed can stay set.
  if (rc != 0 || ctxt->wellFormed == 0 || ctxt->nsWellFormed == 0 || ctxt->myDoc == nullptr) {
    return errors::Error::Wrap("xml: not well-formed", errors::ErrInvalidRequestParams);
  }
  XmlDoc doc(ctxt->myDoc);
  // The tree now belongs to doc; left in the context, it would be freed a second time by CtxtFree.
  ctxt->myDoc = nullptr;
  if (doc.Root() == nullptr) {
    return errors::Error::Wrap("xml: no document element", errors::ErrInvalidRequestParams);
  }
  return doc;
}

bool IsElement(const xmlNode* node) { return node != nullptr && node->type == XML_ELEMENT_NODE; }

std::string_view Namespace(const xmlNode* node) {
  if (!IsElement(node) || node->ns == nullptr) return {};
  return View(node->ns->href);
}

std::string_view LocalName(const xmlNode* node) {
  return IsElement(node) ? View(node->name) : std::string_view();
}

bool IsDav(const xmlNode* node, std::string_view local) {
  return IsElement(node) && Namespace(node) == kDavNamespace && LocalName(node) == local;
}

std::vector<const xmlNode*> Children(const xmlNode* node) {
  std::vector<const xmlNode*> out;
  if (node == nullptr) return out;
  // Direct children only; whitespace text and comments between elements are passed over, so
  // indexes count elements.
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (IsElement(c)) out.push_back(c);
  }
  return out;
}

std::string Text(const xmlNode* node) {
  if (node == nullptr) return {};
  // The content is allocated for the caller, so it is copied and then released with xmlFree; null
  // gives an empty string.
  xmlChar* content = xmlNodeGetContent(node);
  std::string out(View(content));
  xmlFree(content);
  return out;
}

std::string ElementXml(const xmlNode* node) {
  if (!IsElement(node)) return {};
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> tmp(xmlNewDoc(BAD_CAST "1.0"), xmlFreeDoc);
  // A deep copy declares on the copied element the namespaces its ancestors declared.
  xmlNode* copy = xmlDocCopyNode(const_cast<xmlNode*>(node), tmp.get(), 1);
  if (copy == nullptr) return {};
  // From here tmp owns the copy, so the returns below release both.
  xmlDocSetRootElement(tmp.get(), copy);
  xmlReconciliateNs(tmp.get(), copy);
  std::unique_ptr<xmlBuffer, void (*)(xmlBuffer*)> buf(xmlBufferCreate(), xmlBufferFree);
  // Format 0 adds no indentation, which would otherwise become part of the stored value.
  if (xmlNodeDump(buf.get(), tmp.get(), copy, 0, 0) < 0) return {};
  return std::string(View(xmlBufferContent(buf.get())));
}

void AppendEscaped(std::string& out, std::string_view text) {
  // Declared outside the branch because text may view it for the rest of the function.
  std::string mended;
  if (!strings::IsValidUtf8(text)) {
    mended = strings::ScrubUtf8(text);
    text = mended;
  }
  for (char c : text) {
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
        // The cast matters where char is signed: the byte 0xC3 would be -61, count as below 0x20
        // and be replaced, breaking valid UTF-8.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += "\xEF\xBF\xBD";
        } else {
          out.push_back(c);
        }
    }
  }
}

}  // namespace dirvane::dav
