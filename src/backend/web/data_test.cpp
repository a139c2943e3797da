#include "backend/web/data.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backend/fileutils/protected_paths.h"

namespace dirvane::web {
namespace {

rules::Rule Deny(std::string path) {
  rules::Rule rule;
  rule.Path = std::move(path);
  return rule;
}

// A request of bob, whose scope is /users/bob below the root /srv/root. Nothing needs to exist:
// the test is lexical.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    protected_paths_.AddFile(kRoot + "/dirvane.db");
    protected_paths_.AddFile(kRoot + "/users/bob/notes.db");
    protected_paths_.AddTree(kRoot + "/users/bob/cache");
    data_.settings = std::make_shared<settings::Settings>();
    users::User bob;
    bob.Username = "bob";
    bob.Scope = "/users/bob";
    bob.Fs = std::make_shared<const fileutils::BasePathFs>(kRoot + "/users/bob");
    data_.user = std::move(bob);
    data_.protected_paths = &protected_paths_;
  }

  const std::string kRoot = "/srv/root";
  fileutils::ProtectedPaths protected_paths_{kRoot};
  Data data_;
};

TEST_F(CheckTest, RefusesServerFilesThroughTheUsersViewAndFilesBeingWritten) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case kCases[] = {
      {"/notes.db", false},
      {"notes.db", false},
      {"/notes.db/", false},
      {"/docs/../notes.db", false},
      {"/../../notes.db", false},  // ".." stays at the scope's root
      {"/notes.dbx", true},
      {"/docs/notes.db", true},
      {"/cache", false},
      {"/cache/k/v", false},
      {"/cachet", true},
      // The root's database is another file from inside this scope.
      {"/dirvane.db", true},
      {"/.dirvane-partial-1f2e", false},
      {"/docs/.dirvane-partial-1f2e/", false},
      {"/docs/a.dirvane-partial-1f2e", true},
      {"/docs/.dirvane-partial-1f2e/inner", true},
      {"/", true},
      {"", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(data_.Check(c.path), c.allowed) << c.path;

  // The rules still apply to everything else.
  data_.user->Rules = {Deny("/docs")};
  EXPECT_FALSE(data_.Check("/docs/a.txt"));
  EXPECT_TRUE(data_.Check("/other.txt"));

  // Without the set only the rules and the names of files being written count.
  data_.protected_paths = nullptr;
  EXPECT_TRUE(data_.Check("/notes.db"));
  EXPECT_FALSE(data_.Check("/.dirvane-partial-1f2e"));
}

TEST_F(CheckTest, TellsWhetherATreeCanHoldSomethingRefused) {
  EXPECT_FALSE(data_.MayRefuseWithin("/docs"));
  EXPECT_FALSE(data_.MayRefuseWithin("/cachet"));
  EXPECT_TRUE(data_.MayRefuseWithin("/"));
  EXPECT_TRUE(data_.MayRefuseWithin("/cache/k"));

  data_.user->HideDotfiles = true;
  EXPECT_TRUE(data_.MayRefuseWithin("/docs"));
  data_.user->HideDotfiles = false;
  data_.user->Rules = {Deny("/elsewhere")};
  EXPECT_TRUE(data_.MayRefuseWithin("/docs"));
  data_.user->Rules.clear();
  auto changed = std::make_shared<settings::Settings>(*data_.settings);
  changed->Rules = {Deny("/elsewhere")};
  data_.settings = changed;
  EXPECT_TRUE(data_.MayRefuseWithin("/docs"));
}

}  // namespace
}  // namespace dirvane::web
