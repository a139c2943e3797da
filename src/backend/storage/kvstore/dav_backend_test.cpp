// WebDAV's dead properties in the real database file: all-or-nothing changes, and properties
// that follow their resource through moves, copies and removals, also below folders, bytewise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/dav/props.h"
#include "backend/storage/kvstore/store_testing.h"

namespace dirvane::storage::kvstore {
namespace {

using testing::StoreTest;

// The trailing false makes this a set; true, as used for "b" below, removes the property. The
// value goes into the element unescaped.
dav::PropChange Set(std::string name, std::string value) {
  return {{"urn:t", name, "<t:" + name + " xmlns:t=\"urn:t\">" + value + "</t:" + name + ">"},
          false};
}

// EXPECT is used because ASSERT needs a function returning void. A failed Get yields an empty
// list, but it also fails the test, so it cannot pass for "no properties".
std::vector<std::string> Names(dav::PropStore& s, const std::string& path) {
  std::vector<std::string> out;
  auto props = s.Get(path);
  EXPECT_TRUE(props.ok());
  if (props.ok()) {
    for (const dav::DeadProp& p : *props) out.push_back(p.name);
  }
  return out;
}

TEST_F(StoreTest, DavPropsSetReplaceRemoveAndSurviveReopening) {
  dav::PropStore& s = *store_.DavProps;
  const dav::PropChange first[] = {Set("a", "1"), Set("b", "2")};
  ASSERT_TRUE(s.Apply("/r/f", first).ok());
  // One Apply replaces "a" and removes "b", so a single property is left.
  const dav::PropChange second[] = {Set("a", "3"), {{"urn:t", "b", ""}, true}};
  ASSERT_TRUE(s.Apply("/r/f", second).ok());
  Reopen();
  // Read through store_ again, since s refers to the store object from before the reopening.
  auto props = store_.DavProps->Get("/r/f");
  ASSERT_TRUE(props.ok());
  ASSERT_EQ(props->size(), 1u);
  EXPECT_EQ((*props)[0].xml, "<t:a xmlns:t=\"urn:t\">3</t:a>");
}

TEST_F(StoreTest, DavPropsFollowMovesCopiesAndRemovalsOfTrees) {
  dav::PropStore& s = *store_.DavProps;
  // "/dx" shares a prefix with "/d" without lying below it, and the last path ends in a byte that
  // is not valid UTF-8.
  for (std::string path : {"/d", "/d/x", "/d/sub/y", "/dx", "/e", "/e/old", "/caf\xFF"}) {
    const dav::PropChange one[] = {Set("p", path)};
    ASSERT_TRUE(s.Apply(path, one).ok());
  }
  // The destination's own properties are replaced, a sibling with a common prefix is not
  // touched.
  ASSERT_TRUE(s.Move("/d", "/e").ok());
  EXPECT_TRUE(Names(s, "/d").empty());
  EXPECT_TRUE(Names(s, "/d/sub/y").empty());
  EXPECT_EQ(Names(s, "/e/sub/y"), std::vector<std::string>{"p"});
  EXPECT_TRUE(Names(s, "/e/old").empty());
  EXPECT_EQ(Names(s, "/dx"), std::vector<std::string>{"p"});

  ASSERT_TRUE(s.Copy("/e", "/f").ok());
  EXPECT_EQ(Names(s, "/f/x"), std::vector<std::string>{"p"});
  EXPECT_EQ(Names(s, "/e/x"), std::vector<std::string>{"p"});

  ASSERT_TRUE(s.Move("/caf\xFF", "/g\xFE").ok());
  EXPECT_EQ(Names(s, "/g\xFE"), std::vector<std::string>{"p"});

  // Removal takes the whole tree, while the copy under "/f" keeps its own properties.
  ASSERT_TRUE(s.Remove("/e").ok());
  EXPECT_TRUE(Names(s, "/e").empty());
  EXPECT_TRUE(Names(s, "/e/sub/y").empty());
  EXPECT_EQ(Names(s, "/f/sub/y"), std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace dirvane::storage::kvstore
