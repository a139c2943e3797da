/*
 * Exercises the XML helpers on small literal bodies. It covers which bodies are refused and with
 * which error kind, how elements answer for their names and children, and how text is escaped.
 * ElementXml is tested by a round trip: its output goes through ParseXml again, so the check rests
 * on meaning and not on exact spelling.
 */
#include "backend/dav/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace dirvane::dav {
namespace {

struct ParseCase {
  std::string name;
  std::string body;
  errors::Kind want;  // kNone: parses
};

TEST(ParseXml, RefusesWhatIsNotAPlainDocument) {
  // Fully expanded, c would be 8 times 10 times 10, or 800 characters. The body itself is under
  // the 1024-byte cap used below, so it is the document type that gets it refused, not its size.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><x>&c;</x></D:prop></D:propfind>";
  const ParseCase cases[] = {
      {"allprop", "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>", errors::Kind::kNone},
      {"declaration", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", errors::Kind::kNone},
      {"unclosed", "<D:propfind xmlns:D=\"DAV:\">", errors::Kind::kInvalidRequestParams},
      {"empty", "", errors::Kind::kInvalidRequestParams},
      {"text only", "hello", errors::Kind::kInvalidRequestParams},
      {"billion laughs", laughs, errors::Kind::kInvalidRequestParams},
      {"external file", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
       errors::Kind::kInvalidRequestParams},
      {"external subset", "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/x.dtd\"><a/>",
       errors::Kind::kInvalidRequestParams},
      {"undeclared entity", "<a>&x;</a>", errors::Kind::kInvalidRequestParams},
      {"empty prefix binding", "<a xmlns:bar=\"\"><bar:x/></a>",
       errors::Kind::kInvalidRequestParams},
      {"two roots", "<a/><b/>", errors::Kind::kInvalidRequestParams},
      {"over the cap", "<a>" + std::string(2000, 'x') + "</a>", errors::Kind::kTooLarge},
  };
  for (const ParseCase& c : cases) {
    errors::Result<XmlDoc> doc = ParseXml(c.body, 1024);
    if (c.want == errors::Kind::kNone) {
      EXPECT_TRUE(doc.ok()) << c.name << ": " << doc.error().message();
    } else {
      // An assertion, since the next line reads the error, which needs a failed result.
      ASSERT_FALSE(doc.ok()) << c.name;
      EXPECT_TRUE(doc.error().Is(c.want)) << c.name << ": " << doc.error().message();
    }
  }
}

TEST(ParseXml, NamesAndChildren) {
  auto doc = ParseXml(
      "<D:propfind xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:prop><D:getetag/><z:colour/>"
      "<plain/></D:prop></D:propfind>",
      1 << 20);
  ASSERT_TRUE(doc.ok());
  const xmlNode* root = doc->Root();
  EXPECT_TRUE(IsDav(root, "propfind"));
  auto kids = Children(root);
  ASSERT_EQ(kids.size(), 1u);
  auto props = Children(kids[0]);
  ASSERT_EQ(props.size(), 3u);
  EXPECT_TRUE(IsDav(props[0], "getetag"));
  // The local name matches, but the element is in urn:z, so the namespace alone decides.
  EXPECT_FALSE(IsDav(props[1], "colour"));
  EXPECT_EQ(Namespace(props[1]), "urn:z");
  EXPECT_EQ(LocalName(props[1]), "colour");
  EXPECT_EQ(Namespace(props[2]), "");
}

TEST(ElementXml, DeclaresTheNamespacesItUses) {
  // The prefixes z and v are declared on the root only, so a plain cut of the inner element's text
  // would leave both undeclared.
  auto doc = ParseXml(
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:z=\"urn:z\" xmlns:v=\"urn:v\"><D:set><D:prop>"
      "<z:colour>deep <v:x>blue</v:x> &amp; green</z:colour></D:prop></D:set>"
      "</D:propertyupdate>",
      1 << 20);
  ASSERT_TRUE(doc.ok());
  // Steps from the root to D:set, D:prop and then z:colour. The temporary vectors hold only
  // pointers; the nodes live as long as doc.
  const xmlNode* prop = Children(Children(Children(doc->Root())[0])[0])[0];
  const std::string xml = ElementXml(prop);
  // Parsed again on its own, it still names the same namespaces and text.
  auto again = ParseXml(xml, 1 << 20);
  ASSERT_TRUE(again.ok()) << xml;
  EXPECT_EQ(Namespace(again->Root()), "urn:z");
  // The ampersand is decoded by the first parse, escaped again on output and decoded by the
  // second.
  EXPECT_EQ(Text(again->Root()), "deep blue & green");
  EXPECT_EQ(Namespace(Children(again->Root())[0]), "urn:v");
}

TEST(AppendEscaped, Table) {
  // The NUL case gives its length, 5, because a plain literal would end at the NUL and never test
  // it. Tab and newline pass as they are, while the bell becomes U+FFFD.
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a&b<c>d\"e'", "a&amp;b&lt;c&gt;d&quot;e'"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"tab\tnl\n", "tab\tnl\n"},
      {"bell\x07", "bell\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace dirvane::dav
