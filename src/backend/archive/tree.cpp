#include "backend/archive/tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "backend/fileutils/file.h"
#include "backend/fileutils/slashpath.h"

namespace dirvane::archive {
namespace {

namespace slashpath = fileutils::slashpath;

// A directory as the host knows it, whatever path reached it.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

bool Archivable(const fileutils::FileStat& st) { return st.IsDir() || st.IsRegular(); }

errors::Error NotArchivable() { return errors::Error::Message("not a regular file or directory"); }

class TreeWalk {
 public:
  TreeWalk(Writer& writer, const fileutils::BasePathFs& fs, const std::string& common_dir,
           const TreeOptions& options)
      : writer_(writer), fs_(fs), common_dir_(common_dir), options_(options) {}

  void AddTop(const std::string& path) {
    if (errors::Error err = Add(path); !err.ok()) Report(path, err);
  }

  void Summarize() {
    if (unreported_ > 0 && options_.log) {
      options_.log("Failed to archive " + std::to_string(unreported_) + " more entries");
    }
  }

 private:
  errors::Error Add(const std::string& path);

  // Logs the first few failures of an archive one by one and only counts the rest: a tree
  // with thousands of unreadable entries must not flood the log.
  void Report(const std::string& path, const errors::Error& err) {
    if (!writer_.ok()) return;  // the client is gone; what follows is no fault of the entry
    if (reported_ >= kMaxLoggedEntries) {
      ++unreported_;
      return;
    }
    ++reported_;
    if (options_.log) options_.log("Failed to archive " + path + ": " + err.message());
  }

  std::string EntryName(const std::string& path) const {
    std::string_view rest = path;
    rest.remove_prefix(std::min(common_dir_.size(), rest.size()));
    if (rest.starts_with('/')) rest.remove_prefix(1);
    return std::string(rest);
  }

  Writer& writer_;
  const fileutils::BasePathFs& fs_;
  const std::string& common_dir_;
  const TreeOptions& options_;
  // The directories the walk is inside of, outermost first.
  std::vector<DirId> ancestors_;
  std::size_t reported_ = 0;
  std::size_t unreported_ = 0;
};

errors::Error TreeWalk::Add(const std::string& path) {
  if (options_.allowed && !options_.allowed(path)) return {};
  // Special files are recognised before they are opened: opening a pipe waits for a writer,
  // and opening a device can have effects of its own.
  DV_ASSIGN_OR_RETURN(fileutils::FileStat seen, fs_.Stat(path));
  if (!Archivable(seen)) return NotArchivable();
  // The entry could have been replaced since; without blocking and without becoming a
  // controlling terminal, the open descriptor is asked what it really is, and only that
  // answer counts from here on.
  DV_ASSIGN_OR_RETURN(fileutils::File file,
                      fs_.OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
  DV_ASSIGN_OR_RETURN(fileutils::FileStat st, file.Stat());
  if (!Archivable(st)) return NotArchivable();

  const DirId id{st.sys.st_dev, st.sys.st_ino};
  if (st.IsDir() && std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) {
    return errors::Error::Message("a link back to a directory that holds it");
  }

  if (path != common_dir_) {
    EntryAttributes attrs;
    attrs.mode = st.Perm();
    attrs.size = st.Size();
    attrs.mtime =
        std::chrono::duration_cast<std::chrono::seconds>(st.ModTime().time_since_epoch()).count();
    attrs.is_dir = st.IsDir();
    DV_RETURN_IF_ERROR(writer_.AddEntry(EntryName(path), attrs, file.fd()));
    if (options_.progress != nullptr) {
      options_.progress->AddDone(1, st.IsDir() ? 0 : static_cast<std::uint64_t>(st.Size()));
    }
  }
  if (!st.IsDir()) return {};

  DV_ASSIGN_OR_RETURN(std::vector<std::string> names, file.ReadDirNames());
  // The names are all read; the descriptor is not needed below, so a deep tree holds one
  // descriptor at a time rather than one per level.
  (void)file.Close();
  ancestors_.push_back(id);
  for (const std::string& name : names) {
    if (!writer_.ok()) break;
    if (options_.progress != nullptr && options_.progress->Cancelled()) break;
    std::string child = slashpath::Join({path, name});
    if (errors::Error err = Add(child); !err.ok()) Report(child, err);
  }
  ancestors_.pop_back();
  return {};
}

}  // namespace

void AddTrees(Writer& writer, const fileutils::BasePathFs& fs,
              const std::vector<std::string>& paths, const std::string& common_dir,
              const TreeOptions& options) {
  TreeWalk walk(writer, fs, common_dir, options);
  for (const std::string& path : paths) {
    if (!writer.ok()) break;
    if (options.progress != nullptr && options.progress->Cancelled()) break;
    walk.AddTop(path);
  }
  walk.Summarize();
}

}  // namespace dirvane::archive
