#include "backend/archive/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "backend/fileutils/copy.h"
#include "backend/fileutils/partial.h"
#include "backend/fileutils/slashpath.h"

namespace dirvane::archive {
namespace {

namespace slashpath = fileutils::slashpath;

// Read from the archive file at a time: large enough that the decompressor, not the system
// calls, sets the pace.
constexpr std::size_t kArchiveBlock = 256 * 1024;
// What unpacked entries may be, whatever the archive says: readable and writable by the
// server (a folder of 0555 could not be filled, nor one of 0000 read back), and never more
// than the plain permission bits.
constexpr mode_t kFileModeFloor = 0600;
constexpr mode_t kDirModeFloor = 0700;

errors::Error Refusal(std::string what) {
  return errors::Error::Wrap(std::move(what) + ": " + errors::ErrInvalidRequestParams.message(),
                             errors::ErrInvalidRequestParams);
}

// The extensions archives carry, longest first so ".tar.gz" goes before ".gz".
constexpr std::string_view kArchiveExtensions[] = {
    ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tar.lz4", ".tar.sz", ".tar.lzma", ".tar.z",
    ".tgz",    ".tbz2",    ".tbz",    ".txz",     ".tzst",    ".zip",    ".tar",      ".7z",
    ".gz",     ".bz2",     ".xz",     ".zst",     ".lz4",     ".rar",    ".cpio",     ".iso",
};

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  std::string_view tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// A name for the hidden folder an extraction fills; unique within this process and unlikely
// to meet another's.
std::string HiddenFolderName() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::string(fileutils::kPartialFolderPrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(now) + "-" + std::to_string(counter.fetch_add(1));
}

// The entry's name as the archive holds it: its UTF-8 form where the format tells one, the
// bytes as they are otherwise.
std::string EntryName(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry); utf8 != nullptr) return utf8;
  if (const char* raw = archive_entry_pathname(entry); raw != nullptr) return raw;
  return "";
}

std::string LinkTarget(const char* utf8, const char* raw) {
  if (utf8 != nullptr) return utf8;
  return raw != nullptr ? raw : "";
}

struct ReaderCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

class Unpacker {
 public:
  Unpacker(const fileutils::BasePathFs& into, const ExtractLimits& limits,
           fileutils::Progress* progress,
           const std::function<bool(const std::string& relative)>& allowed)
      : fs_(into), limits_(limits), progress_(progress), allowed_(allowed) {}

  errors::Error Run(int archive_fd, std::string_view label) {
    std::unique_ptr<struct archive, ReaderCloser> a(archive_read_new());
    if (a == nullptr) return errors::Error::Message("archive: out of memory");
    archive_read_support_filter_all(a.get());
    archive_read_support_format_all(a.get());
    reader_ = a.get();
    if (archive_read_open_fd(reader_, archive_fd, kArchiveBlock) != ARCHIVE_OK) {
      return Failure(label);
    }
    for (;;) {
      if (Stopped()) return fileutils::Cancelled("extract", label);
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(reader_, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return Failure(label);
      DV_RETURN_IF_ERROR(Entry(entry));
      ReportRead(1);
    }
    return FinishDirectories();
  }

 private:
  bool Stopped() const { return progress_ != nullptr && progress_->Cancelled(); }

  // What the archive library could not read is the archive's fault, not the server's.
  errors::Error Failure(std::string_view label) const {
    const char* why = archive_error_string(reader_);
    return Refusal("extract " + std::string(label) + ": " +
                   (why != nullptr ? why : "unreadable archive"));
  }

  // Tells the progress of the archive bytes read since the last report.
  void ReportRead(std::uint64_t entries) {
    const std::uint64_t consumed = static_cast<std::uint64_t>(archive_filter_bytes(reader_, -1));
    if (progress_ != nullptr) progress_->AddDone(entries, consumed - reported_);
    reported_ = consumed;
  }

  errors::Error Entry(archive_entry* entry) {
    const std::string raw_name = EntryName(entry);
    std::optional<std::string> name = CleanEntryName(raw_name);
    if (!name) return Refusal("archive entry " + raw_name + " leads outside the folder");
    if (++entries_ > limits_.max_entries && limits_.max_entries != 0) {
      return Refusal("archive holds more than " + std::to_string(limits_.max_entries) + " entries");
    }
    if (name->empty()) return {};  // the folder itself
    if (allowed_ && !allowed_(*name)) return {};
    const std::string path = "/" + *name;
    const mode_t perm = archive_entry_perm(entry) & 0777;

    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      std::optional<std::string> target = CleanEntryName(
          LinkTarget(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry)));
      if (!target || target->empty()) {
        return Refusal("archive entry " + raw_name + " links outside the folder");
      }
      // A copy of what the archive already unpacked: a hard link could tie the folder to a
      // file elsewhere, and a later write through one name would change the other.
      auto st = fs_.Lstat("/" + *target);
      if (!st.ok() || !st->IsRegular()) {
        return Refusal("archive entry " + raw_name + " links to no file of the archive");
      }
      DV_RETURN_IF_ERROR(MakeParents(path));
      DV_RETURN_IF_ERROR(ClearPlace(path));
      return fileutils::CopyFile(fs_, "/" + *target, path);
    }

    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        DV_RETURN_IF_ERROR(fs_.MkdirAll(path, kDirModeFloor));
        dirs_.emplace_back(path, perm | kDirModeFloor);
        return {};
      case AE_IFLNK: {
        std::string target =
            LinkTarget(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
        if (!LinkStaysInside(*name, target)) {
          return Refusal("archive entry " + raw_name + " links outside the folder");
        }
        DV_RETURN_IF_ERROR(MakeParents(path));
        DV_RETURN_IF_ERROR(ClearPlace(path));
        return fs_.Symlink(target, path);
      }
      case AE_IFREG:
        return File(entry, path, perm | kFileModeFloor);
      default:
        // Devices, pipes and sockets are nothing a user's folder should hold.
        return {};
    }
  }

  errors::Error MakeParents(const std::string& path) {
    return fs_.MkdirAll(slashpath::Dir(path), kDirModeFloor);
  }

  // An entry met again replaces the first one; whatever is there goes first, so a new file is
  // never written through a link the archive put in its place.
  errors::Error ClearPlace(const std::string& path) {
    auto st = fs_.Lstat(path);
    if (!st.ok()) return {};
    if (st->IsDir()) return errors::Error::Host(EISDIR, "extract", path);
    return fs_.Remove(path);
  }

  errors::Error File(archive_entry* entry, const std::string& path, mode_t mode) {
    if (archive_entry_size_is_set(entry)) {
      const auto declared =
          static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      if (limits_.max_bytes != 0 &&
          declared > limits_.max_bytes - std::min(limits_.max_bytes, written_)) {
        return TooBig();
      }
    }
    DV_RETURN_IF_ERROR(MakeParents(path));
    DV_RETURN_IF_ERROR(ClearPlace(path));
    DV_ASSIGN_OR_RETURN(fileutils::File out,
                        fs_.OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
    std::int64_t end = 0;
    for (;;) {
      const void* buf = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(reader_, &buf, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return Failure(path);
      written_ += size;
      if (written_ > limits_.max_bytes && limits_.max_bytes != 0) return TooBig();
      const std::uint64_t consumed = static_cast<std::uint64_t>(archive_filter_bytes(reader_, -1));
      if (written_ > kRatioFloorBytes &&
          written_ / std::max<std::uint64_t>(consumed, 1) >= limits_.max_ratio &&
          limits_.max_ratio != 0) {
        return Refusal("archive unpacks to more than " + std::to_string(limits_.max_ratio) +
                       " times its size");
      }
      const char* p = static_cast<const char*>(buf);
      std::size_t left = size;
      off_t at = static_cast<off_t>(offset);
      while (left > 0) {
        ssize_t n = ::pwrite(out.fd(), p, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errors::Error::FromErrno("write", path);
        p += n;
        left -= static_cast<std::size_t>(n);
        at += n;
      }
      end = std::max<std::int64_t>(end, offset + static_cast<la_int64_t>(size));
      ReportRead(0);
      if (Stopped()) return fileutils::Cancelled("extract", path);
    }
    // A sparse file's last hole has no block of its own.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end) {
      if (::ftruncate(out.fd(), static_cast<off_t>(archive_entry_size(entry))) != 0) {
        return errors::Error::FromErrno("truncate", path);
      }
    }
    // The mode again: the umask may have taken bits the archive gave.
    if (::fchmod(out.fd(), mode) != 0) return errors::Error::FromErrno("chmod", path);
    if (archive_entry_mtime_is_set(entry)) {
      struct timespec times[2] = {{0, UTIME_OMIT},
                                  {static_cast<time_t>(archive_entry_mtime(entry)),
                                   static_cast<long>(archive_entry_mtime_nsec(entry))}};
      (void)::futimens(out.fd(), times);
    }
    return {};
  }

  errors::Error TooBig() const {
    return Refusal("archive unpacks to more than " + std::to_string(limits_.max_bytes) + " bytes");
  }

  // Folders get their own modes last, the deepest first, so a read-only one was still
  // writable while its entries were made.
  errors::Error FinishDirectories() {
    std::sort(dirs_.begin(), dirs_.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [path, mode] : dirs_) DV_RETURN_IF_ERROR(fs_.Chmod(path, mode));
    return {};
  }

  const fileutils::BasePathFs& fs_;
  const ExtractLimits limits_;
  fileutils::Progress* const progress_;
  const std::function<bool(const std::string& relative)>& allowed_;
  struct archive* reader_ = nullptr;
  std::uint64_t entries_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t reported_ = 0;
  std::vector<std::pair<std::string, mode_t>> dirs_;
};

}  // namespace

std::optional<std::string> CleanEntryName(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

bool LinkStaysInside(std::string_view link_path, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::optional<std::string> at = CleanEntryName(link_path);
  if (!at || at->empty()) return false;
  // The target is read from the folder that holds the link.
  std::string dir = std::string(slashpath::Dir("/" + *at)).substr(1);
  std::string joined = dir.empty() ? std::string(target) : dir + "/" + std::string(target);
  std::optional<std::string> resolved = CleanEntryName(joined);
  return resolved.has_value();
}

std::string FolderNameOf(std::string_view archive_name) {
  for (std::string_view ext : kArchiveExtensions) {
    if (archive_name.size() > ext.size() && EndsWithNoCase(archive_name, ext)) {
      return std::string(archive_name.substr(0, archive_name.size() - ext.size()));
    }
  }
  return std::string(archive_name);
}

errors::Error Extract(const fileutils::BasePathFs& fs, std::string_view archive_path,
                      std::string_view destination, const ExtractLimits& limits,
                      fileutils::Progress* progress,
                      const std::function<bool(const std::string& relative)>& allowed) {
  // Deliberate: see docs/BEHAVIOUR.md, "Archives are unpacked whole or not at all".
  const std::string dst = slashpath::CleanAbs(destination);
  if (dst == "/") return errors::Error::Host(EINVAL, "extract", dst);
  if (fs.Lstat(dst).ok()) return errors::Error::Host(EEXIST, "extract", dst);
  DV_ASSIGN_OR_RETURN(fileutils::File in, fs.Open(archive_path));
  DV_ASSIGN_OR_RETURN(fileutils::FileStat st, in.Stat());
  if (!st.IsRegular()) return errors::Error::Host(EISDIR, "extract", archive_path);
  if (progress != nullptr) progress->AddTotals(0, static_cast<std::uint64_t>(st.Size()));

  const std::string hidden = slashpath::Join({slashpath::Dir(dst), HiddenFolderName()});
  DV_RETURN_IF_ERROR(fs.MkdirAll(hidden, kDirModeFloor));
  errors::Error err;
  // Held locked while it is filled, so the sweep at a start (of another server on the same
  // tree) leaves it alone, and removes it once a crash has let go of the lock.
  errors::Result<fileutils::File> held = fs.OpenFile(hidden, O_RDONLY | O_DIRECTORY, 0);
  if (held.ok()) (void)::flock(held->fd(), LOCK_EX | LOCK_NB);
  {
    // Rooted at the hidden folder: no name, and no link the archive made, leads out of it.
    errors::Result<fileutils::BasePathFs> into = fs.Sub(hidden);
    if (!into.ok()) {
      err = into.error();
    } else {
      Unpacker unpacker(*into, limits, progress, allowed);
      err = unpacker.Run(in.fd(), slashpath::CleanAbs(archive_path));
    }
  }
  if (err.ok()) err = fs.Chmod(hidden, 0755);
  if (err.ok()) err = fs.Rename(hidden, dst);
  if (!err.ok()) (void)fs.RemoveAll(hidden);
  return err;
}

}  // namespace dirvane::archive
