#include "backend/web/raw.h"

#include <fcntl.h>

#include <atomic>
#include <boost/locale/utf.hpp>

#include "backend/archive/archive.h"
#include "backend/archive/tree.h"
#include "backend/fileutils/copy.h"
#include "backend/fileutils/file.h"
#include "backend/fileutils/slashpath.h"
#include "backend/http/serve_content.h"
#include "backend/http/text.h"
#include "backend/log/log.h"
#include "backend/mime/mime.h"
#include "backend/web/permissions.h"
#include "backend/web/security_policy.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace slashpath = fileutils::slashpath;

// Types a browser runs as an active document. Shown inline from a user's files they could
// script against this origin, so they are sandboxed.
bool IsActiveDocument(std::string_view content_type) {
  std::string_view mime = content_type.substr(0, content_type.find(';'));
  return mime == "text/html" || mime == "text/xml" || mime == "application/xml" ||
         mime == "text/xsl" || mime.ends_with("+xml");
}

// The name as a header that declares UTF-8 may carry it: host names are bytes, and a
// sequence that is not UTF-8 becomes U+FFFD, one per byte, as the usual encoders do.
std::string ReplaceInvalidUtf8(std::string_view s) {
  namespace utf = boost::locale::utf;
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    const char* start = p;
    utf::code_point c = utf::utf_traits<char>::decode(p, end);
    if (c == utf::illegal || c == utf::incomplete) {
      out.append("\xEF\xBF\xBD");
      p = start + 1;
    } else {
      out.append(start, p);
    }
  }
  return out;
}

// A pipe, a socket or a device, however reached, is answered as a named pipe is: its name
// and no content. Opening it could wait forever for a writer, have effects of its own (a
// tape rewinds), or, for a device like /dev/zero, yield bytes without end.
// Deliberate: see docs/BEHAVIOUR.md, "Special files are answered by their name alone".
HandlerResult AnswerSpecialFile(http::ResponseWriter& w, const http::Request& r,
                                std::string_view name) {
  setContentDisposition(w, r, name);
  w.WriteHeader(200);
  return {0, {}};
}

}  // namespace

void setContentDisposition(http::ResponseWriter& w, const http::Request& r, std::string_view name) {
  if (r.Query("inline") == "true") {
    w.Header().Set("Content-Disposition", "inline");
  } else {
    w.Header().Set("Content-Disposition", "attachment; filename*=utf-8''" +
                                              http::PathSegmentEscape(ReplaceInvalidUtf8(name)));
  }
}

errors::Result<std::vector<std::string>> parseQueryFiles(const http::Request& r,
                                                         const files::FileInfo& file) {
  std::vector<std::string> paths;
  std::string selection = r.Query("files");
  if (selection.empty()) {
    paths.push_back(slashpath::Clean(file.Path));
    return paths;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t comma = selection.find(',', start);
    std::string piece = selection.substr(start, comma == std::string::npos ? comma : comma - start);
    // A "+" in a name is a plus sign, not an encoded blank.
    std::string escaped;
    for (char c : piece) {
      if (c == '+') {
        escaped += "%2B";
      } else {
        escaped.push_back(c);
      }
    }
    DV_ASSIGN_OR_RETURN(std::string name, http::QueryUnescape(escaped));
    paths.push_back(slashpath::Join({file.Path, slashpath::CleanAbs(name)}));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return paths;
}

std::string archiveName(const std::vector<std::string>& paths, std::string_view root_name) {
  const auto nameless = [](std::string_view name) {
    return name.empty() || name == "." || name == "/";
  };
  // A selection was once marked by a leading "_", which for a view whose root has no name on
  // the host left "_" alone as the name.
  std::string name = slashpath::Base(slashpath::CleanAbs(fileutils::CommonPrefix('/', paths)));
  if (!nameless(name)) return name;
  if (!nameless(root_name)) return std::string(root_name);
  return "download";
}

std::string archiveCommonDir(const fileutils::BasePathFs& fs,
                             const std::vector<std::string>& paths) {
  std::string common_dir = fileutils::CommonPrefix('/', paths);
  // A selection of one regular file is archived under its own name, inside its directory.
  if (paths.size() == 1 && paths[0] == common_dir) {
    if (auto st = fs.Stat(common_dir); st.ok() && st->IsRegular()) {
      common_dir = slashpath::Dir(common_dir);
    }
  }
  return common_dir;
}

HandlerResult rawFileHandler(http::ResponseWriter& w, http::Request& r,
                             const files::FileInfo& file) {
  // What the path leads to, links followed, before anything is opened.
  auto target = file.Fs->Stat(file.Path);
  // Deliberate: see docs/BEHAVIOUR.md, "Downloads of what cannot be looked at".
  if (!target.ok()) return Mapped(target.error());
  if (!target->IsRegular()) return AnswerSpecialFile(w, r, file.Name);
  // It could have been swapped since: opened without blocking and without becoming a
  // controlling terminal, the descriptor itself says what it is, and its size is the one that
  // counts.
  auto opened = file.Fs->OpenFile(file.Path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!opened.ok()) return Mapped(opened.error());
  fileutils::File f = std::move(*opened);
  auto st = f.Stat();
  if (!st.ok()) return Mapped(st.error(), ErrorSite::kServer);
  if (!st->IsRegular()) return AnswerSpecialFile(w, r, file.Name);
  setContentDisposition(w, r, file.Name);
  w.Header().Set("Cache-Control", "private");
  w.Header().Set("X-Content-Type-Options", "nosniff");

  std::string content_type = mime::TypeByExtension(file.Extension);
  if (content_type.empty()) {
    char head[512];
    auto n = f.ReadAt(head, sizeof head, 0);
    content_type = std::string(mime::DetectContentType(std::string_view(head, n.ok() ? *n : 0)));
  }
  // Deliberate: see docs/BEHAVIOUR.md, "A user's document shown inline".
  if (r.Query("inline") == "true" && IsActiveDocument(content_type)) {
    w.Header().Set("Content-Security-Policy", kDocumentPolicy);
  }
  errors::Error err = http::ServeContent(
      w, r, file.Name,
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(file.ModTime), f.fd(),
      static_cast<std::uint64_t>(st->Size()), content_type);
  return {0, err};
}

HandlerResult rawDirHandler(http::ResponseWriter& w, http::Request& r, Data& d,
                            const files::FileInfo& file) {
  auto paths = parseQueryFiles(r, file);
  // Kept for existing clients: see docs/BEHAVIOUR.md, "Names that do not decode: 500".
  if (!paths.ok()) return Mapped(paths.error());
  auto format = archive::ParseFormat(r.Query("algo"));
  // Kept for existing clients: see docs/BEHAVIOUR.md, "An unknown archive format: 500".
  if (!format.ok()) return Mapped(format.error());

  const fileutils::BasePathFs& fs = *file.Fs;
  const std::string common_dir = archiveCommonDir(fs, *paths);
  std::string name = archiveName(*paths, file.Name);
  name += archive::Extension(*format);
  w.Header().Set("Content-Disposition", "attachment; filename*=utf-8''" +
                                            http::PathSegmentEscape(ReplaceInvalidUtf8(name)));

  std::atomic<bool> sink_failed = false;
  archive::Writer writer(*format, [&](std::string_view bytes) {
    errors::Error err = w.Write(bytes);
    if (!err.ok()) sink_failed = true;
    return err;
  });
  if (errors::Error err = writer.Start(); !err.ok()) return Mapped(err, ErrorSite::kServer);

  archive::TreeOptions options;
  options.allowed = [&d](const std::string& path) { return d.Check(path); };
  options.log = [](const std::string& line) { log::Print(line); };
  archive::AddTrees(writer, fs, *paths, common_dir, options);
  errors::Error err = writer.Finish();
  return {0, sink_failed ? err : errors::Error()};
}

HandlerResult rawHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  if (Decision may = MayDownload(d.user->Perm); !may.allowed()) return may.refusal();
  files::FileOptions opts;
  opts.Fs = d.user->Fs;
  opts.Path = r.Path();
  opts.Modify = d.user->Perm.Modify;
  opts.ReadHeader = d.server->TypeDetectionByHeader;
  opts.Checker = &d;
  auto file = files::NewFileInfo(std::move(opts));
  if (!file.ok()) return Mapped(file.error());

  return serveRaw(w, r, d, *file);
}

HandlerResult serveRaw(http::ResponseWriter& w, http::Request& r, Data& d,
                       const files::FileInfo& file) {
  if ((file.Mode & files::kModeNamedPipe) != 0) {
    // The pipe is never opened: reading it could block forever or consume someone's data.
    setContentDisposition(w, r, file.Name);
    w.WriteHeader(200);
    return {0, {}};
  }
  if (file.IsDir) return rawDirHandler(w, r, d, file);
  return rawFileHandler(w, r, file);
}

}  // namespace dirvane::web
