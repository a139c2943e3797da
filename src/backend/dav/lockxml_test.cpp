/*
 * Checks the lock XML in both directions: request bodies that must be read or refused, and answers
 * compared as text. The parsing tests run tables of bodies and look at the result or the error
 * kind. The writing tests use a fixed `now`, so the seconds left are known and the output can be
 * matched exactly.
 */
#include "backend/dav/lockxml.h"

#include <gtest/gtest.h>

#include <string>

namespace dirvane::dav {
namespace {

// The rows vary the prefix, the default namespace and the order of the children. Where an owner is
// given, the expected text carries the namespace declarations that stood on the root, because the
// element is later written into another document.
TEST(ParseLockInfoTest, ReadsScopeAndKeepsTheOwner) {
  struct Case {
    const char* body;
    bool exclusive;
    const char* owner;
  } const cases[] = {
      {R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>)",
       true, ""},
      {R"(<lockinfo xmlns='DAV:'><lockscope><shared/></lockscope><locktype><write/></locktype><owner>litmus test suite</owner></lockinfo>)",
       false, R"(<owner xmlns="DAV:">litmus test suite</owner>)"},
      {R"(<a:lockinfo xmlns:a="DAV:" xmlns:x="urn:x"><a:locktype><a:write/></a:locktype><a:lockscope><a:exclusive/></a:lockscope><a:owner><a:href>mailto:ann@example.org</a:href><x:n>Ann &amp; co</x:n></a:owner></a:lockinfo>)",
       true,
       R"(<a:owner xmlns:a="DAV:" xmlns:x="urn:x"><a:href>mailto:ann@example.org</a:href><x:n>Ann &amp; co</x:n></a:owner>)"},
  };
  for (const Case& c : cases) {
    errors::Result<LockInfo> info = ParseLockInfo(c.body);
    // ASSERT is needed here, since the lines below read the parsed value.
    ASSERT_TRUE(info.ok()) << c.body << ": " << info.error().message();
    EXPECT_EQ(info->exclusive, c.exclusive) << c.body;
    EXPECT_EQ(info->owner_xml, c.owner) << c.body;
  }
}

// Covers text that is not XML, wrong or missing namespaces and elements, doubled or unknown
// scopes, another lock type and a document type declaration.
TEST(ParseLockInfoTest, RefusesOtherBodies) {
  // The filler alone is as long as the cap, so the tags around it push the body over.
  const std::string kLarge = "<D:lockinfo xmlns:D=\"DAV:\"><D:owner>" +
                             std::string(kMaxLockBody, 'a') + "</D:owner></D:lockinfo>";
  const std::string cases[] = {
      "",
      "not xml",
      R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>)",
      R"(<lockinfo><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>)",
      R"(<D:propfind xmlns:D="DAV:"/>)",
      R"(<D:lockinfo xmlns:D="DAV:"><D:locktype><D:write/></D:locktype></D:lockinfo>)",
      R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope></D:lockinfo>)",
      R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>)",
      R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:other/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>)",
      R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:read/></D:locktype></D:lockinfo>)",
      R"(<!DOCTYPE l [<!ENTITY e "x">]><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>&e;</D:owner></D:lockinfo>)",
  };
  for (const std::string& body : cases) {
    errors::Result<LockInfo> info = ParseLockInfo(body);
    // Output is cut to 200 characters to keep failure messages short.
    EXPECT_FALSE(info.ok()) << body.substr(0, 200);
    if (!info.ok()) {
      EXPECT_TRUE(info.error().Is(errors::Kind::kInvalidRequestParams)) << body.substr(0, 200);
    }
  }
  // Too large is the size cap's own answer (413), not a malformed body's.
  errors::Result<LockInfo> large = ParseLockInfo(kLarge);
  // The error is read next, so the parse must have failed.
  ASSERT_FALSE(large.ok());
  EXPECT_TRUE(large.error().Is(errors::Kind::kTooLarge));
}

// Compares a whole answer first, then changes the lock and looks for single elements.
TEST(LockAnswerTest, DescribesTheLock) {
  Lock lock{.token = "opaquelocktoken:abc",
            .root = "/srv/a & b",
            .user = 1,
            .exclusive = false,
            .infinite = true,
            .owner_xml = R"(<owner xmlns="DAV:">me</owner>)",
            .expires = 1500};
  // The "&amp;" in the href comes out as "&amp;amp;", which shows that the writer escapes what it
  // is given. The timeout is 1500 - 1000 = 500, and the host path in `root` does not appear.
  EXPECT_EQ(LockAnswer(lock, "/dav/a%20&amp;", 1000),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>"
            "<D:locktype><D:write/></D:locktype><D:lockscope><D:shared/></D:lockscope>"
            "<D:depth>infinity</D:depth><owner xmlns=\"DAV:\">me</owner>"
            "<D:timeout>Second-500</D:timeout>"
            "<D:locktoken><D:href>opaquelocktoken:abc</D:href></D:locktoken>"
            "<D:lockroot><D:href>/dav/a%20&amp;amp;</D:href></D:lockroot>"
            "</D:activelock></D:lockdiscovery></D:prop>\n");
  // Now 100 seconds past expiry at the `now` of 1000 used below.
  lock.expires = 900;
  lock.exclusive = true;
  lock.infinite = false;
  lock.owner_xml.clear();
  std::string out;
  // Called directly, so `out` holds the bare fragment without the enclosing elements.
  AppendActiveLock(out, lock, "/x", 1000);
  EXPECT_NE(out.find("<D:exclusive/>"), std::string::npos);
  EXPECT_NE(out.find("<D:depth>0</D:depth>"), std::string::npos);
  EXPECT_NE(out.find("<D:timeout>Second-0</D:timeout>"), std::string::npos);
  // With an empty owner no element is written at all, not even an empty one.
  EXPECT_EQ(out.find("owner"), std::string::npos);
}

// Shows both forms: a self-closing element without hrefs, and one that holds them in the order
// given.
TEST(ErrorBodyTest, NamesThePreconditionAndItsHrefs) {
  EXPECT_EQ(ErrorBody("lock-token-matches-request-uri"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\">"
            "<D:lock-token-matches-request-uri/></D:error>\n");
  // The "<b>" in the second href must be escaped, or it would read as a tag.
  EXPECT_EQ(ErrorBody("lock-token-submitted", {"/dav/a", "/dav/<b>"}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\">"
            "<D:lock-token-submitted><D:href>/dav/a</D:href><D:href>/dav/&lt;b&gt;</D:href>"
            "</D:lock-token-submitted></D:error>\n");
}

}  // namespace
}  // namespace dirvane::dav
