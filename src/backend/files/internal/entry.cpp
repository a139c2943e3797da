#include "backend/files/internal/entry.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/files/internal/sniff_cache.h"
#include "backend/files/internal/text.h"
#include "backend/fileutils/slashpath.h"
#include "backend/log/log.h"
#include "backend/mime/mime.h"

namespace dirvane::files::internal {
namespace {

namespace slashpath = fileutils::slashpath;

fileutils::TimePoint ModTimeOf(const struct stat& st) {
  return fileutils::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The first bytes of the file, for type detection. A file that cannot be read has none; the
// failure is only logged, since the type is still found from the name.
// `read` tells whether the bytes could be read at all.
std::string readFirstBytes(const FileInfo& info, bool* read) {
  *read = false;
  errors::Result<fileutils::File> file = info.Fs->Open(info.Path);
  if (!file.ok()) {
    log::Print(file.error().message());
    return "";
  }
  std::string header(mime::kSniffLen, '\0');
  errors::Result<std::size_t> got = file->Read(header.data(), header.size());
  if (!got.ok()) {
    log::Print(got.error().message());
    return "";
  }
  header.resize(*got);
  *read = true;
  return header;
}

// The whole file, or nothing when it holds more than `limit` bytes. The bytes actually read
// decide, not the size the host reported: a file may grow meanwhile, and some (those below
// /proc) report no size at all however much they hold.
errors::Result<std::optional<std::string>> ReadWhole(const FileInfo& info, std::int64_t limit) {
  DV_ASSIGN_OR_RETURN(fileutils::File file, info.Fs->Open(info.Path));
  const std::size_t max = static_cast<std::size_t>(limit);
  std::string content;
  if (info.Size > 0) content.reserve(std::min(static_cast<std::size_t>(info.Size), max) + 1);
  std::size_t at = 0;
  // Whole chunks are asked for even past the limit: some files (below /proc) answer only
  // reads of a multiple of their record size. Memory stays within the limit and one chunk.
  while (at <= max) {
    if (content.size() < at + kReadChunk) content.resize(at + kReadChunk);
    DV_ASSIGN_OR_RETURN(std::size_t got, file.Read(content.data() + at, kReadChunk));
    if (got == 0) break;
    at += got;
  }
  if (at > max) return std::optional<std::string>();
  content.resize(at);
  return std::optional<std::string>(std::move(content));
}

// Subtitles of a video: the ".vtt" files beside it whose names begin with the video's name
// without its extension. `siblings`, when given, is the directory already read for a listing
// (sorted by name, own attributes), so a listing still reads its directory once.
void detectSubtitles(FileInfo* info, const std::vector<fileutils::FileStat>* siblings) {
  info->Subtitles.clear();
  std::string_view path = info->Path;
  std::string dir(path.ends_with(info->Name) ? path.substr(0, path.size() - info->Name.size())
                                             : path);
  std::string_view name = info->Name;
  std::string base(name.ends_with(info->Extension)
                       ? name.substr(0, name.size() - info->Extension.size())
                       : name);
  auto wanted = [&](std::string_view entry) {
    return entry.starts_with(base) && entry.ends_with(".vtt");
  };

  if (siblings != nullptr) {
    // Names sharing the prefix sit together in byte order.
    auto it = std::lower_bound(
        siblings->begin(), siblings->end(), base,
        [](const fileutils::FileStat& st, const std::string& key) { return st.name < key; });
    for (; it != siblings->end() && std::string_view(it->name).starts_with(base); ++it) {
      if (!it->IsDir() && wanted(it->name)) {
        info->Subtitles.push_back(slashpath::Join({dir, it->name}));
      }
    }
    return;
  }

  errors::Result<std::vector<std::string>> names = info->Fs->ReadDirNames(dir);
  if (!names.ok()) return;
  for (const std::string& entry : *names) {
    if (!wanted(entry)) continue;
    std::string sub = slashpath::Join({dir, entry});
    errors::Result<fileutils::FileStat> st = info->Fs->Lstat(sub);
    if (st.ok() && !st->IsDir()) info->Subtitles.push_back(std::move(sub));
  }
}

// The kind a content type names, as far as the type of an entry goes.
SniffedKind KindOf(std::string_view type) {
  if (type.starts_with("video")) return SniffedKind::kVideo;
  if (type.starts_with("audio")) return SniffedKind::kAudio;
  if (type.starts_with("image")) return SniffedKind::kImage;
  if (type.ends_with("pdf")) return SniffedKind::kPdf;
  if (type.starts_with("text")) return SniffedKind::kText;
  return SniffedKind::kOther;
}

// What the first bytes of the file say. With `version` (the status of the file that would be
// opened) an unchanged file is answered from the shared cache without being opened again. A
// file that cannot be read has an empty header and is asked again next time, since a later
// chmod may let it be read.
SniffVerdict sniff(const FileInfo& info, const struct stat* version) {
  std::optional<FileVersion> key;
  if (version != nullptr && S_ISREG(version->st_mode)) {
    key = FileVersion::Of(*version);
    if (auto hit = SniffCache::Shared().Find(*key)) return *hit;
  }
  bool read = false;
  std::string header = readFirstBytes(info, &read);
  SniffVerdict verdict{.kind = KindOf(mime::DetectContentType(header)), .binary = isBinary(header)};
  if (key && read) SniffCache::Shared().Store(*key, verdict);
  return verdict;
}

}  // namespace

void FillFromStat(const struct stat& st, FileInfo* info) {
  info->Size = static_cast<std::int64_t>(st.st_size);
  info->ModTime = ModTimeOf(st);
  info->Mode = ModeWord(st.st_mode);
  info->IsDir = S_ISDIR(st.st_mode);
  info->Special = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

errors::Error detectType(FileInfo* info, bool modify, bool save_content, bool read_header,
                         const std::vector<fileutils::FileStat>* siblings,
                         const struct stat* version) {
  // Opening a named pipe would block until a writer came along; a device may never end.
  if ((info->Mode & kModeNamedPipe) != 0 || info->Special) {
    info->Type = "blob";
    return {};
  }

  const std::string content_type = mime::TypeByExtension(info->Extension);
  SniffedKind kind = KindOf(content_type);
  // The first bytes decide only what the extension leaves open: a type it does not give, or
  // whether a file of another type holds text. Media, PDF and text types are settled without
  // them, and so is a file of a known other type too large to be shown as text; a folder of
  // photos is listed without opening a single one.
  bool binary = false;
  const bool settled =
      kind != SniffedKind::kOther || (!content_type.empty() && info->Size > kMaxTextSize);
  if (read_header && !settled) {
    SniffVerdict verdict = sniff(*info, version);
    if (content_type.empty()) kind = verdict.kind;
    binary = verdict.binary;
  }

  switch (kind) {
    case SniffedKind::kVideo:
      info->Type = "video";
      detectSubtitles(info, siblings);
      return {};
    case SniffedKind::kAudio:
      info->Type = "audio";
      return {};
    case SniffedKind::kImage:
      info->Type = "image";
      return {};
    case SniffedKind::kPdf:
      info->Type = "pdf";
      return {};
    case SniffedKind::kText:
    case SniffedKind::kOther:
      break;
  }
  if ((kind == SniffedKind::kText || !binary) && info->Size <= kMaxTextSize) {
    if (save_content) {
      DV_ASSIGN_OR_RETURN(std::optional<std::string> content, ReadWhole(*info, kMaxTextSize));
      if (!content) {
        // Larger than the size said: too large to be shown as text after all.
        info->Type = "blob";
        return {};
      }
      info->Content = std::move(*content);
    }
    info->Type = modify ? "text" : "textImmutable";
    return {};
  }
  info->Type = "blob";
  return {};
}

}  // namespace dirvane::files::internal
