#include "backend/fileutils/copy.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "backend/fileutils/atomic_file.h"
#include "backend/fileutils/partial.h"
#include "backend/fileutils/slashpath.h"

namespace dirvane::fileutils {
namespace {

// Directories that a copy creates for a missing destination parent. They need search
// permission: without it the destination file could not be created inside them by anyone
// but the superuser.
constexpr mode_t kParentDirMode = 0775;
constexpr mode_t kNewFileMode = 0775;
constexpr std::size_t kCopyBufferSize = 128 * 1024;

errors::Error Refused(std::string_view dst) {
  return errors::Error::Host(EACCES, "copy", slashpath::CleanAbs(dst));
}

}  // namespace

errors::Error Copy(const BasePathFs& fs, std::string_view src, std::string_view dst,
                   const CopyOptions& opts) {
  std::string from = slashpath::CleanAbs(src);
  std::string to = slashpath::CleanAbs(dst);
  if (from == "/" || to == "/" || from == to) return errors::Error::Host(EINVAL);
  if (opts.destination && !opts.destination(to)) return Refused(to);
  DV_ASSIGN_OR_RETURN(FileStat st, fs.Stat(from));
  if (st.IsDir()) return CopyDir(fs, from, to, opts);
  return CopyFile(fs, from, to, opts.progress);
}

errors::Error Copy(const BasePathFs& fs, std::string_view src, std::string_view dst,
                   const PathFilter& allow) {
  return Copy(fs, src, dst, CopyOptions{.source = allow, .destination = allow});
}

namespace {

// Opens the entry `name` of the open directory `dir` without blocking; `view` is its view path
// for messages. Only regular files and directories are kept, as the view's own OpenFile does.
errors::Result<File> OpenAt(const File& dir, const std::string& name, const std::string& view,
                            int flags) {
  int fd;
  do {
    fd = ::openat(dir.fd(), name.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Error::FromErrno("open", view);
  File file(fd, view);
  DV_ASSIGN_OR_RETURN(FileStat st, file.Stat());
  if (!st.IsRegular() && !st.IsDir()) return NotRegularFile("open", view);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return errors::Error::FromErrno("open", view);
  }
  return file;
}

errors::Error CopyOpenFile(const BasePathFs& fs, File in, std::string_view dst,
                           Progress* progress) {
  DV_ASSIGN_OR_RETURN(FileStat st, in.Stat());
  // A link to a directory opens; it is refused before anything is made for it.
  if (st.IsDir()) return errors::Error::Host(EISDIR, "read", in.name());
  DV_RETURN_IF_ERROR(fs.MkdirAll(slashpath::Dir(slashpath::CleanAbs(dst)), kParentDirMode));
  DV_ASSIGN_OR_RETURN(AtomicFile out, AtomicFile::Create(fs, dst, kNewFileMode));

  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  while (true) {
    DV_ASSIGN_OR_RETURN(std::size_t got, in.Read(buf.get(), kCopyBufferSize));
    if (got == 0) break;
    DV_RETURN_IF_ERROR(out.Write(std::string_view(buf.get(), got)));
    if (progress != nullptr) {
      progress->AddDone(0, got);
      // The temporary file goes with `out`: nothing of this file shows under its name.
      if (progress->Cancelled()) return Cancelled("copy", slashpath::CleanAbs(dst));
    }
  }
  DV_RETURN_IF_ERROR(out.Chmod(st.Perm()));
  DV_ASSIGN_OR_RETURN(FileStat written, out.Commit());
  (void)written;
  if (progress != nullptr) progress->AddDone(1, 0);
  return {};
}

errors::Error CopyLink(const BasePathFs& fs, std::string_view src, std::string_view dst) {
  DV_ASSIGN_OR_RETURN(std::string target, fs.Readlink(src));
  DV_RETURN_IF_ERROR(fs.MkdirAll(slashpath::Dir(slashpath::CleanAbs(dst)), kParentDirMode));
  return fs.Symlink(target, dst);
}

// Copies the open directory `dir` (view path `src`). Its entries are opened relative to it,
// never by their paths: a directory that is swapped for a link while the copy runs would
// otherwise lead the copy into whatever the link points to. A directory entry is opened
// without following a link, so it is the directory that was listed or nothing; a link to a
// file is read through the view, as a single file is, and never out of it.
errors::Error CopyOpenDir(const BasePathFs& fs, File dir, std::string_view src,
                          std::string_view dst, const CopyOptions& opts) {
  DV_ASSIGN_OR_RETURN(FileStat st, dir.Stat());
  DV_RETURN_IF_ERROR(fs.MkdirAll(dst, st.Perm() & 0777));
  DV_ASSIGN_OR_RETURN(std::vector<FileStat> entries, dir.ReadDir());

  std::string failures;
  auto fail = [&failures](const errors::Error& err) {
    failures.append(err.message());
    failures.push_back('\n');
  };
  for (const FileStat& entry : entries) {
    if (opts.progress != nullptr && opts.progress->Cancelled()) {
      return Cancelled("copy", slashpath::CleanAbs(src));
    }
    // Half a file that another request is still writing is not part of the tree yet.
    if (IsPartialName(entry.name)) continue;
    std::string from = std::string(src) + "/" + entry.name;
    if (opts.source && !opts.source(slashpath::CleanAbs(from))) continue;
    std::string to = std::string(dst) + "/" + entry.name;
    if (opts.destination && !opts.destination(slashpath::CleanAbs(to))) continue;
    std::string view = slashpath::CleanAbs(from);
    errors::Error err;
    if (entry.IsDir()) {
      errors::Result<File> sub = OpenAt(dir, entry.name, view, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      err = sub.ok() ? CopyOpenDir(fs, std::move(sub).value(), from, to, opts) : sub.error();
      if (opts.progress != nullptr && !IsCancelled(err)) opts.progress->AddDone(1, 0);
    } else if (entry.IsSymlink()) {
      // Read through the view, which follows the link only as far as it stays inside. One
      // that leads out is copied as the link it is: its target is none of the tree's content.
      errors::Result<File> in = fs.Open(from);
      if (in.ok()) {
        err = CopyOpenFile(fs, std::move(in).value(), to, opts.progress);
      } else if (errors::IsLinkOutside(in.error())) {
        err = CopyLink(fs, from, to);
        if (opts.progress != nullptr) opts.progress->AddDone(1, 0);
      } else {
        err = in.error();
      }
    } else {
      errors::Result<File> in = OpenAt(dir, entry.name, view, O_RDONLY | O_NOFOLLOW);
      err = in.ok() ? CopyOpenFile(fs, std::move(in).value(), to, opts.progress) : in.error();
    }
    // A stop is no failure of one entry: the whole copy ends here.
    if (IsCancelled(err)) return err;
    if (!err.ok()) fail(err);
  }
  if (!failures.empty()) return errors::Error::Message(std::move(failures));
  return {};
}

}  // namespace

errors::Error CopyDir(const BasePathFs& fs, std::string_view src, std::string_view dst,
                      const CopyOptions& opts) {
  DV_ASSIGN_OR_RETURN(File dir, fs.OpenFile(src, O_RDONLY | O_DIRECTORY, 0));
  return CopyOpenDir(fs, std::move(dir), src, dst, opts);
}

errors::Error CopyFile(const BasePathFs& fs, std::string_view src, std::string_view dst,
                       Progress* progress) {
  DV_ASSIGN_OR_RETURN(File in, fs.Open(src));
  return CopyOpenFile(fs, std::move(in), dst, progress);
}

errors::Error MoveFile(const BasePathFs& fs, std::string_view src, std::string_view dst,
                       Progress* progress) {
  if (fs.Rename(src, dst).ok()) return {};
  // The rename's own reason is not interesting: most often the two paths lie on different
  // devices, and the copy below says what is really wrong otherwise. A failed copy never
  // touched the destination, so there is nothing of its own to clean up.
  DV_RETURN_IF_ERROR(CopyFile(fs, src, dst, progress));
  return fs.Remove(src);
}

TreeSize CountTree(const BasePathFs& fs, std::string_view root, const PathFilter& allow) {
  TreeSize size;
  const std::string top = slashpath::CleanAbs(root);
  fs.Walk(top, [&](const std::string& path, const FileStat* info, const errors::Error&) {
    if (info == nullptr) return WalkStep::kContinue;
    const bool is_top = path == top;
    if (!is_top && (IsPartialName(slashpath::Base(path)) || (allow && !allow(path)))) {
      // For anything but a directory, kSkipDir would skip its siblings too.
      return info->IsDir() ? WalkStep::kSkipDir : WalkStep::kContinue;
    }
    if (!is_top || !info->IsDir()) ++size.entries;
    if (info->IsRegular()) size.bytes += static_cast<std::uint64_t>(info->Size());
    return WalkStep::kContinue;
  });
  return size;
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
