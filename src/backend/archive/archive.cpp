#include "backend/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/locale/utf.hpp>
#include <cerrno>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>

#include "backend/archive/internal/block_pipeline.h"
#include "backend/archive/internal/streams.h"
#include "backend/archive/internal/zip_stream.h"
#include "backend/fileutils/slashpath.h"

namespace dirvane::archive {
namespace {

struct FormatInfo {
  std::string_view algo;
  Format format;
  std::string_view extension;
};

constexpr std::array<FormatInfo, 8> kFormats = {{
    {"zip", Format::kZip, ".zip"},
    {"true", Format::kZip, ".zip"},
    {"tar", Format::kTar, ".tar"},
    {"targz", Format::kTarGz, ".tar.gz"},
    {"tarbz2", Format::kTarBz2, ".tar.bz2"},
    {"tarxz", Format::kTarXz, ".tar.xz"},
    {"tarlz4", Format::kTarLz4, ".tar.lz4"},
    {"tarsz", Format::kTarSz, ".tar.sz"},
}};

// Sorted, for binary search.
constexpr std::array<std::string_view, 32> kCompressedExtensions = {
    ".7z",  ".avi", ".br",   ".bz2", ".cab", ".docx", ".gif",  ".gz",   ".jar", ".jpeg", ".jpg",
    ".lz",  ".lz4", ".lzma", ".m4v", ".mov", ".mp3",  ".mp4",  ".mpeg", ".mpg", ".png",  ".pptx",
    ".rar", ".sz",  ".tbz2", ".tgz", ".tsz", ".txz",  ".xlsx", ".xz",   ".zip", ".zipx",
};
static_assert(std::is_sorted(kCompressedExtensions.begin(), kCompressedExtensions.end()));

// Large enough that a sink call is worth its overhead (an HTTP chunk, a system call), small
// enough that a client that went away is noticed quickly.
constexpr std::size_t kOutputBufferSize = 256 * 1024;

// libarchive converts entry names through the thread's current character set; the process
// runs in the "C" locale, where names with bytes beyond ASCII cannot be converted at all.
// Names are UTF-8 as a rule, so libarchive is called with a UTF-8 character type on this
// thread only, which makes pax record them as they are. Host names are bytes, though, and
// need not be UTF-8. pax, failing to translate such a name, records its bytes with
// "hdrcharset=BINARY", the standard's way for names in no known character set. (Zip entries
// are written without libarchive, their names as they are.)
locale_t NewLocale(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
  }
  return static_cast<locale_t>(nullptr);
}

locale_t Utf8Locale() {
  static const locale_t locale = NewLocale({"C.UTF-8", "C.utf8", "en_US.UTF-8"});
  return locale;
}

class ScopedNames {
 public:
  ScopedNames() {
    if (locale_t l = Utf8Locale()) previous_ = uselocale(l);
  }
  ~ScopedNames() {
    if (previous_) uselocale(previous_);
  }
  ScopedNames(const ScopedNames&) = delete;
  ScopedNames& operator=(const ScopedNames&) = delete;

 private:
  locale_t previous_ = nullptr;
};

// Windows extractors take a backslash in a zip entry's name for a directory separator, so a
// file named "..\x.txt" on the server would climb out of the extraction directory there.
// Zip names therefore carry "_" in its place; tar readers on POSIX systems keep backslashes
// as part of the name, so tar names are left alone.
constexpr char kZipBackslashReplacement = '_';

bool ValidUtf8(std::string_view s) {
  namespace utf = boost::locale::utf;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    utf::code_point c = utf::utf_traits<char>::decode(p, end);
    if (c == utf::illegal || c == utf::incomplete) return false;
  }
  return true;
}

}  // namespace

errors::Result<Format> ParseFormat(std::string_view algo) {
  if (algo.empty()) return Format::kZip;
  for (const FormatInfo& info : kFormats) {
    if (info.algo == algo) return info.format;
  }
  return errors::Error::Message("format not implemented");
}

std::string_view Extension(Format format) {
  for (const FormatInfo& info : kFormats) {
    if (info.format == format) return info.extension;
  }
  return {};
}

bool StoredInZip(std::string_view name) {
  std::string ext = fileutils::slashpath::Ext(name);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return std::binary_search(kCompressedExtensions.begin(), kCompressedExtensions.end(), ext);
}

struct Writer::Impl {
  enum class State { kNew, kOpen, kDone };

  Impl(Format f, Sink s) : format(f), sink(std::move(s)) {}
  ~Impl() { Release(); }

  errors::Error Start();
  errors::Error AddEntry(std::string_view name, const EntryAttributes& attributes, int fd);
  errors::Error Finish();

  static la_ssize_t WriteCallback(struct archive*, void* client, const void* buff, size_t length);
  // The caller's sink, with anything it throws turned into an error: it is called from inside
  // libarchive, which exceptions must not cross.
  errors::Error Deliver(std::string_view bytes);
  errors::Error ArchiveError() const;
  errors::Error Fail(errors::Error err);
  void Release();

  Format format;
  Sink sink;
  State state = State::kNew;
  std::unique_ptr<internal::ByteStream> stream;
  // Zip is written here rather than by libarchive, to deflate its entries in parallel.
  std::unique_ptr<internal::ZipStream> zip;
  struct archive* handle = nullptr;
  struct archive_entry* entry = nullptr;
  std::unique_ptr<char[]> buffer;
  errors::Error failed;
};

errors::Error Writer::Impl::Deliver(std::string_view bytes) {
  try {
    return sink(bytes);
  } catch (const std::exception& e) {
    return errors::Error::Message(e.what());
  } catch (...) {
    return errors::Error::Message("archive sink failed");
  }
}

la_ssize_t Writer::Impl::WriteCallback(struct archive*, void* client, const void* buff,
                                       size_t length) {
  auto* self = static_cast<Impl*>(client);
  // After a failure the bytes are dropped but reported as written. Telling libarchive the
  // truth would put it into its fatal state, from which it frees a zip writer without ending
  // the entry's deflate stream (a leak per disconnected download); instead the writer stops
  // feeding it and lets it close normally into nothing.
  if (self->failed) return static_cast<la_ssize_t>(length);
  errors::Error err;
  try {
    err = self->stream->Write(std::string_view(static_cast<const char*>(buff), length));
  } catch (const std::exception& e) {
    err = errors::Error::Message(e.what());
  }
  if (err) self->failed = std::move(err);
  return static_cast<la_ssize_t>(length);
}

errors::Error Writer::Impl::ArchiveError() const {
  // When the output failed, libarchive only knows that it did; the sink's own error says why.
  if (failed) return failed;
  const char* message = handle != nullptr ? archive_error_string(handle) : nullptr;
  return errors::Error::Message(message != nullptr ? message : "archive write failed");
}

errors::Error Writer::Impl::Fail(errors::Error err) {
  if (!failed) failed = std::move(err);
  return failed;
}

void Writer::Impl::Release() {
  if (handle != nullptr) {
    ScopedNames names;
    archive_write_free(handle);
    handle = nullptr;
  }
  if (entry != nullptr) {
    archive_entry_free(entry);
    entry = nullptr;
  }
  stream.reset();
  zip.reset();
}

errors::Error Writer::Impl::Start() {
  if (state != State::kNew) return errors::Error::Message("archive already started");
  state = State::kOpen;
  ScopedNames names;

  internal::SinkFunction out = [this](std::string_view bytes) { return Deliver(bytes); };
  if (format == Format::kZip) {
    zip = std::make_unique<internal::ZipStream>(std::move(out), internal::WorkerPool::Shared(),
                                                kReadChunkSize);
    return {};
  }
  switch (format) {
    case Format::kTarGz:
      stream = internal::NewGzipStream(std::move(out), internal::WorkerPool::Shared());
      break;
    case Format::kTarSz:
      stream = internal::NewSnappyStream(std::move(out), internal::WorkerPool::Shared());
      break;
    default:
      stream = internal::NewBufferedStream(std::move(out), kOutputBufferSize);
      break;
  }
  buffer = std::make_unique<char[]>(kReadChunkSize);
  handle = archive_write_new();
  entry = archive_entry_new();
  if (handle == nullptr || entry == nullptr) {
    return Fail(errors::Error::Message("cannot allocate the archive writer"));
  }

  // ustar headers, with pax records only where ustar falls short (long or non-ASCII names,
  // large sizes)
  int r = archive_write_set_format_pax_restricted(handle);
  if (r == ARCHIVE_OK) {
    switch (format) {
      case Format::kTarBz2:
        r = archive_write_add_filter_bzip2(handle);
        if (r == ARCHIVE_OK) {
          r = archive_write_set_filter_option(handle, "bzip2", "compression-level", "6");
        }
        break;
      case Format::kTarXz:
        r = archive_write_add_filter_xz(handle);
        break;
      case Format::kTarLz4:
        r = archive_write_add_filter_lz4(handle);
        if (r == ARCHIVE_OK) {
          r = archive_write_set_filter_option(handle, "lz4", "compression-level", "9");
        }
        // 1 MiB blocks instead of the default 4 MiB: output starts four times sooner and a
        // quarter of the memory is held, for half a percent of size.
        if (r == ARCHIVE_OK) r = archive_write_set_filter_option(handle, "lz4", "block-size", "6");
        break;
      default:
        break;
    }
  }
  // No tape blocking: the output is a stream, and the streams above do their own buffering.
  if (r == ARCHIVE_OK) r = archive_write_set_bytes_per_block(handle, 0);
  if (r == ARCHIVE_OK) {
    r = archive_write_open2(handle, this, nullptr, WriteCallback, nullptr, nullptr);
  }
  if (r != ARCHIVE_OK) return Fail(ArchiveError());
  return {};
}

errors::Error Writer::Impl::AddEntry(std::string_view name, const EntryAttributes& attributes,
                                     int fd) {
  if (failed) return failed;
  if (state != State::kOpen) {
    return errors::Error::Message(state == State::kNew ? "archive not started"
                                                       : "archive already finished");
  }
  if (name.empty()) return errors::Error::Message("archive entry without a name");
  if (name.find('\0') != std::string_view::npos) {
    return errors::Error::Message("archive entry name holds a NUL byte");
  }

  std::string path(name);
  if (attributes.is_dir && path.back() != '/') path.push_back('/');
  if (format == Format::kZip) {
    std::replace(path.begin(), path.end(), '\\', kZipBackslashReplacement);
    // Names beyond ASCII that are UTF-8 are marked as such; any other bytes go without the
    // mark, and readers take them in their legacy code page, which gives every byte back.
    const bool utf8 = ValidUtf8(path) && std::any_of(path.begin(), path.end(), [](char c) {
                        return static_cast<unsigned char>(c) >= 0x80;
                      });
    const std::int64_t size = attributes.is_dir ? 0 : std::max<std::int64_t>(attributes.size, 0);
    errors::Error err = zip->Add({.name = std::move(path),
                                  .utf8 = utf8,
                                  .is_dir = attributes.is_dir,
                                  .store = StoredInZip(name),
                                  .mode = attributes.mode & 07777,
                                  .size = size,
                                  .mtime = attributes.mtime},
                                 fd);
    if (!zip->ok()) return Fail(std::move(err));
    return err;
  }
  ScopedNames names;
  archive_entry_clear(entry);
  // The name's bytes as they are, in the thread's character set chosen above; libarchive
  // translates them for the format where it can and never sees a name it cannot hold.
  archive_entry_copy_pathname(entry, path.c_str());
  if (archive_entry_pathname(entry) == nullptr) {
    return errors::Error::Message("archive entry name cannot be recorded");
  }
  archive_entry_set_filetype(entry, attributes.is_dir ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(entry, static_cast<mode_t>(attributes.mode & 07777));
  archive_entry_set_mtime(entry, static_cast<time_t>(attributes.mtime), 0);
  const std::int64_t size = attributes.is_dir ? 0 : std::max<std::int64_t>(attributes.size, 0);
  archive_entry_set_size(entry, size);

  int r = archive_write_header(handle, entry);
  if (failed) return failed;
  if (r == ARCHIVE_FATAL) return Fail(ArchiveError());
  // A warning (a name that is not valid UTF-8, say) still wrote the entry; a plain failure
  // skipped only this entry.
  if (r < ARCHIVE_WARN) return ArchiveError();

  if (!attributes.is_dir) {
    std::int64_t remaining = size;
    while (remaining > 0) {
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, kReadChunkSize));
      ssize_t n = ::read(fd, buffer.get(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Error::FromErrno("read", path);
      }
      if (n == 0) break;  // the file shrank since its size was taken
      if (archive_write_data(handle, buffer.get(), static_cast<size_t>(n)) < 0) {
        return Fail(ArchiveError());
      }
      if (failed) return failed;
      remaining -= n;
    }
  }
  r = archive_write_finish_entry(handle);
  if (failed) return failed;
  if (r == ARCHIVE_FATAL) return Fail(ArchiveError());
  if (r < ARCHIVE_WARN) return ArchiveError();
  return {};
}

errors::Error Writer::Impl::Finish() {
  if (state == State::kDone) return failed;
  if (state == State::kNew) {
    state = State::kDone;
    return {};
  }
  state = State::kDone;
  if (zip) {
    if (errors::Error err = zip->Finish()) (void)Fail(std::move(err));
    Release();
    return failed;
  }
  {
    ScopedNames names;
    if (handle != nullptr && archive_write_close(handle) < ARCHIVE_WARN) (void)Fail(ArchiveError());
  }
  if (!failed && stream) {
    errors::Error err;
    try {
      err = stream->Close();
    } catch (const std::exception& e) {
      err = errors::Error::Message(e.what());
    }
    if (err) (void)Fail(std::move(err));
  }
  Release();
  return failed;
}

Writer::Writer(Format format, Sink sink) : impl_(std::make_unique<Impl>(format, std::move(sink))) {}

// An archive dropped without Finish has nobody to tell how its end went.
Writer::~Writer() {
  if (impl_) (void)impl_->Finish();
}

Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    if (impl_) (void)impl_->Finish();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

errors::Error Writer::Start() {
  if (!impl_) return errors::Error::Message("archive writer was moved from");
  return impl_->Start();
}

errors::Error Writer::AddEntry(std::string_view name, const EntryAttributes& attributes, int fd) {
  if (!impl_) return errors::Error::Message("archive writer was moved from");
  return impl_->AddEntry(name, attributes, fd);
}

bool Writer::ok() const { return impl_ && !impl_->failed; }

errors::Error Writer::Finish() {
  if (!impl_) return errors::Error::Message("archive writer was moved from");
  return impl_->Finish();
}

}  // namespace dirvane::archive
