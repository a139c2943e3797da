#include "backend/web/raw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dirvane::web {
namespace {

TEST(ArchiveNameTest, NamedAfterTheItemOrItsFolderNeverWithAnUnderscore) {
  struct Case {
    std::vector<std::string> paths;
    std::string name;
  };
  const Case kCases[] = {
      {{"/"}, "download"},
      {{""}, "download"},
      {{"/a", "/b"}, "download"},
      {{"/docs"}, "docs"},
      {{"/docs/"}, "docs"},
      {{"/docs/a.txt"}, "a.txt"},
      {{"/docs/a.txt", "/docs/b"}, "docs"},
      {{"/docs/a", "/docs/ab"}, "docs"},
      {{"/x/_under", "/x/_under2"}, "x"},
      {{"/deep/er/one", "/deep/er/two", "/deep/er/three"}, "er"},
      {{"/caf\xC3\xA9/a", "/caf\xC3\xA9/b"}, "caf\xC3\xA9"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(archiveName(c.paths), c.name)
        << c.paths.front() << " and " << c.paths.size() - 1 << " more";
  }
}

}  // namespace
}  // namespace dirvane::web
