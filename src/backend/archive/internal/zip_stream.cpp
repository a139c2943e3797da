#include "backend/archive/internal/zip_stream.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <utility>

namespace dirvane::archive::internal {
namespace {

// The marks a zip block carries through the pipeline.
constexpr std::uint32_t kFirst = 1;   // the entry's first block: its local header goes first
constexpr std::uint32_t kLast = 2;    // the entry's last block: its data descriptor follows
constexpr std::uint32_t kStore = 4;   // written as it is (only its CRC is computed)
constexpr std::uint32_t kNoData = 8;  // a directory or an empty file: no content at all

constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kMethodStore = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kVersion = 20;       // deflate, directories
constexpr std::uint16_t kVersionZip64 = 45;  // ZIP64 fields
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::size_t kDeflateWindow = 32 * 1024;
constexpr std::uint32_t kMax32 = 0xffffffffu;
// A file claimed at this size or more gets 8-byte sizes from its local header on: deflate may
// grow incompressible input by a little, and the header is written before anyone knows.
constexpr std::int64_t kZip64Threshold = 0xf0000000;

void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}
void Put64(std::string& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v & kMax32));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t Clamp32(std::uint64_t v) {
  return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v);
}

// MS-DOS date and time in local time, as zip readers expect; two-second steps, from 1980.
void DosTime(std::int64_t mtime, std::uint16_t* time, std::uint16_t* date) {
  auto t = static_cast<std::time_t>(mtime);
  struct tm tm = {};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
    *time = 0;
    *date = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  if (tm.tm_year > 207) {  // past 2107, the last year DOS dates hold
    tm.tm_year = 207;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
  }
  *time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  *date =
      static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// The "extended timestamp" field with the modification time: exact seconds in UTC, which
// readers prefer to the DOS time. Left out for times a signed 32-bit field cannot hold.
void PutTimestamp(std::string& extra, std::int64_t mtime) {
  if (mtime < std::numeric_limits<std::int32_t>::min() ||
      mtime > std::numeric_limits<std::int32_t>::max()) {
    return;
  }
  Put16(extra, 0x5455);
  Put16(extra, 5);
  extra.push_back('\x01');  // the modification time is present
  Put32(extra, static_cast<std::uint32_t>(static_cast<std::int32_t>(mtime)));
}

void EncodeBlock(Block& b) {
  if ((b.flags & kNoData) != 0) return;
  b.check = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(b.input.data()), static_cast<uInt>(b.input.size())));
  if ((b.flags & kStore) != 0) return;
  if (auto err = DeflateRaw(b.input, b.history, (b.flags & kLast) != 0, &b.output)) {
    b.error = errors::Error::Message("zip: " + err.message());
  }
}

}  // namespace

ZipStream::ZipStream(SinkFunction sink, WorkerPool& pool, std::size_t block_size)
    : out_(NewBufferedStream(std::move(sink), block_size)),
      block_size_(block_size),
      pipeline_({.block_size = block_size,
                 .history_size = 0,
                 .encode = EncodeBlock,
                 .emit = [this](Block& b) { return Emit(b); }},
                pool) {}

errors::Error ZipStream::Fail(errors::Error err) {
  if (!failed_) failed_ = std::move(err);
  return failed_;
}

errors::Error ZipStream::Write(std::string_view bytes) {
  written_ += bytes.size();
  return out_->Write(bytes);
}

std::string ZipStream::LocalHeader(const Record& r) const {
  std::string extra;
  PutTimestamp(extra, r.mtime);
  if (r.zip64_local) {
    // Sizes to come in the data descriptor; the field says they take 8 bytes there.
    Put16(extra, 0x0001);
    Put16(extra, 16);
    Put64(extra, 0);
    Put64(extra, 0);
  }
  std::string h;
  h.reserve(30 + r.name.size() + extra.size());
  Put32(h, 0x04034b50);
  Put16(h, r.zip64_local ? kVersionZip64 : kVersion);
  Put16(h, r.flags);
  Put16(h, r.method);
  Put16(h, r.dos_time);
  Put16(h, r.dos_date);
  Put32(h, 0);  // CRC, and the sizes: in the descriptor, or zero for an entry without content
  Put32(h, r.zip64_local ? kMax32 : 0);
  Put32(h, r.zip64_local ? kMax32 : 0);
  Put16(h, static_cast<std::uint32_t>(r.name.size()));
  Put16(h, static_cast<std::uint32_t>(extra.size()));
  h += r.name;
  h += extra;
  return h;
}

std::string ZipStream::CentralHeader(const Record& r) const {
  std::string extra;
  PutTimestamp(extra, r.mtime);
  std::string zip64;
  if (r.uncompressed >= kMax32) Put64(zip64, r.uncompressed);
  if (r.compressed >= kMax32) Put64(zip64, r.compressed);
  if (r.offset >= kMax32) Put64(zip64, r.offset);
  if (!zip64.empty()) {
    Put16(extra, 0x0001);
    Put16(extra, static_cast<std::uint32_t>(zip64.size()));
    extra += zip64;
  }
  const std::uint16_t version = zip64.empty() && !r.zip64_local ? kVersion : kVersionZip64;
  std::string h;
  h.reserve(46 + r.name.size() + extra.size());
  Put32(h, 0x02014b50);
  Put16(h, kMadeByUnix | version);
  Put16(h, version);
  Put16(h, r.flags);
  Put16(h, r.method);
  Put16(h, r.dos_time);
  Put16(h, r.dos_date);
  Put32(h, r.crc);
  Put32(h, Clamp32(r.compressed));
  Put32(h, Clamp32(r.uncompressed));
  Put16(h, static_cast<std::uint32_t>(r.name.size()));
  Put16(h, static_cast<std::uint32_t>(extra.size()));
  Put16(h, 0);  // comment
  Put16(h, 0);  // disk
  Put16(h, 0);  // internal attributes
  Put32(h, r.external);
  Put32(h, Clamp32(r.offset));
  h += r.name;
  h += extra;
  return h;
}

errors::Error ZipStream::Emit(Block& b) {
  Record& r = pending_.front();
  if ((b.flags & kFirst) != 0) {
    r.offset = written_;
    if (auto err = Write(LocalHeader(r))) return err;
  }
  if ((b.flags & kNoData) == 0) {
    std::string_view data = (b.flags & kStore) != 0 ? std::string_view(b.input) : b.output;
    r.crc = static_cast<std::uint32_t>(
        crc32_combine(r.crc, b.check, static_cast<z_off_t>(b.input.size())));
    r.uncompressed += b.input.size();
    r.compressed += data.size();
    if (auto err = Write(data)) return err;
  }
  if ((b.flags & kLast) != 0) {
    if (r.descriptor) {
      std::string d;
      Put32(d, 0x08074b50);
      Put32(d, r.crc);
      if (r.zip64_local) {
        Put64(d, r.compressed);
        Put64(d, r.uncompressed);
      } else {
        Put32(d, static_cast<std::uint32_t>(r.compressed));
        Put32(d, static_cast<std::uint32_t>(r.uncompressed));
      }
      if (auto err = Write(d)) return err;
    }
    done_.push_back(std::move(r));
    pending_.pop_front();
  }
  return {};
}

errors::Error ZipStream::Add(const ZipEntry& e, int fd) {
  if (failed_) return failed_;
  if (finished_) return errors::Error::Message("archive already finished");
  const bool has_data = !e.is_dir && e.size > 0;
  const bool store = !has_data || e.store;
  Record r;
  r.name = e.name;
  r.flags = static_cast<std::uint16_t>((e.utf8 ? kFlagUtf8 : 0) | (has_data ? kFlagDescriptor : 0));
  r.method = store ? kMethodStore : kMethodDeflate;
  DosTime(e.mtime, &r.dos_time, &r.dos_date);
  r.mtime = e.mtime;
  r.external = ((e.is_dir ? S_IFDIR : S_IFREG) | (e.mode & 07777)) << 16 | (e.is_dir ? 0x10 : 0);
  r.descriptor = has_data;
  r.zip64_local = has_data && e.size >= kZip64Threshold;
  pending_.push_back(std::move(r));

  if (!has_data) {
    std::unique_ptr<Block> b = pipeline_.NewBlock();
    b->flags = kFirst | kLast | kNoData;
    if (auto err = pipeline_.Push(std::move(b))) return Fail(err);
    return {};
  }

  std::int64_t remaining = e.size;
  errors::Error read_error;
  std::string history;
  for (bool first = true;; first = false) {
    std::unique_ptr<Block> b = pipeline_.NewBlock();
    b->flags = (store ? kStore : 0) | (first ? kFirst : 0);
    if (!store) b->history = history;
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining, static_cast<std::int64_t>(block_size_)));
    b->input.resize(want);
    std::size_t got = 0;
    bool ended = false;
    while (got < want) {
      ssize_t n = ::read(fd, b->input.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_error = errors::Error::FromErrno("read", e.name);
      if (n <= 0) {
        // The file shrank since its size was taken, or cannot be read further: the entry
        // ends with what came.
        ended = true;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    b->input.resize(got);
    remaining -= static_cast<std::int64_t>(got);
    const bool last = ended || remaining == 0;
    if (last) b->flags |= kLast;
    if (!store && !last) {
      std::size_t keep = std::min(kDeflateWindow, got);
      history.assign(b->input, got - keep, keep);
    }
    if (auto err = pipeline_.Push(std::move(b))) return Fail(err);
    if (last) break;
  }
  return read_error;
}

errors::Error ZipStream::Finish() {
  if (failed_) return failed_;
  if (finished_) return {};
  finished_ = true;
  if (auto err = pipeline_.Flush()) return Fail(err);

  const std::uint64_t cd_offset = written_;
  std::string cd;
  for (const Record& r : done_) {
    cd += CentralHeader(r);
    if (cd.size() >= block_size_) {
      if (auto err = Write(cd)) return Fail(err);
      cd.clear();
    }
  }
  if (auto err = Write(cd)) return Fail(err);
  const std::uint64_t cd_size = written_ - cd_offset;
  const std::uint64_t count = done_.size();

  std::string end;
  if (count >= 0xffff || cd_offset >= kMax32 || cd_size >= kMax32) {
    const std::uint64_t zip64_end = written_;
    Put32(end, 0x06064b50);
    Put64(end, 44);  // the size of the rest of this record
    Put16(end, kMadeByUnix | kVersionZip64);
    Put16(end, kVersionZip64);
    Put32(end, 0);  // this disk
    Put32(end, 0);  // the disk of the central directory
    Put64(end, count);
    Put64(end, count);
    Put64(end, cd_size);
    Put64(end, cd_offset);
    Put32(end, 0x07064b50);  // the locator
    Put32(end, 0);
    Put64(end, zip64_end);
    Put32(end, 1);  // disks in all
  }
  Put32(end, 0x06054b50);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xffff)));
  Put16(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xffff)));
  Put32(end, Clamp32(cd_size));
  Put32(end, Clamp32(cd_offset));
  Put16(end, 0);  // comment
  if (auto err = Write(end)) return Fail(err);
  if (auto err = out_->Close()) return Fail(err);
  done_.clear();
  return {};
}

}  // namespace dirvane::archive::internal
