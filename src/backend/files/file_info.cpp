#include "backend/files/file_info.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "backend/files/internal/sniff_cache.h"
#include "backend/files/internal/text.h"
#include "backend/fileutils/partial.h"
#include "backend/fileutils/slashpath.h"
#include "backend/log/log.h"
#include "backend/mime/mime.h"

namespace dirvane::files {
namespace {

namespace json = boost::json;
namespace slashpath = fileutils::slashpath;

// Text files up to this size are shown (and edited) as text.
constexpr std::int64_t kMaxTextSize = 10 * 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

errors::Error NoFileSystem() { return errors::Error::Message("no file system for the path"); }

fileutils::TimePoint ModTimeOf(const struct stat& st) {
  return fileutils::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Fills the attributes of `info` from a host status record.
void FillFromStat(const struct stat& st, FileInfo* info) {
  info->Size = static_cast<std::int64_t>(st.st_size);
  info->ModTime = ModTimeOf(st);
  info->Mode = ModeWord(st.st_mode);
  info->IsDir = S_ISDIR(st.st_mode);
  info->Special = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

// `leads_out`, when given, receives the refusal of a link whose target lies outside the view.
errors::Result<FileInfo> statEntry(const FileOptions& opts, errors::Error* leads_out = nullptr) {
  DV_ASSIGN_OR_RETURN(fileutils::FileStat own, opts.Fs->Lstat(opts.Path));
  FileInfo info;
  info.Fs = opts.Fs;
  info.Path = opts.Path;
  info.Name = own.name;
  FillFromStat(own.sys, &info);
  info.IsSymlink = (info.Mode & kModeSymlink) != 0;
  info.Extension = slashpath::Ext(info.Name);
  info.Token = opts.Token;
  if (info.IsSymlink) {
    // Name, time and mode stay the link's own; a dangling link is still a valid answer.
    errors::Result<fileutils::FileStat> target = opts.Fs->Stat(opts.Path);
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
internal::SniffedKind KindOf(std::string_view type) {
  using internal::SniffedKind;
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
internal::SniffVerdict sniff(const FileInfo& info, const struct stat* version) {
  std::optional<internal::FileVersion> key;
  if (version != nullptr && S_ISREG(version->st_mode)) {
    key = internal::FileVersion::Of(*version);
    if (auto hit = internal::SniffCache::Shared().Find(*key)) return *hit;
  }
  bool read = false;
  std::string header = readFirstBytes(info, &read);
  internal::SniffVerdict verdict{.kind = KindOf(mime::DetectContentType(header)),
                                 .binary = internal::isBinary(header)};
  if (key && read) internal::SniffCache::Shared().Store(*key, verdict);
  return verdict;
}

errors::Error detectType(FileInfo* info, bool modify, bool save_content, bool read_header,
                         const std::vector<fileutils::FileStat>* siblings = nullptr,
                         const struct stat* version = nullptr) {
  using internal::SniffedKind;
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
    internal::SniffVerdict verdict = sniff(*info, version);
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

errors::Error readListing(FileInfo* info, const Checker* checker, bool read_header) {
  DV_ASSIGN_OR_RETURN(std::vector<fileutils::FileStat> entries, info->Fs->ReadDir(info->Path));
  if (checker != nullptr && !checker->MayRefuseWithin(info->Path)) checker = nullptr;
  auto listing = std::make_shared<Listing>();
  listing->Fs = info->Fs;
  // Owning nothing, so copying it touches no counter.
  const std::shared_ptr<const fileutils::BasePathFs> borrowed(
      std::shared_ptr<const fileutils::BasePathFs>(), listing->Fs.get());
  listing->Items.reserve(entries.size());
  for (const fileutils::FileStat& entry : entries) {
    // A file still being written is not there yet.
    if (fileutils::IsPartialName(entry.name)) continue;
    std::string path = slashpath::Join({info->Path, entry.name});
    if (checker != nullptr && !checker->Check(path)) continue;

    FileInfo item;
    item.Fs = borrowed;
    item.Name = entry.name;
    item.IsSymlink = entry.IsSymlink();
    bool invalid_link = false;
    // The status of what detection would open: the entry itself, or the target of a link.
    struct stat version = entry.sys;
    if (item.IsSymlink) {
      errors::Result<fileutils::FileStat> target = info->Fs->Stat(path);
      if (target.ok()) {
        FillFromStat(target->sys, &item);
        version = target->sys;
      } else {
        FillFromStat(entry.sys, &item);
        invalid_link = true;
      }
    } else {
      FillFromStat(entry.sys, &item);
    }
    item.Extension = slashpath::Ext(item.Name);
    item.Path = std::move(path);

    if (item.IsDir) {
      ++listing->NumDirs;
    } else {
      ++listing->NumFiles;
      if (invalid_link) {
        item.Type = "invalid_link";
      } else {
        // Listing entries are never loaded, so detection cannot fail here.
        (void)detectType(&item, true, false, read_header, &entries, &version);
      }
    }
    listing->Items.push_back(std::move(item));
  }
  info->Listing = std::move(listing);
  return {};
}

const EVP_MD* DigestByName(std::string_view algo) {
  if (algo == "md5") return EVP_md5();
  if (algo == "sha1") return EVP_sha1();
  if (algo == "sha256") return EVP_sha256();
  if (algo == "sha512") return EVP_sha512();
  return nullptr;
}

std::string Hex(const unsigned char* bytes, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

// The plain orders of the listing, before any reversal. Each answers whether a goes before b.
bool NameBefore(const FileInfo& a, const std::string& a_lower, const FileInfo& b,
                const std::string& b_lower, bool asc) {
  if (a.IsDir && !b.IsDir) return asc;
  if (!a.IsDir && b.IsDir) return !asc;
  // Reversed on purpose: with asc set the names run from Z to A, and the reversed order used
  // without asc runs from A to Z, directories first both times.
  return internal::NaturalLess(b_lower, a_lower);
}

std::int64_t EffectiveSize(const FileInfo& f) {
  return f.IsDir ? f.Size - (std::int64_t{1} << 31) : f.Size;
}

// Reorders `items` by `before` over their indices, or by its operands swapped when
// `reversed`. Natural order mixes numeric and byte comparisons and is no strict weak order
// ("01a" < "1" < "1a", yet "01a" and "1a" tie), so the names are user input that could lead
// an introsort out of bounds; a merge sort stays within them whatever the comparison says.
template <typename Before>
void SortItems(std::vector<FileInfo>* items, bool reversed, Before before) {
  std::vector<std::size_t> order(items->size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (reversed) {
    std::stable_sort(order.begin(), order.end(),
                     [&before](std::size_t a, std::size_t b) { return before(b, a); });
  } else {
    std::stable_sort(order.begin(), order.end(), before);
  }
  std::vector<FileInfo> sorted;
  sorted.reserve(items->size());
  for (std::size_t i : order) sorted.push_back(std::move((*items)[i]));
  *items = std::move(sorted);
}

}  // namespace

std::uint32_t ModeWord(mode_t st_mode) {
  std::uint32_t word = st_mode & 0777;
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
  if (opts.Checker != nullptr && !opts.Checker->Check(opts.Path)) {
    return errors::Error::Host(EACCES);
  }

  errors::Error leads_out;
  DV_ASSIGN_OR_RETURN(FileInfo info, statEntry(opts, &leads_out));
  if (!opts.Expand) return info;
  // Described, a link is what it is; expanded, it is what it leads to, which lies outside.
  if (!leads_out.ok()) return leads_out;
  if (info.IsDir) {
    DV_RETURN_IF_ERROR(readListing(&info, opts.Checker, opts.ReadHeader));
    return info;
  }
  DV_RETURN_IF_ERROR(detectType(&info, opts.Modify, opts.Content, true));
  return info;
}

errors::Error FileInfo::Checksum(std::string_view algo) {
  if (IsDir) return errors::ErrIsDirectory;
  if (Fs == nullptr) return NoFileSystem();
  DV_ASSIGN_OR_RETURN(fileutils::File file, Fs->Open(Path));
  const EVP_MD* md = DigestByName(algo);
  if (md == nullptr) return errors::ErrInvalidOption;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return errors::Error::Message("checksum: cannot start the digest");
  }
  std::string buf(kReadChunk, '\0');
  while (true) {
    DV_ASSIGN_OR_RETURN(std::size_t got, file.Read(buf.data(), buf.size()));
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return errors::Error::Message("checksum: cannot finish the digest");
  }
  Checksums[std::string(algo)] = Hex(digest, len);
  return {};
}

std::string FileInfo::RealPath() const {
  if (Fs == nullptr) return Path;
  errors::Result<std::string> host = Fs->Resolve(Path);
  return host.ok() ? *host : Path;
}

void FileInfo::ApplySort() {
  if (Listing != nullptr) Listing->ApplySort();
}

void Listing::ApplySort() {
  const std::string& by = Sorting.By;
  const bool asc = Sorting.Asc;
  if (by == "size") {
    SortItems(&Items, !asc, [this](std::size_t a, std::size_t b) {
      return EffectiveSize(Items[a]) < EffectiveSize(Items[b]);
    });
  } else if (by == "modified") {
    SortItems(&Items, !asc,
              [this](std::size_t a, std::size_t b) { return Items[a].ModTime < Items[b].ModTime; });
  } else if (by == "name" || asc) {
    // Lower-cased once per entry rather than once per comparison.
    std::vector<std::string> lower;
    lower.reserve(Items.size());
    for (const FileInfo& item : Items) lower.push_back(internal::SimpleLowerCase(item.Name));
    SortItems(&Items, !asc, [this, &lower, asc](std::size_t a, std::size_t b) {
      return NameBefore(Items[a], lower[a], Items[b], lower[b], asc);
    });
  }
  // Any other key without asc keeps the order in which the directory was read.
}

namespace {

// The offset of local time from UTC at `tt`, in seconds. localtime_r takes a process-wide lock
// on every call, and every connection thread formatting a listing's times queues on it. The
// offset changes only at transitions, which fall on quarter hours, so each thread remembers
// the offset of the quarter hours it has seen, for as long as TZ stays what it was. A quarter
// hour whose two ends disagree holds a transition and is asked about every time.
long LocalOffset(std::time_t tt) {
  constexpr std::time_t kQuarter = 15 * 60;
  struct Slot {
    std::time_t quarter = std::numeric_limits<std::time_t>::min();
    long offset = 0;
  };
  thread_local std::array<Slot, 64> slots;
  thread_local std::optional<std::string> zone;
  const char* env = std::getenv("TZ");
  if (zone.has_value() != (env != nullptr) || (env != nullptr && *zone != env)) {
    slots.fill(Slot{});
    zone = env != nullptr ? std::optional<std::string>(env) : std::nullopt;
  }
  auto offset_at = [](std::time_t when) {
    struct tm tm = {};
    localtime_r(&when, &tm);
    return tm.tm_gmtoff;
  };
  const std::time_t quarter = tt / kQuarter - (tt % kQuarter < 0 ? 1 : 0);
  Slot& slot = slots[static_cast<std::size_t>(quarter) % slots.size()];
  if (slot.quarter == quarter) return slot.offset;
  const long first = offset_at(quarter * kQuarter);
  if (offset_at(quarter * kQuarter + kQuarter - 1) != first) return offset_at(tt);
  slot = {quarter, first};
  return first;
}

// The proleptic Gregorian date of a day counted from 1970-01-01 (H. Hinnant's
// civil_from_days).
void CivilFromDays(std::int64_t days, std::int64_t* year, unsigned* month, unsigned* day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<std::int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

void AppendDigits(std::string& out, std::uint64_t value, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 20);
  // Appended at once: a listing writes several numbers per entry.
  char text[40];
  int len = 0;
  for (int i = n; i < width && len < 20; ++i) text[len++] = '0';
  while (n > 0) text[len++] = digits[--n];
  out.append(text, static_cast<std::size_t>(len));
}

}  // namespace

std::string FormatTime(fileutils::TimePoint t) {
  std::string out;
  out.reserve(36);
  AppendTime(out, t);
  return out;
}

void AppendTime(std::string& out, fileutils::TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  long long nanos = (t - secs).count();
  const auto tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  long offset = LocalOffset(tt);

  const std::int64_t local = static_cast<std::int64_t>(tt) + offset;
  std::int64_t days = local / 86400;
  std::int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);

  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  AppendDigits(out, static_cast<std::uint64_t>(year), 4);
  out.push_back('-');
  AppendDigits(out, month, 2);
  out.push_back('-');
  AppendDigits(out, day, 2);
  out.push_back('T');
  AppendDigits(out, static_cast<std::uint64_t>(rest / 3600), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<std::uint64_t>(rest / 60 % 60), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<std::uint64_t>(rest % 60), 2);
  if (nanos != 0) {
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out.push_back('.');
    AppendDigits(out, static_cast<std::uint64_t>(nanos), width);
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    if (offset < 0) offset = -offset;
    AppendDigits(out, static_cast<std::uint64_t>(offset / 3600), 2);
    out.push_back(':');
    AppendDigits(out, static_cast<std::uint64_t>(offset / 60 % 60), 2);
  }
}

namespace {

// A JSON string as Boost.JSON's serializer writes it: the two-letter escapes it knows, other
// control characters as lowercase \u00XX, every other byte as it is.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\r':
        out.push_back('r');
        break;
      case '\t':
        out.push_back('t');
        break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

template <typename Int>
void AppendInt(std::string& out, Int value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

template <typename T, typename Fn>
void AppendArray(std::string& out, const std::vector<T>& items, Fn&& append_one) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_one(items[i]);
  }
  out.push_back(']');
}

void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

}  // namespace

void AppendJson(std::string& out, const FileInfo& info) {
  out.push_back('{');
  bool first = true;
  if (info.Listing != nullptr) {
    const Listing& listing = *info.Listing;
    AppendKey(out, first, "items");
    AppendArray(out, listing.Items, [&out](const FileInfo& item) { AppendJson(out, item); });
    AppendKey(out, first, "numDirs");
    AppendInt(out, listing.NumDirs);
    AppendKey(out, first, "numFiles");
    AppendInt(out, listing.NumFiles);
    AppendKey(out, first, "sorting");
    out.append(json::serialize(users::ToJson(listing.Sorting)));
  }
  AppendKey(out, first, "path");
  AppendJsonString(out, info.Path);
  AppendKey(out, first, "name");
  AppendJsonString(out, info.Name);
  AppendKey(out, first, "size");
  AppendInt(out, info.Size);
  AppendKey(out, first, "extension");
  AppendJsonString(out, info.Extension);
  AppendKey(out, first, "modified");
  out.push_back('"');
  AppendTime(out, info.ModTime);  // digits and signs only
  out.push_back('"');
  AppendKey(out, first, "mode");
  AppendInt(out, info.Mode);
  AppendKey(out, first, "isDir");
  out.append(info.IsDir ? "true" : "false");
  AppendKey(out, first, "isSymlink");
  out.append(info.IsSymlink ? "true" : "false");
  AppendKey(out, first, "type");
  AppendJsonString(out, info.Type);
  if (!info.Subtitles.empty()) {
    AppendKey(out, first, "subtitles");
    AppendArray(out, info.Subtitles,
                [&out](const std::string& name) { AppendJsonString(out, name); });
  }
  if (!info.Content.empty()) {
    AppendKey(out, first, "content");
    AppendJsonString(out, info.Content);
  }
  if (!info.Checksums.empty()) {
    AppendKey(out, first, "checksums");
    out.push_back('{');
    bool first_sum = true;
    for (const auto& [algo, hex] : info.Checksums) {
      if (!first_sum) out.push_back(',');
      first_sum = false;
      AppendJsonString(out, algo);
      out.push_back(':');
      AppendJsonString(out, hex);
    }
    out.push_back('}');
  }
  if (!info.Token.empty()) {
    AppendKey(out, first, "token");
    AppendJsonString(out, info.Token);
  }
  out.push_back('}');
}

std::string ToJsonText(const FileInfo& info) {
  std::string out;
  // Some 200 bytes per entry of a listing.
  out.reserve(256 + (info.Listing != nullptr ? info.Listing->Items.size() * 224 : 0));
  AppendJson(out, info);
  return out;
}

json::value ToJson(const Listing& listing) {
  json::object o;
  o.reserve(4 + 14);  // and the keys of the directory's own entry, added by the caller
  json::array items;
  items.reserve(listing.Items.size());
  for (const FileInfo& item : listing.Items) items.push_back(ToJson(item));
  o.emplace("items", std::move(items));
  o.emplace("numDirs", listing.NumDirs);
  o.emplace("numFiles", listing.NumFiles);
  o.emplace("sorting", users::ToJson(listing.Sorting));
  return o;
}

json::value ToJson(const FileInfo& info) {
  json::object o;
  if (info.Listing != nullptr) {
    o = std::move(ToJson(*info.Listing).as_object());
  } else {
    // Room for every key at once: growing the table key by key costs a listing one
    // allocation after another per entry.
    o.reserve(14);
  }
  o["path"] = info.Path;
  o["name"] = info.Name;
  o["size"] = info.Size;
  o["extension"] = info.Extension;
  o["modified"] = FormatTime(info.ModTime);
  o["mode"] = info.Mode;
  o["isDir"] = info.IsDir;
  o["isSymlink"] = info.IsSymlink;
  o["type"] = info.Type;
  if (!info.Subtitles.empty()) {
    json::array subs;
    for (const std::string& s : info.Subtitles) subs.emplace_back(s);
    o["subtitles"] = std::move(subs);
  }
  if (!info.Content.empty()) o["content"] = info.Content;
  if (!info.Checksums.empty()) {
    json::object sums;
    for (const auto& [algo, hex] : info.Checksums) sums[algo] = hex;
    o["checksums"] = std::move(sums);
  }
  if (!info.Token.empty()) o["token"] = info.Token;
  return o;
}

}  // namespace dirvane::files
