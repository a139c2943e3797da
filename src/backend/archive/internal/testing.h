// Test helpers for the archive package: temporary directories, files with chosen bytes,
// modes and times, a sink into a file, and running the system's archive tools on what the
// writer produced and reading their listings.
#ifndef DIRVANE_BACKEND_ARCHIVE_INTERNAL_TESTING_H_
#define DIRVANE_BACKEND_ARCHIVE_INTERNAL_TESTING_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/testutil/temp_tree.h"

extern char** environ;

namespace dirvane::archive::testutil {

using TempDir = ::dirvane::testutil::TempTree;

struct ToolResult {
  int status = -1;     // exit status, -1 when it did not exit normally or did not start
  std::string output;  // standard output (unless redirected) and standard error
};

// Runs `argv` without a shell. Standard output goes to `stdout_path` when it is given.
inline ToolResult RunTool(const std::vector<std::string>& argv,
                          const std::string& stdout_path = "") {
  ToolResult result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, n);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  } else {
    result.output = "cannot start " + argv[0];
  }
  ::close(fds[0]);
  return result;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline void SetModeAndTime(const std::string& path, mode_t mode, std::int64_t mtime) {
  ::chmod(path.c_str(), mode);
  struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Text that deflates well, from a seeded generator so runs are repeatable.
inline std::string TextBytes(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {"archive ", "stream ", "block ", "deflate ", "entry ",
                                       "name\n",   "size ",   "mode ",  "time ",    "zip ",
                                       "tar\n",    "buffer ", "sink ",  "chunk ",   "file "};
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) out += kWords[pick(gen)];
  out.resize(size);
  return out;
}

// Bytes no compressor can shrink.
inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = gen();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j)
      out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

// Decodes a Snappy framing stream with python-snappy's stream decoder, which checks every
// chunk's masked CRC-32C. Some builds of the module cannot compute CRC-32C under newer Pythons
// (their helper fails with a SystemError); the script then supplies its own table-driven one.
inline ToolResult SnappyDecode(const std::string& in, const std::string& out) {
  static const char kScript[] = R"(
import sys
import snappy.snappy as s
try:
    s._crc32c(b"x")
except SystemError:
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    def crc32c(data):
        c = 0xFFFFFFFF
        for b in data:
            c = table[(c ^ b) & 0xFF] ^ (c >> 8)
        return c ^ 0xFFFFFFFF
    s._crc32c = crc32c
d = s.StreamDecompressor()
with open(sys.argv[1], "rb") as src, open(sys.argv[2], "wb") as dst:
    while True:
        piece = src.read(1 << 16)
        if not piece:
            break
        dst.write(d.decompress(piece))
    d.flush()
)";
  return RunTool({"/usr/bin/python3", "-c", kScript, in, out});
}

// Writes into a file descriptor, counting the calls.
struct FileSink {
  int fd = -1;
  int calls = 0;
  errors::Error operator()(std::string_view bytes) {
    ++calls;
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) return errors::Error::FromErrno("write");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
};

// An entry as an archive tool lists it.
struct Listed {
  std::string mode;
  std::string size;
  std::string time;
};

// `tar -tv --full-time --utc`: mode, owner, size, date, time, name.
inline std::map<std::string, Listed> ParseTarListing(const std::string& text) {
  std::map<std::string, Listed> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Listed l;
    std::string owner, date, time, name;
    if (!(fields >> l.mode >> owner >> l.size >> date >> time)) continue;
    std::getline(fields >> std::ws, name);
    l.time = date + " " + time;
    out[name] = l;
  }
  return out;
}

// `zipinfo -T`: mode, version, system, size, flags, method, yyyymmdd.hhmmss, name.
inline std::map<std::string, Listed> ParseZipinfoListing(const std::string& text) {
  std::map<std::string, Listed> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Listed l;
    std::string version, system, flags, method, name;
    if (!(fields >> l.mode >> version >> system >> l.size >> flags >> method >> l.time)) continue;
    if (system != "unx") continue;
    std::getline(fields >> std::ws, name);
    out[name] = l;
  }
  return out;
}

// `unzip -v`: length, method, size, ratio, date, time, CRC, name.
inline std::map<std::string, std::string> ParseZipMethods(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string length, method, size, ratio, date, time, crc, name;
    if (!(fields >> length >> method >> size >> ratio >> date >> time >> crc)) continue;
    if (crc.size() != 8) continue;
    std::getline(fields >> std::ws, name);
    out[name] = method;
  }
  return out;
}

}  // namespace dirvane::archive::testutil

#endif  // DIRVANE_BACKEND_ARCHIVE_INTERNAL_TESTING_H_
