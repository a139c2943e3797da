// The image service on photographs: a 256 x 256 fill thumbnail decoded from the full picture
// (the thumbnail preset, nearest neighbour, and the Lanczos filter of high quality), and the
// low-quality path that takes the thumbnail embedded in the EXIF data.
// Environment: DV_IMG_BENCH_PHOTOS names a directory of JPEGs without EXIF thumbnails,
// DV_IMG_BENCH_EXIF one of JPEGs with them (bench/img.sh makes both).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/img/img.h"

namespace {

namespace img = dirvane::img;

std::vector<std::string> Jpegs(const char* env) {
  std::vector<std::string> files;
  const char* dir = std::getenv(env);
  if (dir == nullptr) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".jpg") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void ResizeFiles(benchmark::State& state, const char* env, img::Quality quality) {
  const std::vector<std::string> files = Jpegs(env);
  if (files.empty()) {
    state.SkipWithError("no photographs: set DV_IMG_BENCH_PHOTOS / DV_IMG_BENCH_EXIF");
    return;
  }
  img::Service service(1);
  const img::Context ctx;
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    std::ifstream in(files[i++ % files.size()], std::ios::binary);
    std::ostringstream out;
    auto err = service.Resize(ctx, in, 256, 256, out,
                              {img::WithMode(img::ResizeMode::kFill), img::WithQuality(quality),
                               img::WithFormat(img::Format::kJpeg)});
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    bytes += out.str().size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["out_bytes"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
}

void BM_FillThumbnailLow(benchmark::State& state) {
  ResizeFiles(state, "DV_IMG_BENCH_PHOTOS", img::Quality::kLow);
}
void BM_FillThumbnailHigh(benchmark::State& state) {
  ResizeFiles(state, "DV_IMG_BENCH_PHOTOS", img::Quality::kHigh);
}
void BM_ExifThumbnailFromFile(benchmark::State& state) {
  ResizeFiles(state, "DV_IMG_BENCH_EXIF", img::Quality::kLow);
}

// Reads a string in place; an istringstream would copy the whole photograph per call.
class MemoryBuf : public std::streambuf {
 public:
  explicit MemoryBuf(std::string& bytes) {
    setg(bytes.data(), bytes.data(), bytes.data() + bytes.size());
  }
};

// The EXIF path without the file system: what the service itself costs.
void BM_ExifThumbnailFromMemory(benchmark::State& state) {
  const std::vector<std::string> files = Jpegs("DV_IMG_BENCH_EXIF");
  if (files.empty()) {
    state.SkipWithError("no photographs: set DV_IMG_BENCH_EXIF");
    return;
  }
  std::string photo = Slurp(files.front());
  img::Service service(1);
  for (auto _ : state) {
    MemoryBuf buf(photo);
    std::istream in(&buf);
    std::ostringstream out;
    auto err = service.Resize(
        img::Context(), in, 256, 256, out,
        {img::WithMode(img::ResizeMode::kFill), img::WithQuality(img::Quality::kLow)});
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FillThumbnailLow)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_FillThumbnailHigh)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_ExifThumbnailFromFile)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExifThumbnailFromMemory)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
