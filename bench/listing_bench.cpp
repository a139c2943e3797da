// Directory listings: NewFileInfo with Expand on a directory of 10,000 files, with and without
// header reading, next to `ls -l` and `find -maxdepth 1 -printf` of the same directory in the
// same run. bench/listing.sh runs it and prints the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/files/file_info.h"
#include "backend/fileutils/base_fs.h"

extern char** environ;

namespace {

constexpr int kFiles = 10000;

// Lets every path through, as a user without rules and with dot-files shown.
class AllowAll : public dirvane::files::Checker {
 public:
  bool Check(std::string_view) const override { return true; }
};

// The scope with the directory "/listing": mostly small text and images, some videos with
// subtitles, some files of unknown type.
class Tree {
 public:
  Tree() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/dv_listing.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    std::filesystem::create_directory(dir());
    const char* kExts[] = {".txt", ".jpg", ".md",  ".mp4", ".vtt",
                           ".log", "",     ".bin", ".png", ".pdf"};
    for (int i = 0; i < kFiles; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/file-%05d%s", i / 10, kExts[i % 10]);
      std::ofstream out(dir() + name, std::ios::binary);
      if (i % 10 == 1) {
        out << "\xFF\xD8\xFF\xE0 jpeg";
      } else if (i % 10 == 7) {
        out << std::string("\x00\x01\x02\x03", 4);
      } else {
        out << "line of text number " << i << "\n";
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  std::string dir() const { return root_ + "/listing"; }

 private:
  std::string root_;
};

Tree& SharedTree() {
  static Tree tree;
  return tree;
}

void BM_NewFileInfo(benchmark::State& state) {
  auto fs = std::make_shared<const dirvane::fileutils::BasePathFs>(SharedTree().root());
  AllowAll allow;
  dirvane::files::FileOptions opts;
  opts.Fs = fs;
  opts.Path = "/listing";
  opts.Expand = true;
  opts.Modify = true;
  opts.ReadHeader = state.range(0) != 0;
  opts.Checker = &allow;
  for (auto _ : state) {
    auto info = dirvane::files::NewFileInfo(opts);
    if (!info.ok() || info->Listing->Items.size() != kFiles) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_NewFileInfo)
    ->ArgName("read_header")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the read handler adds on top: the user's sort and the JSON answer.
void BM_NewFileInfoSortJson(benchmark::State& state) {
  auto fs = std::make_shared<const dirvane::fileutils::BasePathFs>(SharedTree().root());
  AllowAll allow;
  dirvane::files::FileOptions opts;
  opts.Fs = fs;
  opts.Path = "/listing";
  opts.Expand = true;
  opts.Modify = true;
  opts.Checker = &allow;
  for (auto _ : state) {
    auto info = dirvane::files::NewFileInfo(opts);
    if (!info.ok()) {
      state.SkipWithError("listing failed");
      break;
    }
    info->Listing->Sorting = {"name", false};
    info->ApplySort();
    std::string body = boost::json::serialize(dirvane::files::ToJson(*info));
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_NewFileInfoSortJson)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs a command with its output thrown away and waits for it.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_LsL(benchmark::State& state) {
  std::vector<std::string> args = {"ls", "-l", SharedTree().dir()};
  for (auto _ : state) {
    if (!Run(args)) {
      state.SkipWithError("ls failed");
      break;
    }
  }
}
BENCHMARK(BM_LsL)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPrintf(benchmark::State& state) {
  std::vector<std::string> args = {"find", SharedTree().dir(), "-maxdepth",
                                   "1",    "-printf",          "%f %s %T@ %m %y\\n"};
  for (auto _ : state) {
    if (!Run(args)) {
      state.SkipWithError("find failed");
      break;
    }
  }
}
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The commands sort and print like the listing does: byte order, no locale tables.
  ::setenv("LC_ALL", "C", 1);
  SharedTree();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
