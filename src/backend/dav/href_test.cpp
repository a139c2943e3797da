/*
 * Checks both directions of the href conversion with one table each. The Href rows cover escaping,
 * raw non-UTF-8 bytes and the slash of collections; the DestinationPath rows cover decoding,
 * cleaning and the refusal of paths outside the mount.
 */
#include "backend/dav/href.h"

#include <gtest/gtest.h>

#include <string>

namespace dirvane::dav {
namespace {

TEST(Href, Table) {
  // "/docs" and "/docs/" expect the same href, so a collection's slash is neither missing nor
  // doubled.
  const struct {
    std::string mount, path;
    bool collection;
    std::string want;
  } cases[] = {
      {"/dav", "/", true, "/dav/"},
      {"/dav", "/a b/c.txt", false, "/dav/a%20b/c.txt"},
      {"/dav", "/docs", true, "/dav/docs/"},
      {"/dav", "/docs/", true, "/dav/docs/"},
      {"/base/dav", "/x", false, "/base/dav/x"},
      {"/dav", "/caf\xC3\xA9", false, "/dav/caf%C3%A9"},
      {"/dav", "/bad\xFF", false, "/dav/bad%FF"},
      {"/dav", "/100%#?&+;", false, "/dav/100%25%23%3F%26%2B%3B"},
      {"/my dir/dav", "/x", false, "/my%20dir/dav/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Href(c.mount, c.path, c.collection), c.want) << c.path;
  }
}

TEST(DestinationPath, Table) {
  // In the refused rows `want` is a filler that is not compared. "/davx/a" shows that the mount
  // matches by whole segments, and "/dav/a/../../x" climbs out to "/x".
  const struct {
    std::string header, mount;
    bool ok;
    std::string want;
  } cases[] = {
      {"http://localhost:8080/dav/a/b.txt", "/dav", true, "/a/b.txt"},
      // A proxy that ends TLS rewrites scheme and host: only the path counts.
      {"https://files.example.org/dav/a", "/dav", true, "/a"},
      {"/dav/a%20b/c", "/dav", true, "/a b/c"},
      {"/dav/caf%C3%A9", "/dav", true, "/caf\xC3\xA9"},
      {"/dav/bad%FF", "/dav", true, "/bad\xFF"},
      {"/dav", "/dav", true, "/"},
      {"/dav/", "/dav", true, "/"},
      {"/dav/dir/", "/dav", true, "/dir"},
      {"http://h/base/dav/x", "/base/dav", true, "/x"},
      {"http://h/dav/x", "/base/dav", false, ""},
      {"/dav/../etc/passwd", "/dav", false, ""},
      {"/dav/a/../../x", "/dav", false, ""},
      {"/dav/a/./../b", "/dav", true, "/b"},
      {"/davx/a", "/dav", false, ""},
      {"/api/resources/a", "/dav", false, ""},
      {"/dav/a%00b", "/dav", false, ""},
      {"/dav/a%zz", "/dav", false, ""},
      {"relative/x", "/dav", false, ""},
      {"", "/dav", false, ""},
  };
  for (const auto& c : cases) {
    errors::Result<std::string> got = DestinationPath(c.header, c.mount);
    EXPECT_EQ(got.ok(), c.ok) << c.header;
    // EXPECT_EQ does not stop the test, so a wrong outcome is already recorded when this guard
    // keeps a failed result from being dereferenced.
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.want) << c.header;
    }
    if (!got.ok()) {
      // Every refusal must carry the same error kind, whichever check caused it.
      EXPECT_TRUE(got.error().Is(errors::Kind::kInvalidRequestParams)) << c.header;
    }
  }
}

}  // namespace
}  // namespace dirvane::dav
