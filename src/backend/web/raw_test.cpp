/*
 * Checks archiveName against a table of path selections and root names, covering a single item,
 * several items under one folder, and the view's root with and without a usable name.
 */
#include "backend/web/raw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dirvane::web {
namespace {

TEST(ArchiveNameTest, NamedAfterTheItemOrItsFolderNeverWithAnUnderscore) {
  struct Case {
    std::vector<std::string> paths;
    std::string root_name;
    std::string name;
  };
  // "/docs/a" and "/docs/ab" share letters beyond the slash, yet the name has to come from the
  // whole folder, "docs".
  const Case kCases[] = {
      {{"/"}, "srv", "srv"},
      {{"/"}, "", "download"},
      {{"/"}, "/", "download"},
      {{""}, ".", "download"},
      {{"/a", "/b"}, "srv", "srv"},
      {{"/a", "/b"}, "", "download"},
      {{"/docs"}, "srv", "docs"},
      {{"/docs/"}, "", "docs"},
      {{"/docs/a.txt"}, "srv", "a.txt"},
      {{"/docs/a.txt", "/docs/b"}, "srv", "docs"},
      {{"/docs/a", "/docs/ab"}, "srv", "docs"},
      {{"/x/_under", "/x/_under2"}, "srv", "x"},
      {{"/deep/er/one", "/deep/er/two", "/deep/er/three"}, "", "er"},
      {{"/caf\xC3\xA9/a", "/caf\xC3\xA9/b"}, "", "caf\xC3\xA9"},
  };
  for (const Case& c : kCases) {
    // The message reads the first path, so a case needs at least one.
    EXPECT_EQ(archiveName(c.paths, c.root_name), c.name)
        << c.paths.front() << " and " << c.paths.size() - 1 << " more, root " << c.root_name;
  }
}

}  // namespace
}  // namespace dirvane::web
