/*
 * Tests the If header in two stages, parsing and evaluation. Show turns a parsed header back into
 * short text so that the grammar tables can compare strings, and Resolve plays a small fixed world
 * of resources for the evaluation table. Rows that must fail to parse also have to carry the
 * invalid-parameters error kind.
 */
#include "backend/dav/ifheader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace dirvane::dav {
namespace {

// The parse written back in a compact form: "tag:(cond cond) ..." with "!" for Not, "<>" and
// "[]" keeping the kind.
std::string Show(const IfHeader& h) {
  std::string out;
  for (const IfList& list : h.lists) {
    if (!out.empty()) out += " ";
    // An untagged list prints without a prefix, which tells it apart from one tagged with "/",
    // printed as "/:(...)".
    if (list.tagged) out += list.resource + ":";
    out += "(";
    for (std::size_t i = 0; i < list.conditions.size(); ++i) {
      const IfCondition& c = list.conditions[i];
      if (i > 0) out += " ";
      if (c.negated) out += "!";
      // The brackets are rebuilt from the etag flag, so a token mistaken for an entity tag shows
      // up in the comparison.
      out += c.etag ? "[" + c.value + "]" : "<" + c.value + ">";
    }
    out += ")";
  }
  return out;
}

TEST(ParseIfTest, ReadsTheGrammar) {
  // The rows vary white space, the spelling of "Not" and the base. "/dav/" as base must strip as
  // "/dav" does, and a tag followed by two lists must appear on both.
  struct Case {
    const char* header;
    const char* base;
    const char* parsed;
  } const cases[] = {
      {"(<opaquelocktoken:a>)", "", "(<opaquelocktoken:a>)"},
      {" ( <opaquelocktoken:a> [\"e1\"] ) ", "", "(<opaquelocktoken:a> [\"e1\"])"},
      {"(<urn:x>) (Not <DAV:no-lock>)", "", "(<urn:x>) (!<DAV:no-lock>)"},
      {"(Not<DAV:no-lock>[W/\"w\"])", "", "(!<DAV:no-lock> [W/\"w\"])"},
      {"(not <DAV:no-lock>)", "", "(!<DAV:no-lock>)"},
      {"<http://h:8080/dav/a%20b.txt> (<t:1>)", "/dav", "/a b.txt:(<t:1>)"},
      {"<https://h/dav/dir/> (<t:1>) ([\"e\"])", "/dav", "/dir:(<t:1>) /dir:([\"e\"])"},
      {"</dav/x> (<t:1>) </dav/y> (Not <t:2>)", "/dav/", "/x:(<t:1>) /y:(!<t:2>)"},
      {"</dav> (<t:1>)", "/dav", "/:(<t:1>)"},
      // A path outside the mount point stays as it is.
      {"</other/x> (<t:1>)", "/dav", "/other/x:(<t:1>)"},
      {"</davx/y> (<t:1>)", "/dav", "/davx/y:(<t:1>)"},
      {"</a/../b/./c> (<t:1>)", "", "/b/c:(<t:1>)"},
  };
  for (const Case& c : cases) {
    errors::Result<IfHeader> h = ParseIf(c.header, c.base);
    // ASSERT leaves the test at once, because the next line dereferences the result.
    ASSERT_TRUE(h.ok()) << c.header << ": " << h.error().message();
    EXPECT_EQ(Show(*h), c.parsed) << c.header;
  }
}

TEST(ParseIfTest, RefusesWhatIsNotTheGrammar) {
  // Each row breaks one part of the grammar: missing lists, empty or unclosed brackets, unquoted
  // entity tags, tags without lists, mixed forms, or stray words. "(Not <t:1> Not)" ends on a
  // "Not" that has nothing to negate.
  const char* const cases[] = {
      "",
      "   ",
      "()",
      "(<t:1>",
      "(<t:1)",
      "(<>)",
      "([])",
      "([e1])",
      "([\"e1\")",
      "<http://h/a>",
      "<http://h/a> (<t:1>) <http://h/b>",
      "(<t:1>) <http://h/a> (<t:2>)",
      "<http://h/a> (<t:1>) (<t:2>) x",
      "<t:1>",
      "(Not)",
      "(Not <t:1> Not)",
      "(<t:1> garbage)",
      "opaquelocktoken:abc",
      "<http://h/[x> (<t:1>)",
  };
  for (const char* header : cases) {
    errors::Result<IfHeader> h = ParseIf(header);
    EXPECT_FALSE(h.ok()) << header;
    // EXPECT_FALSE lets the loop go on after a header that parsed by mistake, and such a result
    // has no error to inspect.
    if (!h.ok()) {
      EXPECT_TRUE(h.error().Is(errors::Kind::kInvalidRequestParams)) << header;
    }
  }
}

TEST(ParseIfTest, TokensAreTheOnesNamedOutsideNot) {
  errors::Result<IfHeader> h = ParseIf("(<t:1> [\"e\"]) (Not <t:2>) </x> (<t:1>) </y> (<t:3>)");
  // The header opens with untagged lists and then names "</x>", which the grammar forbids.
  ASSERT_FALSE(h.ok());  // mixed
  // With "</w>" in front the same lists are all tagged and parse.
  h = ParseIf("</w> (<t:1> [\"e\"]) (Not <t:2>) </x> (<t:1>) </y> (<t:3>)");
  ASSERT_TRUE(h.ok());
  // "t:1" occurs twice but is listed once, "t:2" is dropped for its "Not", and the entity tag is
  // no token.
  EXPECT_EQ(h->Tokens(), (std::vector<std::string>{"t:1", "t:3"}));
}

// Two resources: /locked.txt (etag "e1", lock token t:L) and /free.txt (etag "e2", no lock);
// /gone.txt does not exist.
ResourceState Resolve(std::string_view path) {
  // std::less<> lets find take the string_view directly; with the default comparator the lookup
  // would need a std::string key.
  static const std::map<std::string, ResourceState, std::less<>> kWorld = {
      {"/locked.txt", {true, "\"e1\"", {"t:L"}}},
      {"/free.txt", {true, "\"e2\"", {}}},
  };
  auto it = kWorld.find(path);
  // An unknown path yields the default state: not existing, no entity tag, no tokens.
  return it == kWorld.end() ? ResourceState{} : it->second;
}

TEST(EvaluateIfTest, HoldsWhenSomeListHoldsForItsResource) {
  // `submitted` lists the tokens expected from the lists that held. In "(<t:x>) (<t:L>)" on
  // "/locked.txt" the first list fails, so only "t:L" is handed over, and a row whose header does
  // not hold expects none.
  struct Case {
    const char* header;
    const char* request_path;
    bool holds;
    std::vector<std::string> submitted;
  } const cases[] = {
      {"(<t:L>)", "/locked.txt", true, {"t:L"}},
      {"(<t:L>)", "/free.txt", false, {}},
      {"(<t:other>)", "/locked.txt", false, {}},
      {"(<DAV:no-lock>)", "/locked.txt", false, {}},
      {"(Not <DAV:no-lock>)", "/free.txt", true, {}},
      {"(Not <t:L>)", "/locked.txt", false, {}},
      {"(Not <t:L>)", "/free.txt", true, {}},
      {"([\"e1\"])", "/locked.txt", true, {}},
      {"([W/\"e1\"])", "/locked.txt", true, {}},
      {"([\"e2\"])", "/locked.txt", false, {}},
      {"(Not [\"e2\"])", "/locked.txt", true, {}},
      {"([\"e1\"])", "/gone.txt", false, {}},
      {"(Not [\"e1\"])", "/gone.txt", true, {}},
      // AND within a list.
      {"(<t:L> [\"e1\"])", "/locked.txt", true, {"t:L"}},
      {"(<t:L> [\"e2\"])", "/locked.txt", false, {}},
      {"(<t:L> Not <DAV:no-lock>)", "/locked.txt", true, {"t:L"}},
      // OR across lists; the submitted tokens come from the lists that held.
      {"(<t:x>) (<t:L>)", "/locked.txt", true, {"t:L"}},
      {"(<t:L>) (Not <DAV:no-lock>)", "/locked.txt", true, {"t:L"}},
      {"(<DAV:no-lock>) ([\"e9\"])", "/locked.txt", false, {}},
      // Tagged lists are judged on their own resource, not the request's.
      {"</locked.txt> (<t:L>)", "/free.txt", true, {"t:L"}},
      {"</free.txt> (<t:L>)", "/locked.txt", false, {}},
      {"</free.txt> ([\"e2\"]) </locked.txt> (<t:L>)", "/x", true, {"t:L"}},
      {"</gone.txt> (<t:L>)", "/locked.txt", false, {}},
  };
  for (const Case& c : cases) {
    errors::Result<IfHeader> h = ParseIf(c.header);
    ASSERT_TRUE(h.ok()) << c.header;
    // Fresh for each row, because Evaluate appends to what the vector already holds.
    std::vector<std::string> submitted;
    EXPECT_EQ(Evaluate(*h, c.request_path, Resolve, &submitted), c.holds)
        << c.header << " on " << c.request_path;
    EXPECT_EQ(submitted, c.submitted) << c.header << " on " << c.request_path;
    // Without a collector Evaluate returns at the first list that holds; this second call checks
    // that the shortcut gives the same answer.
    EXPECT_EQ(Evaluate(*h, c.request_path, Resolve), c.holds) << c.header;
  }
}

}  // namespace
}  // namespace dirvane::dav
