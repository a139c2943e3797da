// Peak resident memory of concurrent resizes: the photographs in DIR are shared among
// CONCURRENCY threads on one service with as many slots, each thread resizing its share ROUNDS
// times; prints the peak resident set before and after.
// Usage: dv_bench_img_rss DIR thumb|big|high [CONCURRENCY] [ROUNDS]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/img/img.h"

namespace img = dirvane::img;

namespace {

// High-water mark of the whole process, which Linux reports in KiB. It never falls, so a later
// reading can only equal or exceed an earlier one.
long PeakRssKiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR thumb|big|high [CONCURRENCY] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string preset = argv[2];
  const int concurrency = argc > 3 ? std::atoi(argv[3]) : 4;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (entry.path().extension() == ".jpg") files.push_back(entry.path().string());
  }
  // Directory iteration has no defined order; sorting gives each thread the same files on every
  // run over the same directory.
  std::sort(files.begin(), files.end());

  int width = 256, height = 256;
  std::vector<img::Option> options = {img::WithMode(img::ResizeMode::kFill),
                                      img::WithQuality(img::Quality::kLow),
                                      img::WithFormat(img::Format::kJpeg)};
  // `big` replaces the whole option list, so it also drops the explicit JPEG format. `high` keeps
  // the 256 x 256 fill and swaps only element 1, which must therefore stay the quality option. Any
  // other word runs as `thumb`.
  if (preset == "big") {
    width = height = 1080;
    options = {img::WithMode(img::ResizeMode::kFit), img::WithQuality(img::Quality::kMedium)};
  } else if (preset == "high") {
    options[1] = img::WithQuality(img::Quality::kHigh);
  }

  img::Service service(concurrency);
  {
    // Start libvips before the baseline is taken.
    std::ifstream in(files.front(), std::ios::binary);
    std::ostringstream out;
    // A tiny resize that must succeed, so the cost of loading the library lands in the baseline
    // and not in the difference between the two figures.
    if (auto err = service.Resize(img::Context(), in, 8, 8, out); !err.ok()) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
  }
  const long baseline = PeakRssKiB();

  std::atomic<int> failures = 0, done = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    // `t` is captured by value because the loop changes it while threads run. The rest is shared
    // by reference and outlives them, since they are joined before `main` goes on.
    threads.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        // Striding by the thread count splits the files without overlap: with 10 files and 4
        // threads, thread 1 takes 1, 5 and 9.
        for (std::size_t i = t; i < files.size(); i += concurrency) {
          std::ifstream in(files[i], std::ios::binary);
          std::ostringstream out;
          // A failed resize is counted and the run continues, so `done` includes failures; any
          // failure makes the exit status 1.
          if (!service.Resize(img::Context(), in, width, height, out, options).ok()) ++failures;
          ++done;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::printf(
      "preset=%s concurrency=%d resizes=%d failures=%d baseline_rss_mib=%.1f peak_rss_mib=%.1f\n",
      preset.c_str(), concurrency, done.load(), failures.load(), baseline / 1024.0,
      PeakRssKiB() / 1024.0);
  return failures == 0 ? 0 : 1;
}
