// Writes an archive of a directory tree with the archive writer, the way a directory download
// does (entries in directory order, names relative to the tree, directories as entries of
// their own), and reports time, sizes and peak memory.
// Usage: dv_bench_archive <algo> <dir> <output file> [repeat]
// `repeat` > 1 archives the tree that many times over (under "1/", "2/", ...) to stream a
// larger archive from the same files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/archive/archive.h"

namespace {

using dirvane::archive::Writer;
namespace errors = dirvane::errors;

// Running totals over the whole run: with a repeat of 3 each file counts three times. Directories
// add to the entry count but not to the bytes.
std::uint64_t g_input_bytes = 0;
std::uint64_t g_entries = 0;

// Depth-first walk that adds a directory before its children. `path` is where the file is opened,
// `name` what the archive calls it. An empty name marks the root, which gets no entry and leaves
// its children without a prefix: for `/data/a/b` the names are `a` and `a/b`. Under the prefix `1`
// the root does get an entry, `1`, followed by `1/a` and `1/a/b`.
errors::Error AddTree(Writer& writer, const std::string& path, const std::string& name) {
  // `open` follows symbolic links, so a link is archived as the file or directory it points to.
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return errors::Error::FromErrno("open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return errors::Error::FromErrno("stat", path);
  }
  errors::Error err;
  if (!name.empty() && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100644 becomes 0644. The type travels in `is_dir` instead.
    err = writer.AddEntry(name,
                          {.mode = static_cast<std::uint32_t>(st.st_mode & 07777),
                           .size = st.st_size,
                           .mtime = st.st_mtime,
                           .is_dir = S_ISDIR(st.st_mode)},
                          fd);
    ++g_entries;
    if (S_ISREG(st.st_mode)) g_input_bytes += static_cast<std::uint64_t>(st.st_size);
  }
  if (!err && S_ISDIR(st.st_mode)) {
    // `closedir` closes the descriptor its stream was made from, so the stream gets a duplicate
    // and `fd` keeps its own close below. Both stay open during the recursion, so open descriptors
    // grow with the depth of the tree.
    if (DIR* dir = ::fdopendir(::dup(fd))) {
      while (dirent* d = ::readdir(dir)) {
        std::string child = d->d_name;
        if (child == "." || child == "..") continue;
        err = AddTree(writer, path + "/" + child, name.empty() ? child : name + "/" + child);
        // The first error stops the walk at every level, but through `break`, so the stream and
        // descriptor are still released.
        if (err) break;
      }
      ::closedir(dir);
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <algo> <dir> <output file> [repeat]\n", argv[0]);
    return 2;
  }
  auto format = dirvane::archive::ParseFormat(argv[1]);
  if (!format.ok()) {
    std::fprintf(stderr, "%s\n", format.error().message().c_str());
    return 2;
  }
  int repeat = argc > 4 ? std::atoi(argv[4]) : 1;
  int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    std::perror(argv[3]);
    return 1;
  }
  std::uint64_t output_bytes = 0;
  auto start = std::chrono::steady_clock::now();
  errors::Error err;
  {
    // `write` may take fewer bytes than offered, so the sink loops on the rest: if 6 of 10 go out,
    // the next call gets the last 4.
    Writer writer(*format, [out, &output_bytes](std::string_view bytes) -> errors::Error {
      output_bytes += bytes.size();
      while (!bytes.empty()) {
        ssize_t n = ::write(out, bytes.data(), bytes.size());
        if (n < 0) return errors::Error::FromErrno("write");
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return {};
    });
    err = writer.Start();
    for (int i = 1; i <= repeat && !err; ++i) {
      err = AddTree(writer, argv[2], repeat > 1 ? std::to_string(i) : "");
    }
    if (!err) err = writer.Finish();
  }
  // Read after the block above, so the time includes the destruction of the writer.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(out);
  if (err) {
    std::fprintf(stderr, "archive failed: %s\n", err.message().c_str());
    return 1;
  }
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "algo=%s entries=%llu input_bytes=%llu output_bytes=%llu seconds=%.3f "
      "input_MBps=%.1f cpu_seconds=%.2f maxrss_kB=%ld\n",
      argv[1], static_cast<unsigned long long>(g_entries),
      static_cast<unsigned long long>(g_input_bytes), static_cast<unsigned long long>(output_bytes),
      secs, static_cast<double>(g_input_bytes) / secs / 1e6,
      static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
      ru.ru_maxrss);
  return 0;
}
