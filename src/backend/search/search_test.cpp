/*
 * Exercises query parsing on its own and then whole searches over a temporary directory tree.
 * Parsing is checked with tables of queries and expected terms or extension results. The search
 * tests share a fixture whose tree mixes upper and lower case, a link to a directory and a dot
 * directory, and most compare the full ordered list that Find collects. The rest call Search
 * directly to watch how failures and stops end the walk.
 */
#include "backend/search/search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/testutil/as_nobody.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::search {
namespace {

// The matches of `query` below `scope`, as "d:" / "f:" followed by the relative path.
std::vector<std::string> Find(const fileutils::BasePathFs& fs, std::string_view scope,
                              std::string_view query, const SearchParams& params = {}) {
  // An error fails the test, but the matches gathered so far are still returned. Only `dir`
  // decides the prefix, so a symbolic link shows up as "f:".
  std::vector<std::string> got;
  errors::Error err =
      Search(fs, scope, query, params, [&](std::string_view rel, const Entry& e) -> errors::Error {
        got.push_back(std::string(e.dir ? "d:" : "f:") + std::string(rel));
        return {};
      });
  EXPECT_TRUE(err.ok()) << err.message();
  return got;
}

using Names = std::vector<std::string>;

// The rows with an empty string among the terms pin down the splitting at single spaces, including
// the gap that a removed type filter leaves. "type:" without a word is no filter and stays a term.
TEST(ParseSearchTest, Terms) {
  struct Case {
    std::string text;
    bool sensitive;
    Names terms;
    std::size_t conditions;
  } cases[] = {
      {"", false, {}, 0},
      {"   ", false, {}, 0},
      {"Report 2023", false, {"report", "2023"}, 0},
      {"a  b", false, {"a", "", "b"}, 0},
      {"case:sensitive Report", true, {"Report"}, 0},
      {"Report case:insensitive", false, {"report"}, 0},
      {"case:insensitivecase:sensitive X", true, {"X"}, 0},
      {"\"two words\"", false, {"two words"}, 0},
      {"\"", false, {""}, 0},
      {"\"\"", false, {""}, 0},
      {"type:image holiday", false, {"holiday"}, 1},
      {"type:image type:video", false, {}, 2},
      {"x type:pdf y", false, {"x", "", "y"}, 1},
      {"type:", false, {"type:"}, 0},
      {"ÄRGER", false, {"ärger"}, 0},
  };
  for (const Case& c : cases) {
    searchOptions o = parseSearch(c.text);
    EXPECT_EQ(o.CaseSensitive, c.sensitive) << c.text;
    EXPECT_EQ(o.Terms, c.terms) << c.text;
    EXPECT_EQ(o.Conditions.size(), c.conditions) << c.text;
  }
}

// The conditions are called directly on path strings; no such files exist. "b.JPG" passes
// "type:image" because that goes through the MIME lookup, while "b.PDF" fails "type:pdf", which
// compares the extension exactly.
TEST(ParseSearchTest, Conditions) {
  struct Case {
    std::string query;
    std::string path;
    bool pass;
  } cases[] = {
      {"type:image", "/a/b.jpg", true},  {"type:image", "/a/b.JPG", true},
      {"type:image", "/a/b.txt", false}, {"type:image", "/a/jpg", false},
      {"type:video", "/m.mp4", true},    {"type:audio", "/s.mp3", true},
      {"type:music", "/s.mp3", true},    {"type:pdf", "/a.pdf", true},
      {"type:pdf", "/b.PDF", false},     {"type:pdf", "/x.pdf/c", false},
      {"type:pdf", "/a.tar.pdf", true},  {"type:tar_gz", "/a.tar_gz", true},
  };
  for (const Case& c : cases) {
    searchOptions o = parseSearch(c.query);
    // Fatal on purpose: the next line indexes the first condition.
    ASSERT_EQ(o.Conditions.size(), 1u) << c.query;
    EXPECT_EQ(o.Conditions[0](c.path), c.pass) << c.query << " " << c.path;
  }
}

// The test framework builds a new fixture object for each test, so files that one test adds are
// not seen by another.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Write("report-2023.pdf", "");
    tree_.Write("2023.txt", "");
    tree_.Write("REPORTS.md", "");
    tree_.Write("annual.txt", "");
    tree_.Write("Report.txt", "");
    tree_.Write("docs/holiday.jpg", "");
    tree_.Write("docs/holiday.txt", "");
    tree_.Write("docs/b.PDF", "");
    tree_.Write("docs/a.pdf", "");
    tree_.Write("docs/my report.txt", "");
    tree_.Write("docs/clip.mp4", "");
    tree_.Write("real/inside.txt", "");
    tree_.Symlink("real", "link");
    tree_.Write(".git/config", "");
  }
  testutil::TempTree tree_;
  // Must be declared after tree_, whose path it is initialised from.
  fileutils::BasePathFs fs_{tree_.path()};
};

// Pins the order "." < "2" < "R" < "a" of the first bytes, and that a directory's contents come
// before its next sibling: all of docs precedes link.
TEST_F(SearchTest, EmptyQueryListsEverythingInByteOrderWithoutTheScope) {
  Names want = {"f:.git/config",
                "d:.git",
                "f:2023.txt",
                "f:REPORTS.md",
                "f:Report.txt",
                "f:annual.txt",
                "d:docs",
                "f:docs/a.pdf",
                "f:docs/b.PDF",
                "f:docs/clip.mp4",
                "f:docs/holiday.jpg",
                "f:docs/holiday.txt",
                "f:docs/my report.txt",
                "f:link",
                "d:real",
                "f:real/inside.txt",
                "f:report-2023.pdf"};
  // Each directory comes before its contents.
  std::swap(want[0], want[1]);
  EXPECT_EQ(Find(fs_, "/", ""), want);
  // An empty scope means the root, just like "/".
  EXPECT_EQ(Find(fs_, "", ""), want);
  // Results are relative to the scope, so the "docs/" prefix is gone; the trailing slash makes no
  // difference.
  EXPECT_EQ(Find(fs_, "/docs/", "type:pdf"), (Names{"f:a.pdf"}));
  EXPECT_EQ(Find(fs_, "/docs/../docs", "holiday"), (Names{"f:holiday.jpg", "f:holiday.txt"}));
}

TEST_F(SearchTest, Queries) {
  struct Case {
    std::string query;
    Names want;
  } cases[] = {
      {"Report 2023",
       {"f:2023.txt", "f:REPORTS.md", "f:Report.txt", "f:docs/my report.txt", "f:report-2023.pdf"}},
      {"case:sensitive Report", {"f:Report.txt"}},
      {"\"my report\"", {"f:docs/my report.txt"}},
      {"type:image holiday", {"f:docs/holiday.jpg"}},
      {"type:image type:video", {"f:docs/clip.mp4", "f:docs/holiday.jpg"}},
      {"type:pdf", {"f:docs/a.pdf", "f:report-2023.pdf"}},
      // Terms look at names only, never at the directories above.
      {"docs", {"d:docs"}},
      // The empty term between two spaces matches every name that passes the conditions.
      {"type:txt zzz  qqq",
       {"f:2023.txt", "f:Report.txt", "f:annual.txt", "f:docs/holiday.txt", "f:docs/my report.txt",
        "f:real/inside.txt"}},
      // A link to a directory is no directory, and is not followed.
      {"link inside", {"f:link", "f:real/inside.txt"}},
  };
  // Terms are alternatives, as are type filters, but an entry must satisfy both groups:
  // "type:image holiday" leaves out docs/holiday.txt.
  for (const Case& c : cases) EXPECT_EQ(Find(fs_, "/", c.query), c.want) << c.query;
}

TEST_F(SearchTest, RefusedDirectoryIsLeftOutButSearched) {
  SearchParams params;
  // The term "docs" matches the directory itself, so its absence from the result is due to this
  // refusal, while the files below it still appear.
  params.allowed = [](const std::string& path, const Entry&) {
    return path != "/.git" && path != "/docs";
  };
  EXPECT_EQ(Find(fs_, "/", "config holiday docs", params),
            (Names{"f:.git/config", "f:docs/holiday.jpg", "f:docs/holiday.txt"}));
}

// Each scope fails in its own way: it is missing, it is a link, which is not followed even as a
// starting point, it is a regular file, or it contains a NUL byte.
TEST_F(SearchTest, MissingScopeOrLinkScopeFindsNothing) {
  EXPECT_EQ(Find(fs_, "/nope", ""), Names{});
  EXPECT_EQ(Find(fs_, "/link", ""), Names{});
  EXPECT_EQ(Find(fs_, "/Report.txt", ""), Names{});
  // The length is given because a plain literal would end at the NUL and search for "/do".
  EXPECT_EQ(Find(fs_, std::string("/do\0cs", 6), ""), Names{});
}

TEST_F(SearchTest, UnicodeNamesMatchInLowerCase) {
  tree_.Write("Ärger/ÜBER.txt", "");
  EXPECT_EQ(Find(fs_, "/", "über"), (Names{"f:Ärger/ÜBER.txt"}));
  EXPECT_EQ(Find(fs_, "/", "case:sensitive über"), Names{});
  // Only the directory is found: the file below it has the word in its path but not in its name.
  EXPECT_EQ(Find(fs_, "/", "ärger"), (Names{"d:Ärger"}));
}

TEST_F(SearchTest, FirstFailureOfFoundEndsTheWalk) {
  int calls = 0;
  errors::Error err = Search(fs_, "/", "", {}, [&](std::string_view, const Entry&) {
    ++calls;
    // The third call fails, and the count checked below shows that no fourth one followed.
    return calls == 3 ? errors::Error::Message("gone") : errors::Error();
  });
  EXPECT_EQ(err.message(), "gone");
  EXPECT_EQ(calls, 3);
}

TEST_F(SearchTest, StopEndsTheWalkWithoutMatches) {
  for (int i = 0; i < 2000; ++i) tree_.Write("many/f" + std::to_string(i), "");
  int asked = 0;
  SearchParams params;
  // The first question comes before the root is read, the second before .git is descended, and the
  // third before docs, where the answer turns true. Fewer than 512 entries have passed by then, so
  // the periodic question adds none.
  params.stop = [&] { return ++asked > 2; };
  int found = 0;
  errors::Error err = Search(fs_, "/", "nomatch-anywhere", params,
                             [&](std::string_view, const Entry&) -> errors::Error {
                               ++found;
                               return {};
                             });
  EXPECT_TRUE(IsStopped(err)) << err.message();
  EXPECT_EQ(found, 0);
  EXPECT_EQ(asked, 3);
}

TEST_F(SearchTest, DeepTreeBeyondHeldDirectories) {
  std::string rel;
  // Builds "d/d/.../d" with 150 levels, well past the 64 directories whose descriptors are kept
  // open.
  for (int i = 0; i < 150; ++i) rel += (rel.empty() ? "" : "/") + std::string("d");
  tree_.Write(rel + "/deep.txt", "");
  // 100 letters and 99 slashes make 199 characters, so this file lies 100 levels down. Since "d"
  // sorts before "zz.txt", it is found only on the way back up, from a frame that no longer has a
  // descriptor.
  tree_.Write(rel.substr(0, 2 * 100 - 1) + "/zz.txt", "");
  EXPECT_EQ(Find(fs_, "/", "deep zz"),
            (Names{"f:" + rel + "/deep.txt", "f:" + rel.substr(0, 2 * 100 - 1) + "/zz.txt"}));
}

TEST_F(SearchTest, UnreadableDirectoryIsReportedOnceAndNotDescended) {
  tree_.Write("locked/secret.txt", "");
  tree_.Write("locked/sub/x.txt", "");
  tree_.Write("open/locked-note.txt", "");
  testutil::GiveToNobody(tree_.path());
  tree_.Chmod("locked", 0);
  // The search runs under an unprivileged user because root would be able to list the directory in
  // spite of mode 0.
  testutil::ChildResult r = testutil::RunAsNobody([&] {
    std::string out;
    for (const std::string& s : Find(fs_, "/", "locked secret x.txt")) out += s + "\n";
    return out;
  });
  // Restored before the checks, since a failing ASSERT_TRUE leaves the test at once.
  tree_.Chmod("locked", 0755);
  ASSERT_TRUE(r.ran);
  // "locked" itself is known from its parent's listing and so is reported, whereas secret.txt and
  // x.txt below it stay unseen.
  EXPECT_EQ(r.output, "d:locked\nf:open/locked-note.txt\n");
}

}  // namespace
}  // namespace dirvane::search
