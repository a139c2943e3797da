// Earlier contents of files: kept as a hard link of the old file into the versions directory
// of its top just before a new content is renamed onto it, so keeping one costs no copy.
#ifndef DIRVANE_BACKEND_RECYCLE_VERSIONS_H_
#define DIRVANE_BACKEND_RECYCLE_VERSIONS_H_

#include <functional>
#include <optional>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/fileutils/file.h"
#include "backend/recycle/store.h"
#include "backend/recycle/trash.h"
#include "backend/settings/settings.h"

namespace dirvane::recycle {

// Keeps the regular file at `item` as a version (when there is one, and `set.Keep` is not 0),
// then runs `replace`, which puts a new content in its place. A failed `replace` drops the
// version again, since the content it kept is still the current one. Versions beyond
// `set.Keep` go, oldest first. Every path that overwrites a file's content goes through here.
// `kept`, when given, receives the version kept (none when nothing was).
errors::Error ReplaceKeeping(const Bin& bin, const Item& item, const settings::VersionSettings& set,
                             const std::function<errors::Error()>& replace,
                             std::optional<Version>* kept = nullptr);
// The version `id` of the file at `root_path`; ErrNotExist for any other.
errors::Result<Version> FindVersion(const Bin& bin, const std::string& root_path,
                                    const std::string& id);
// Opens the kept content for reading.
errors::Result<fileutils::File> OpenVersion(const Bin& bin, const Version& v);
// Makes the version the file's content again; the current content becomes a version.
errors::Error RestoreVersion(const Bin& bin, const Item& item, const Version& v,
                             const settings::VersionSettings& set);
// Makes the version the file's content again without keeping the current one: takes back a
// write refused after it was done.
errors::Error PutBack(const Bin& bin, const Item& item, const Version& v);
// Removes the version's content and record.
errors::Error DropVersion(const Bin& bin, const Version& v);
// Removes what a crash in the middle of keeping, restoring or dropping a version leaves:
// records whose content is gone, and contents without a record older than an hour (younger
// ones may be saves on their way).
errors::Error SweepOrphans(const Bin& bin, std::int64_t now);

}  // namespace dirvane::recycle

#endif  // DIRVANE_BACKEND_RECYCLE_VERSIONS_H_
