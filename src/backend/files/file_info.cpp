/*
 * Builds a FileInfo from a path in a scope, and later computes digests and the host path for it.
 * NewFileInfo turns down malformed and refused paths before it touches the file system. statEntry
 * then fills the fields from the entry itself and, for a link, from its target. An expanded entry
 * goes on to the listing reader or to type detection. Checksum and RealPath work from the Fs and
 * Path kept in the FileInfo, so they need no options again.
 */
#include "backend/files/file_info.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "backend/files/internal/entry.h"
#include "backend/fileutils/slashpath.h"
#include "backend/strings/strings.h"

namespace dirvane::files {
namespace {

errors::Error NoFileSystem() { return errors::Error::Message("no file system for the path"); }

// `leads_out`, when given, receives the refusal of a link whose target lies outside the view.
errors::Result<FileInfo> statEntry(const FileOptions& opts, errors::Error* leads_out = nullptr) {
  DV_ASSIGN_OR_RETURN(fileutils::FileStat own, opts.Fs->Lstat(opts.Path));
  FileInfo info;
  info.Fs = opts.Fs;
  info.Path = opts.Path;
  info.Name = own.name;
  internal::FillFromStat(own.sys, &info);
  info.IsSymlink = (info.Mode & kModeSymlink) != 0;
  info.Extension = fileutils::slashpath::Ext(info.Name);
  info.Token = opts.Token;
  if (info.IsSymlink) {
    // Name, time and mode stay the link's own; a dangling link is still a valid answer.
    errors::Result<fileutils::FileStat> target = opts.Fs->Stat(opts.Path);
    // When the target cannot be reached, Size and IsDir stay as FillFromStat left them for the
    // link itself.
    if (target.ok()) {
      info.Size = target->Size();
      info.IsDir = target->IsDir();
      info.Special = !target->IsRegular() && !target->IsDir();
    } else if (leads_out != nullptr && errors::IsLinkOutside(target.error())) {
      *leads_out = target.error();
    }
  }
  return info;
}

// Names match exactly, in lower case; null makes Checksum answer ErrInvalidOption.
const EVP_MD* DigestByName(std::string_view algo) {
  if (algo == "md5") return EVP_md5();
  if (algo == "sha1") return EVP_sha1();
  if (algo == "sha256") return EVP_sha256();
  if (algo == "sha512") return EVP_sha512();
  return nullptr;
}

}  // namespace

std::uint32_t ModeWord(mode_t st_mode) {
  std::uint32_t word = st_mode & 0777;
  // The type is compared as one field under S_IFMT, not bit by bit, because type codes share bits:
  // S_IFBLK (060000) contains S_IFDIR (040000). A directory of st_mode 041777 becomes kModeDir |
  // kModeSticky | 0777.
  switch (st_mode & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFDIR:
      word |= kModeDir;
      break;
    case S_IFLNK:
      word |= kModeSymlink;
      break;
    case S_IFIFO:
      word |= kModeNamedPipe;
      break;
    case S_IFSOCK:
      word |= kModeSocket;
      break;
    case S_IFBLK:
      word |= kModeDevice;
      break;
    case S_IFCHR:
      word |= kModeDevice | kModeCharDevice;
      break;
    default:
      word |= kModeIrregular;
      break;
  }
  if ((st_mode & S_ISUID) != 0) word |= kModeSetuid;
  if ((st_mode & S_ISGID) != 0) word |= kModeSetgid;
  if ((st_mode & S_ISVTX) != 0) word |= kModeSticky;
  return word;
}

errors::Result<FileInfo> NewFileInfo(FileOptions opts) {
  // The C file APIs would cut the path at a NUL byte and look at another file than the one
  // the rules were asked about.
  if (opts.Path.find('\0') != std::string::npos) return errors::ErrInvalidRequestParams;
  if (opts.Fs == nullptr) return NoFileSystem();
  // Asked before Lstat, so a refused path gives the same EACCES whether or not it exists.
  if (opts.Checker != nullptr && !opts.Checker->Check(opts.Path)) {
    return errors::Error::Host(EACCES);
  }

  errors::Error leads_out;
  DV_ASSIGN_OR_RETURN(FileInfo info, statEntry(opts, &leads_out));
  if (!opts.Expand) return info;
  // Described, a link is what it is; expanded, it is what it leads to, which lies outside.
  if (!leads_out.ok()) return leads_out;
  // For a link this is the target's value, so an expanded link to a directory is listed like the
  // directory.
  if (info.IsDir) {
    DV_RETURN_IF_ERROR(internal::readListing(&info, opts.Checker, opts.ReadHeader));
    return info;
  }
  DV_RETURN_IF_ERROR(internal::detectType(&info, opts.Modify, opts.Content, true));
  return info;
}

errors::Error FileInfo::Checksum(std::string_view algo) {
  if (IsDir) return errors::ErrIsDirectory;
  if (Fs == nullptr) return NoFileSystem();
  // Opened before the algorithm is looked up, so a missing file is reported ahead of an unknown
  // name.
  DV_ASSIGN_OR_RETURN(fileutils::File file, Fs->Open(Path));
  const EVP_MD* md = DigestByName(algo);
  if (md == nullptr) return errors::ErrInvalidOption;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return errors::Error::Message("checksum: cannot start the digest");
  }
  std::string buf(internal::kReadChunk, '\0');
  while (true) {
    DV_ASSIGN_OR_RETURN(std::size_t got, file.Read(buf.data(), buf.size()));
    // A read of zero bytes is the end of the file; a failed read has already returned, leaving
    // Checksums as it was.
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return errors::Error::Message("checksum: cannot finish the digest");
  }
  // Stored under the name as asked for, so digests of several algorithms gather in one FileInfo
  // and a repeated call replaces its own entry.
  Checksums[std::string(algo)] =
      strings::Hex(std::string_view(reinterpret_cast<const char*>(digest), len));
  return {};
}

std::string FileInfo::RealPath() const {
  if (Fs == nullptr) return Path;
  errors::Result<std::string> host = Fs->Resolve(Path);
  return host.ok() ? *host : Path;
}

}  // namespace dirvane::files
