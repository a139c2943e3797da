#include "backend/web/extract.h"

#include <boost/json/object.hpp>
#include <string>
#include <utility>

#include "backend/archive/archive.h"
#include "backend/archive/extract.h"
#include "backend/archive/tree.h"
#include "backend/files/operations.h"
#include "backend/fileutils/atomic_file.h"
#include "backend/fileutils/copy.h"
#include "backend/fileutils/slashpath.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"
#include "backend/web/permissions.h"
#include "backend/web/raw.h"
#include "backend/web/tasks.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace slashpath = fileutils::slashpath;

// A body of a few paths; anything larger is no request of this route.
constexpr std::size_t kMaxExtractBody = 64 * 1024;

// What extracting or compressing made, as the quick answer gives it.
HandlerResult AnswerPath(http::ResponseWriter& w, http::Request& r,
                         const errors::Result<std::string>& outcome) {
  // A refused archive says why: which entry, or which limit.
  if (!outcome.ok()) return MappedWithReason(outcome.error());
  boost::json::object body;
  body["path"] = *outcome;
  return renderJSON(w, r, body);
}

// The folder an archive unpacks to when the body names none: beside it, after its name.
std::string DefaultFolder(const std::string& archive_path) {
  return slashpath::Join(
      {slashpath::Dir(archive_path), archive::FolderNameOf(slashpath::Base(archive_path))});
}

}  // namespace

HandleFunc extractHandler(std::shared_ptr<tasks::Registry> registry) {
  return [registry](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
    const std::string source = slashpath::CleanAbs(r.Path());
    if (!d.user->Perm.Download || !d.Check(source)) return Refuse(Refusal::kForbidden);
    const fileutils::BasePathFs& fs = *d.user->Fs;
    auto st = fs.Stat(source);
    if (!st.ok()) return Mapped(st.error());
    if (!st->IsRegular()) return Refuse(Refusal::kMalformed);

    errors::Result<std::string> body = r.ReadAllBody(kMaxExtractBody);
    if (!body.ok()) return Mapped(body.error(), ErrorSite::kRequestBody);
    std::string destination;
    if (!body->empty()) {
      auto parsed = jsoncodec::Parse(*body);
      if (!parsed.ok()) return Mapped(parsed.error(), ErrorSite::kRequestBody);
      errors::Error err = jsoncodec::DecodeObject(*parsed, "extract",
                                                  {{"destination", jsoncodec::Into(&destination)}});
      if (!err.ok()) return Mapped(err, ErrorSite::kRequestBody);
    }
    destination = destination.empty() ? DefaultFolder(source) : slashpath::CleanAbs(destination);
    if (destination == "/") return Refuse(Refusal::kForbidden);
    destination = files::addVersionSuffix(destination, fs);
    if (Decision may = MayCreate(d.user->Perm, d, destination); !may.allowed()) {
      return may.refusal();
    }
    if (!d.Check(destination + "/")) return Refuse(Refusal::kForbidden);

    auto data = std::make_shared<Data>(d);
    const archive::ExtractLimits limits{.max_bytes = d.settings->Extract.MaxBytes,
                                        .max_entries = d.settings->Extract.MaxEntries,
                                        .max_ratio = d.settings->Extract.MaxRatio};
    return RunAsTask(
        w, r, d, *registry, tasks::Kind::kExtract, source, destination,
        [data, limits, source, destination](tasks::Task& task) -> errors::Result<std::string> {
          const fileutils::BasePathFs& fs = *data->user->Fs;
          // Entries land where the rules may hide them; those are left out, as a copy leaves
          // them, so nothing is made that its owner could not see.
          auto allowed = [&](const std::string& relative) {
            return data->Check(destination + "/" + relative);
          };
          // The folder appears whole, like an uploaded file, inside the upload hooks.
          errors::Error err = data->RunHook(
              [&] { return archive::Extract(fs, source, destination, limits, &task, allowed); },
              "upload", destination, "", *data->user);
          if (!err.ok()) return err;
          return destination;
        },
        AnswerPath);
  };
}

namespace {

// Packs `items` into a new archive at `destination`, written beside it and renamed into place
// when complete. Entries are walked as the archive download walks them: what the rules hide is
// left out, links are archived as what they point to.
errors::Error Compress(const Data& d, const std::vector<std::string>& items,
                       const std::string& destination, archive::Format format, tasks::Task& task) {
  const fileutils::BasePathFs& fs = *d.user->Fs;
  auto allow = [&d](std::string_view path) { return d.Check(path); };
  for (const std::string& item : items) {
    fileutils::TreeSize size = fileutils::CountTree(fs, item, allow);
    task.AddTotals(size.entries, size.bytes);
  }
  DV_ASSIGN_OR_RETURN(fileutils::AtomicFile out,
                      fileutils::AtomicFile::Create(fs, destination, files::kWriteMode & 0664));
  archive::Writer writer(format, [&](std::string_view bytes) -> errors::Error {
    // The temporary file goes with `out`; nothing shows under the archive's name.
    if (task.Cancelled()) return fileutils::Cancelled("compress", destination);
    return out.Write(bytes);
  });
  DV_RETURN_IF_ERROR(writer.Start());
  archive::TreeOptions options;
  options.allowed = [&d](const std::string& path) { return d.Check(path); };
  options.log = [](const std::string& line) { log::Print(line); };
  options.progress = &task;
  archive::AddTrees(writer, fs, items, archiveCommonDir(fs, items), options);
  DV_RETURN_IF_ERROR(writer.Finish());
  if (task.Cancelled()) return fileutils::Cancelled("compress", destination);
  DV_ASSIGN_OR_RETURN(fileutils::FileStat written, out.Commit());
  (void)written;
  return {};
}

}  // namespace

HandleFunc compressHandler(std::shared_ptr<tasks::Registry> registry) {
  return [registry](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
    errors::Result<std::string> body = r.ReadAllBody(kMaxExtractBody);
    if (!body.ok()) return Mapped(body.error(), ErrorSite::kRequestBody);
    std::vector<std::string> items;
    std::string algo;
    {
      auto parsed = jsoncodec::Parse(*body);
      if (!parsed.ok()) return Mapped(parsed.error(), ErrorSite::kRequestBody);
      errors::Error err = jsoncodec::DecodeObject(
          *parsed, "compress",
          {{"items", jsoncodec::Into(&items)}, {"algo", jsoncodec::Into(&algo)}});
      if (!err.ok()) return Mapped(err, ErrorSite::kRequestBody);
    }
    auto format = archive::ParseFormat(algo);
    if (!format.ok() || items.empty()) return Refuse(Refusal::kMalformed, format.error());

    if (!d.user->Perm.Download) return Refuse(Refusal::kForbidden);
    const fileutils::BasePathFs& fs = *d.user->Fs;
    for (std::string& item : items) {
      item = slashpath::CleanAbs(item);
      if (!d.Check(item)) return Refuse(Refusal::kForbidden);
      if (auto st = fs.Lstat(item); !st.ok()) return Mapped(st.error());
    }
    std::string destination = slashpath::CleanAbs(r.Path());
    if (destination == "/") return Refuse(Refusal::kForbidden);
    destination = files::addVersionSuffix(destination, fs);
    if (Decision may = MayCreate(d.user->Perm, d, destination); !may.allowed()) {
      return may.refusal();
    }
    // An archive inside what it packs would be read while it is written.
    for (const std::string& item : items) {
      if (slashpath::Within(item, destination)) return Refuse(Refusal::kMalformed);
    }

    auto data = std::make_shared<Data>(d);
    const archive::Format chosen = *format;
    return RunAsTask(
        w, r, d, *registry, tasks::Kind::kCompress, items.front(), destination,
        [data, items, destination, chosen](tasks::Task& task) -> errors::Result<std::string> {
          errors::Error err =
              data->RunHook([&] { return Compress(*data, items, destination, chosen, task); },
                            "upload", destination, "", *data->user);
          if (!err.ok()) return err;
          return destination;
        },
        AnswerPath);
  };
}

}  // namespace dirvane::web
