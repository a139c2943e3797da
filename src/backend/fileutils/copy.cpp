#include "backend/fileutils/copy.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "backend/fileutils/slashpath.h"

namespace dirvane::fileutils {
namespace {

// Directories that a copy creates for a missing destination parent. They need search
// permission: without it the destination file could not be created inside them by anyone
// but the superuser.
constexpr mode_t kParentDirMode = 0775;
constexpr mode_t kNewFileMode = 0775;
constexpr std::size_t kCopyBufferSize = 128 * 1024;

// CopyFile, telling the caller whether the destination was opened (and so created or
// truncated) before a failure: only then is there anything of the copy's own to remove.
errors::Error CopyFileReportingDestination(const BasePathFs& fs, std::string_view src,
                                           std::string_view dst, bool* dst_touched) {
  *dst_touched = false;
  DV_ASSIGN_OR_RETURN(File in, fs.Open(src));
  DV_RETURN_IF_ERROR(fs.MkdirAll(slashpath::Dir(slashpath::CleanAbs(dst)), kParentDirMode));
  DV_ASSIGN_OR_RETURN(File out, fs.OpenFile(dst, O_RDWR | O_CREAT | O_TRUNC, kNewFileMode));
  *dst_touched = true;

  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  while (true) {
    DV_ASSIGN_OR_RETURN(std::size_t got, in.Read(buf.get(), kCopyBufferSize));
    if (got == 0) break;
    DV_RETURN_IF_ERROR(out.Write(std::string_view(buf.get(), got)));
  }

  DV_ASSIGN_OR_RETURN(FileStat st, fs.Stat(src));
  return fs.Chmod(dst, st.Perm());
}

}  // namespace

errors::Error Copy(const BasePathFs& fs, std::string_view src, std::string_view dst,
                   const PathFilter& allow) {
  std::string from = slashpath::CleanAbs(src);
  std::string to = slashpath::CleanAbs(dst);
  if (from == "/" || to == "/" || from == to) return errors::Error::Host(EINVAL);
  DV_ASSIGN_OR_RETURN(FileStat st, fs.Stat(from));
  if (st.IsDir()) return CopyDir(fs, from, to, allow);
  return CopyFile(fs, from, to);
}

errors::Error CopyDir(const BasePathFs& fs, std::string_view src, std::string_view dst,
                      const PathFilter& allow) {
  DV_ASSIGN_OR_RETURN(FileStat st, fs.Stat(src));
  DV_RETURN_IF_ERROR(fs.MkdirAll(dst, st.Perm() & 0777));

  std::vector<FileStat> entries;
  {
    DV_ASSIGN_OR_RETURN(File dir, fs.Open(src));
    DV_ASSIGN_OR_RETURN(entries, dir.ReadDir());
  }

  std::string failures;
  for (const FileStat& entry : entries) {
    std::string from = std::string(src) + "/" + entry.name;
    if (allow && !allow(slashpath::CleanAbs(from))) continue;
    std::string to = std::string(dst) + "/" + entry.name;
    errors::Error err = entry.IsDir() ? CopyDir(fs, from, to, allow) : CopyFile(fs, from, to);
    if (!err.ok()) {
      failures.append(err.message());
      failures.push_back('\n');
    }
  }
  if (!failures.empty()) return errors::Error::Message(std::move(failures));
  return {};
}

errors::Error CopyFile(const BasePathFs& fs, std::string_view src, std::string_view dst) {
  bool dst_touched = false;
  return CopyFileReportingDestination(fs, src, dst, &dst_touched);
}

errors::Error MoveFile(const BasePathFs& fs, std::string_view src, std::string_view dst) {
  if (fs.Rename(src, dst).ok()) return {};
  // The rename's own reason is not interesting: most often the two paths lie on different
  // devices, and the copy below says what is really wrong otherwise.
  bool dst_touched = false;
  errors::Error err = CopyFileReportingDestination(fs, src, dst, &dst_touched);
  if (!err.ok()) {
    // A failure before the destination was opened left it as it was; removing it then would
    // throw away a file the move never replaced.
    if (dst_touched) (void)fs.Remove(dst);
    return err;
  }
  return fs.Remove(src);
}

std::string CommonPrefix(char sep, const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  if (paths.size() == 1) return slashpath::Clean(paths[0]);

  std::string candidate = slashpath::Clean(paths[0]);
  candidate.push_back(sep);
  std::size_t limit = candidate.size();
  for (std::size_t i = 1; i < paths.size(); ++i) {
    std::string path = slashpath::Clean(paths[i]);
    path.push_back(sep);
    limit = std::min(limit, path.size());
    for (std::size_t j = 0; j < limit; ++j) {
      if (candidate[j] != path[j]) {
        limit = j;
        break;
      }
    }
  }
  for (std::size_t j = limit; j > 0; --j) {
    if (candidate[j - 1] == sep) {
      limit = j - 1;
      break;
    }
  }
  return candidate.substr(0, limit);
}

}  // namespace dirvane::fileutils
