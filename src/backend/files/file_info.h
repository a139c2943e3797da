// File information as the API shows it: `FileInfo` for one file or directory of a user's scope,
// the `Listing` of a directory's visible entries, the coarse content type ("video", "image",
// "text", ...) found from the extension and the first bytes, text content, subtitles,
// checksums and the listing's sort orders. Every path is put to the caller's `Checker` first,
// so a refused path behaves as if it were forbidden and never appears in a listing.
#ifndef DIRVANE_BACKEND_FILES_FILE_INFO_H_
#define DIRVANE_BACKEND_FILES_FILE_INFO_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/fileutils/base_fs.h"
#include "backend/fileutils/file.h"
#include "backend/users/users.h"

namespace dirvane::files {

// The access test applied to every path: true when the path may be seen. The per-request
// record of the HTTP layer implements it.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual bool Check(std::string_view path) const = 0;
  // Whether Check could refuse anything below the directory `path` other than files still
  // being written; false lets a listing skip testing its entries one by one.
  virtual bool MayRefuseWithin(std::string_view) const { return true; }
};

// What a caller asks of NewFileInfo.
struct FileOptions {
  std::shared_ptr<const fileutils::BasePathFs> Fs;
  // The path within the scope, as requested (not cleaned).
  std::string Path;
  // The caller may modify the file: "text" rather than "textImmutable".
  bool Modify = false;
  // Detect the type of a file, or read the listing of a directory.
  bool Expand = false;
  // For the entries of a listing, read each file's first bytes for type detection (the entry
  // named by Path always has them read when Expand is set).
  bool ReadHeader = false;
  std::string Token;
  // Not owned; null lets every path through.
  const files::Checker* Checker = nullptr;
  // For a text file, load the whole file into Content.
  bool Content = false;
};

struct Listing;

// The type and special bits of the mode word, above the nine permission bits.
inline constexpr std::uint32_t kModeDir = 1u << 31;
inline constexpr std::uint32_t kModeAppend = 1u << 30;
inline constexpr std::uint32_t kModeExclusive = 1u << 29;
inline constexpr std::uint32_t kModeTemporary = 1u << 28;
inline constexpr std::uint32_t kModeSymlink = 1u << 27;
inline constexpr std::uint32_t kModeDevice = 1u << 26;
inline constexpr std::uint32_t kModeNamedPipe = 1u << 25;
inline constexpr std::uint32_t kModeSocket = 1u << 24;
inline constexpr std::uint32_t kModeSetuid = 1u << 23;
inline constexpr std::uint32_t kModeSetgid = 1u << 22;
inline constexpr std::uint32_t kModeCharDevice = 1u << 21;
inline constexpr std::uint32_t kModeSticky = 1u << 20;
inline constexpr std::uint32_t kModeIrregular = 1u << 19;

// The mode word of a host st_mode: type and special bits as above, permission bits copied.
std::uint32_t ModeWord(mode_t st_mode);

// One file or directory.
struct FileInfo {
  // Present only for an expanded directory.
  std::shared_ptr<files::Listing> Listing;
  std::shared_ptr<const fileutils::BasePathFs> Fs;
  std::string Path;
  std::string Name;
  std::int64_t Size = 0;
  std::string Extension;
  fileutils::TimePoint ModTime;
  std::uint32_t Mode = 0;
  bool IsDir = false;
  bool IsSymlink = false;
  std::string Type;
  std::vector<std::string> Subtitles;
  std::string Content;
  std::map<std::string, std::string> Checksums;
  std::string Token;
  // Not written: once links are followed, the entry is neither a regular file nor a
  // directory (a pipe, socket or device), so it is never opened.
  bool Special = false;

  // Computes one digest of the file ("md5", "sha1", "sha256" or "sha512") into Checksums as
  // lower-case hex.
  errors::Error Checksum(std::string_view algo);
  // The host path that Fs maps Path to; Path itself when there is no Fs or the path cannot be
  // translated.
  std::string RealPath() const;
  // Sorts the listing, if there is one.
  void ApplySort();
};

// The visible entries of a directory.
struct Listing {
  // The items' Fs borrows this one rather than counting a reference each: requests on many
  // cores listing for the same user would contend for one counter, entry after entry. An item
  // taken out of the listing must not outlive it.
  std::shared_ptr<const fileutils::BasePathFs> Fs;
  std::vector<FileInfo> Items;
  int NumDirs = 0;
  int NumFiles = 0;
  users::Sorting Sorting;

  // Reorders Items by Sorting: "name", "size" or "modified", with the direction rules of the
  // file list (see the implementation).
  void ApplySort();
};

// The one entry point: looks at `opts.Path` as the options ask.
errors::Result<FileInfo> NewFileInfo(FileOptions opts);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the local offset,
// "Z" when that offset is zero.
std::string FormatTime(fileutils::TimePoint t);
void AppendTime(std::string& out, fileutils::TimePoint t);

boost::json::value ToJson(const FileInfo& info);
boost::json::value ToJson(const Listing& listing);

// The text of ToJson(info) serialised, written directly: a listing of many entries needs no
// tree of values first, which costs several times the text in memory and time.
std::string ToJsonText(const FileInfo& info);
void AppendJson(std::string& out, const FileInfo& info);

}  // namespace dirvane::files

#endif  // DIRVANE_BACKEND_FILES_FILE_INFO_H_
