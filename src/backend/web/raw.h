// Raw downloads below /api/raw: a file as itself (ranges, conditional requests) or a directory,
// or a selection inside it, as an archive streamed while it is built. The public share
// download serves its content through the same two operations.
#ifndef DIRVANE_BACKEND_WEB_RAW_H_
#define DIRVANE_BACKEND_WEB_RAW_H_

#include <string>
#include <vector>

#include "backend/files/file_info.h"
#include "backend/web/data.h"

namespace dirvane::web {

HandlerResult rawHandler(http::ResponseWriter& w, http::Request& r, Data& d);
// The raw answer for a described file: a named pipe as an empty download (never opened), a
// directory as an archive, anything else as itself. Public downloads answer through it too.
HandlerResult serveRaw(http::ResponseWriter& w, http::Request& r, Data& d,
                       const files::FileInfo& file);
HandlerResult rawDirHandler(http::ResponseWriter& w, http::Request& r, Data& d,
                            const files::FileInfo& file);
HandlerResult rawFileHandler(http::ResponseWriter& w, http::Request& r,
                             const files::FileInfo& file);

// "inline" for inline=true, else "attachment; filename*=utf-8''" and the escaped name.
void setContentDisposition(http::ResponseWriter& w, const http::Request& r, std::string_view name);

// The name of an archive of `paths`, without its extension: a single item's own name, else the
// name of the folder that holds them. The view's root, whose path has no name, goes by
// `root_name` (the name of the folder it is on the host), or "download" when that has none
// either. Never with the leading "_" that once marked a selection.
// Deliberate: see docs/BEHAVIOUR.md, "Archive names".
std::string archiveName(const std::vector<std::string>& paths, std::string_view root_name);

// The directory an archive of `paths` names its entries from: their common directory, or for
// a single regular file the directory that holds it, so the file keeps its name.
std::string archiveCommonDir(const fileutils::BasePathFs& fs,
                             const std::vector<std::string>& paths);

// The paths an archive of `file` holds: the "files" selection joined to the directory, or the
// directory itself.
errors::Result<std::vector<std::string>> parseQueryFiles(const http::Request& r,
                                                         const files::FileInfo& file);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_RAW_H_
