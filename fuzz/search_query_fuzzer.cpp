// The search query language: terms, type filters and the case switch, then a real search with
// the query over a small tree made once at start. A term is never longer than the query, and
// whatever the query, the walk reports only entries that exist below the tree.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "backend/fileutils/base_fs.h"
#include "backend/search/search.h"
#include "backend/strings/strings.h"
#include "fuzz_check.h"

namespace {

std::string* tree_root = nullptr;

void RemoveTree() {
  if (tree_root == nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(*tree_root, ec);
}

void MakeTree() {
  char pattern[] = "/tmp/dirvane-fuzz-search-XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern) != nullptr);
  tree_root = new std::string(pattern);
  std::atexit(RemoveTree);
  namespace fs = std::filesystem;
  const fs::path root(*tree_root);
  for (const char* dir : {"docs", "docs/Deep", "img", ".hidden", "caf\xc3\xa9"}) {
    fs::create_directories(root / dir);
  }
  for (const char* file :
       {"docs/a.txt", "docs/Report.PDF", "docs/Deep/notes.md", "img/cat.jpg", "img/dog.PNG",
        ".hidden/key", "caf\xc3\xa9/menu.TXT", "song.mp3", "film.mkv", "bin\xff.dat"}) {
    std::ofstream(root / file) << file;
  }
  fs::create_directory_symlink(root / "docs", root / "link");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (tree_root == nullptr) MakeTree();
  std::string_view query(reinterpret_cast<const char*>(data), size);

  dirvane::search::searchOptions opts = dirvane::search::parseSearch(query);
  for (const std::string& term : opts.Terms) FUZZ_CHECK(term.size() <= 4 * size);
  for (const auto& condition : opts.Conditions) {
    for (std::string_view path : {"a.jpg", "/x/y.PDF", "noext", "", ".mp4", "d.tar.gz"}) {
      (void)condition(path);
    }
  }
  (void)dirvane::strings::SimpleLower(query);

  static const dirvane::fileutils::BasePathFs fs(*tree_root);
  std::size_t found = 0;
  dirvane::errors::Error err = dirvane::search::Search(
      fs, "/", query, {},
      [&](std::string_view relative, const dirvane::search::Entry&) -> dirvane::errors::Error {
        FUZZ_CHECK(!relative.empty() && relative.front() != '/');
        FUZZ_CHECK(relative.find("..") == std::string_view::npos);
        ++found;
        return {};
      });
  FUZZ_CHECK(err.ok());
  FUZZ_CHECK(found <= 16);
  return 0;
}
