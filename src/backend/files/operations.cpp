/*
 * Writes a stream to a file through a temporary one, derives an entity tag from file attributes,
 * and offers two path helpers. writeFile returns the attributes that Commit gives, which ETagOf
 * can turn into a tag. checkParent works on the path text alone, while addVersionSuffix asks the
 * file system about each candidate.
 */
#include "backend/files/operations.h"

#include <cstdio>

#include "backend/fileutils/atomic_file.h"
#include "backend/fileutils/slashpath.h"

namespace dirvane::files {

errors::Result<fileutils::FileStat> writeFile(const fileutils::BasePathFs& fs,
                                              std::string_view path, const fileutils::ReadFn& read,
                                              const fileutils::SpliceFn& splice) {
  // The directory must exist before Create, which puts its temporary file beside the target.
  DV_RETURN_IF_ERROR(fs.MkdirAll(fileutils::slashpath::Dir(path), kWriteMode));
  DV_ASSIGN_OR_RETURN(fileutils::AtomicFile file,
                      fileutils::AtomicFile::Create(fs, path, kWriteMode));
  DV_RETURN_IF_ERROR(splice ? fileutils::SpliceInto(file, splice)
                            : fileutils::StreamInto(file, read));
  return file.Commit();
}

std::string ETagOf(const fileutils::FileStat& st) {
  const auto nanos = st.ModTime().time_since_epoch().count();
  char etag[64];
  // At most 16 hex digits per number, two quotes and the terminator make 35 bytes, so the buffer
  // cannot truncate.
  std::snprintf(etag, sizeof etag, "\"%llx%llx\"", static_cast<unsigned long long>(nanos),
                static_cast<unsigned long long>(st.Size()));
  return etag;
}

errors::Error checkParent(std::string_view source, std::string_view destination) {
  std::string src = fileutils::slashpath::Clean(source);
  std::string dst = fileutils::slashpath::Clean(destination);
  if (fileutils::slashpath::IsAbs(src) != fileutils::slashpath::IsAbs(dst)) {
    return errors::Error::Message("Rel: can't make " + dst + " relative to " + src);
  }
  if (src == dst) return {};
  // The destination lies inside the source when it continues the source's path.
  std::string prefix = src == "/" ? "/" : (src == "." ? "" : src + "/");
  // The slash in the prefix keeps siblings apart: for /a/b, /a/b/c is inside but /a/bc is not. An
  // empty prefix means the source is ".", which holds every relative path that does not climb out
  // through "..".
  bool inside = prefix.empty() ? !(dst == ".." || dst.starts_with("../")) : dst.starts_with(prefix);
  return inside ? errors::ErrSourceIsParent : errors::Error();
}

std::string addVersionSuffix(std::string_view path, const fileutils::BasePathFs& fs) {
  std::size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last dot of the name counts: a.tar.gz becomes a.tar(1).gz, and .profile, being all
  // extension, becomes (1).profile.
  std::size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  std::string_view base = name.substr(0, name.size() - ext.size());
  std::string candidate(path);
  for (int n = 1; fs.Stat(candidate).ok(); ++n) {
    candidate = fileutils::slashpath::Join(
        {dir, std::string(base) + "(" + std::to_string(n) + ")" + std::string(ext)});
  }
  return candidate;
}

}  // namespace dirvane::files
