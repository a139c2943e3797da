/*
 * Exercises request parsing and the header container in memory, with no server or socket. The
 * request tests build a Request through Make, which splits and decodes the target, then read the
 * parts back or change headers, variables and path on the result. The header tests fill a
 * HeaderMap directly and check lookup, field order and reuse after Clear. Parsing tests are mostly
 * tables of input and expected output, so a new case is usually one more row.
 */
#include "backend/http/request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "backend/http/header.h"

namespace dirvane::http {
namespace {

TEST(HttpRequestTest, TargetIsSplitAndDecodedOnce) {
  struct Case {
    std::string target;
    std::string path;
    std::string raw_path;
    std::string raw_query;
  };
  // Decoding runs once: "%2520" becomes "%20", not a space. In a path "+" stays a plus, only the
  // first "?" starts the query, and a fragment stays part of it. An absolute target loses its
  // scheme and host from both path forms.
  const std::vector<Case> cases = {
      {"/", "/", "/", ""},
      {"/a%2520b?x=1", "/a%20b", "/a%2520b", "x=1"},
      {"/a+b%2Fc", "/a+b/c", "/a+b%2Fc", ""},
      {"/f[1]|^.txt?", "/f[1]|^.txt", "/f[1]|^.txt", ""},
      {"/q?a=1?b=2#frag", "/q", "/q", "a=1?b=2#frag"},
      {"http://host:8080/abs%20path?k=v", "/abs path", "/abs%20path", "k=v"},
      {"*", "*", "*", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = Request::Make("GET", tc.target);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Path(), tc.path);
    EXPECT_EQ(r->RawPath(), tc.raw_path);
    EXPECT_EQ(r->RawQuery(), tc.raw_query);
    EXPECT_EQ(r->Target(), tc.target);
  }
  // A non-hex escape, escapes cut short at the end, and a target that is neither a path, an
  // absolute URI nor "*".
  for (const char* bad : {"/%zz", "/a%2", "/%", "not a uri"}) {
    EXPECT_FALSE(Request::Make("GET", bad).ok()) << bad;
  }
}

TEST(HttpRequestTest, QueryGivesFirstDecodableValue) {
  // A pair that cannot be used is skipped, not returned as empty: "bad=%zz" yields to "bad=ok",
  // and "semi=1;2" to "semi=3", since ";" is no separator here.
  auto r = Request::Make("GET", "/?a=1&a=2&b=x+y%2Bz&bad=%zz&bad=ok&semi=1;2&semi=3&empty=&flag");
  ASSERT_TRUE(r.ok());
  struct Case {
    std::string key;
    std::string value;
    bool present;
  };
  // Query gives "" for "empty", "flag" and "missing" alike; only HasQuery tells them apart.
  const std::vector<Case> cases = {
      {"a", "1", true},    {"b", "x y+z", true}, {"bad", "ok", true},    {"semi", "3", true},
      {"empty", "", true}, {"flag", "", true},   {"missing", "", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(r->Query(tc.key), tc.value) << tc.key;
    EXPECT_EQ(r->HasQuery(tc.key), tc.present) << tc.key;
  }
}

TEST(HttpRequestTest, CookiesByName) {
  auto r = Request::Make("GET", "/");
  ASSERT_TRUE(r.ok());
  // The lookup runs across both Cookie fields in order, so the quoted auth wins over "second". A
  // backslash is not allowed in a value, which makes "bad" count as absent.
  r->Headers().Add("Cookie", "a=1; auth=\"quoted\"; bad=x\\y");
  r->Headers().Add("cookie", "auth=second; late=2");
  EXPECT_EQ(r->Cookie("a"), "1");
  EXPECT_EQ(r->Cookie("auth"), "quoted");
  EXPECT_EQ(r->Cookie("late"), "2");
  EXPECT_EQ(r->Cookie("bad"), std::nullopt);
  EXPECT_EQ(r->Cookie("none"), std::nullopt);
}

TEST(HttpRequestTest, VariablesAndPathReplacement) {
  auto r = Request::Make("GET", "/api/share/abc");
  ASSERT_TRUE(r.ok());
  r->SetVar("id", "7");
  r->SetVar("id", "8");
  EXPECT_EQ(r->Var("id"), "8");
  EXPECT_EQ(r->Var("size"), "");
  r->SetPath("/abc", "/abc");
  EXPECT_EQ(r->Path(), "/abc");
  char buf[8];
  auto n = r->ReadBody(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u) << "a request without a connection has an empty body";
}

TEST(HttpHeaderMapTest, CaseInsensitiveCanonicalFields) {
  HeaderMap h;
  h.Add("x-xss-protection", "1; mode=block");
  h.Add("set-cookie", "a=1");
  h.Add("SET-COOKIE", "b=2");
  h.Add("content-type", "text/plain");
  EXPECT_EQ(h.Get("X-XSS-Protection"), "1; mode=block");
  auto it = h.begin();
  EXPECT_EQ(it->first, "X-Xss-Protection");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  h.Set("Set-Cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string_view>{"c=3"}));
  // Both Set-Cookie values collapse into one at index 1, still ahead of Content-Type.
  EXPECT_EQ(h.begin()[1].first, "Set-Cookie") << "Set keeps the field in place";
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(HeaderMap::CanonicalKey("x-real-ip"), "X-Real-Ip");
  // A space cannot occur in a field name, so the key comes back unchanged.
  EXPECT_EQ(HeaderMap::CanonicalKey("bad key"), "bad key");
}

TEST(HttpHeaderListTest, SplitListTrimsAndDropsEmptyMembers) {
  const struct {
    std::string_view value;
    std::vector<std::string_view> members;
  } cases[] = {
      {"", {}},
      {"close", {"close"}},
      {"keep-alive, Upgrade", {"keep-alive", "Upgrade"}},
      {" \ta ,\tb\t", {"a", "b"}},
      {",,a,, ,b,", {"a", "b"}},
      {"a b, c", {"a b", "c"}},
      {" , ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.value), c.members) << c.value;
}

// Round 0 leaves two fields behind, and later rounds add one, so anything surviving Clear would
// show in the size or the lookups.
TEST(HttpHeaderMapTest, ClearedMapHoldsOnlyWhatComesAfter) {
  HeaderMap h;
  for (int round = 0; round < 3; ++round) {
    h.Clear();
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.begin(), h.end());
    EXPECT_FALSE(h.Has("A-Long-Header-Name-Beyond-Short-Strings"));
    h.Add("a-long-header-name-beyond-short-strings", "round " + std::to_string(round));
    if (round == 0) {
      h.Add("x-extra", "1");
      h.Add("x-extra", "2");
      h.Add("x-last", "z");
      h.Del("x-extra");
      EXPECT_EQ(h.size(), 2u);
      EXPECT_EQ(h.begin()[1].first, "X-Last") << "Del keeps the order of the rest";
      h.Set("x-last", "y");
      // Gives the field two values again, so the next Set has to replace the first and drop the
      // second.
      h.Add("x-last", "w");
      h.Set("X-LAST", "v");
      EXPECT_EQ(h.Values("x-last"), (std::vector<std::string_view>{"v"}));
    }
    EXPECT_EQ(h.Get("A-Long-Header-Name-Beyond-Short-Strings"), "round " + std::to_string(round));
    EXPECT_EQ(h.size(), round == 0 ? 2u : 1u);
    EXPECT_EQ(h.Values("x-extra").size(), 0u);
  }
}

}  // namespace
}  // namespace dirvane::http
