#include "backend/decoder/make.h"

extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>
#include <vips/vips.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string_view>

#include "backend/decoder/media.h"
#include "backend/decoder/source.h"
#include "backend/img/img.h"

namespace dirvane::decoder {
namespace {

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;
using SourcePtr = std::unique_ptr<VipsSource, GObjectUnref>;

std::string VipsText() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text.empty() ? "libvips reported no reason" : text;
}

Made Failed(Outcome outcome, std::string reason) { return {outcome, std::move(reason)}; }

// Reads a descriptor from its start, front to back.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    ssize_t n;
    do {
      n = ::read(fd_, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  int fd_;
  char buf_[64 * 1024];
};

Made MakeRaster(int fd, const Job& job) {
  // One slot: the worker is itself one of the server's slots.
  static img::Service service(1);
  std::vector<img::Option> options{img::WithMode(static_cast<img::ResizeMode>(job.mode)),
                                   img::WithQuality(static_cast<img::Quality>(job.quality))};
  if (job.format >= 0) options.push_back(img::WithFormat(static_cast<img::Format>(job.format)));
  FdBuf buf(fd);
  std::istream in(&buf);
  std::ostringstream out;
  errors::Error err = service.Resize(img::Context(), in, job.box, job.box, out, options);
  if (err.ok()) return {Outcome::kMade, std::move(out).str()};
  if (img::IsTooLarge(err)) return Failed(Outcome::kTooLarge, err.message());
  if (img::IsUnsupportedFormat(err)) return Failed(Outcome::kUnsupported, err.message());
  return Failed(Outcome::kFailed, err.message());
}

// The loaders a source may reach: a file named .heic that holds a TIFF, or anything else
// libvips could read, is refused rather than handed to another decoder.
bool LoaderFits(Source source, std::string_view loader) {
  switch (source) {
    case Source::kPhoto:
      return loader.starts_with("VipsForeignLoadHeif") ||
             loader.starts_with("VipsForeignLoadWebp") || loader.starts_with("VipsForeignLoadJxl");
    case Source::kPdf:
      return loader.starts_with("VipsForeignLoadPdf");
    case Source::kSvg:
      return loader.starts_with("VipsForeignLoadSvg");
    case Source::kAudio:
    case Source::kVideo:
      return loader.starts_with("VipsForeignLoadJpeg") || loader.starts_with("VipsForeignLoadPng");
    default:
      return false;
  }
}

// Flattens transparency onto white for JPEG; keeps it (PNG) for a large preview.
Made Encode(ImagePtr image, const Job& job) {
  const bool jpeg = job.format == static_cast<std::int32_t>(img::Format::kJpeg) ||
                    (job.format < 0 && !vips_image_hasalpha(image.get()));
  void* buffer = nullptr;
  size_t length = 0;
  int failed = 0;
  if (jpeg) {
    if (vips_image_hasalpha(image.get())) {
      VipsImage* flat = nullptr;
      VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
      failed = vips_flatten(image.get(), &flat, "background", white, nullptr);
      vips_area_unref(VIPS_AREA(white));
      if (failed != 0) return Failed(Outcome::kFailed, VipsText());
      image.reset(flat);
    }
    failed = vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", 85, "strip", TRUE, nullptr);
  } else {
    failed = vips_pngsave_buffer(image.get(), &buffer, &length, "compression", 6, "strip", TRUE,
                                 nullptr);
  }
  if (failed != 0) return Failed(Outcome::kFailed, VipsText());
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return {Outcome::kMade, std::move(bytes)};
}

// vips_thumbnail's size and crop for the job's mode: fill covers the box and cuts the centre,
// fit never enlarges.
VipsSize SizeOf(const Job& job) {
  return job.mode == static_cast<std::uint32_t>(img::ResizeMode::kFill) ? VIPS_SIZE_BOTH
                                                                        : VIPS_SIZE_DOWN;
}
VipsInteresting CropOf(const Job& job) {
  return job.mode == static_cast<std::uint32_t>(img::ResizeMode::kFill) ? VIPS_INTERESTING_CENTRE
                                                                        : VIPS_INTERESTING_NONE;
}

// The header is read first (libvips loads lazily) so that the loader and the declared size are
// checked before a pixel is decoded.
Made FromSource(VipsSource* source, Source kind, const Job& job, const char* load_options) {
  const char* loader = vips_foreign_find_load_source(source);
  if (loader == nullptr || !LoaderFits(kind, loader)) {
    vips_error_clear();
    return Failed(Outcome::kUnsupported, std::string(img::ErrUnsupportedFormat.message()) + ": " +
                                             (loader != nullptr ? loader : "no loader"));
  }
  // An SVG is checked too: one that claims a size far beyond the box cannot be rendered small
  // (libvips scales a drawing down by at most a thousand times), and would be drawn whole.
  if (kind != Source::kPdf) {
    ImagePtr header(
        vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!header) return Failed(Outcome::kFailed, VipsText());
    if (img::ExceedsPixelLimit(header->Xsize, header->Ysize)) {
      return Failed(Outcome::kTooLarge, std::string(img::ErrTooLarge.message()) + ": " +
                                            std::to_string(header->Xsize) + "x" +
                                            std::to_string(header->Ysize));
    }
  }
  VipsImage* out = nullptr;
  if (vips_thumbnail_source(source, &out, job.box, "height", job.box, "size", SizeOf(job), "crop",
                            CropOf(job), "option_string", load_options, "fail_on",
                            VIPS_FAIL_ON_TRUNCATED, nullptr) != 0) {
    return Failed(Outcome::kFailed, VipsText());
  }
  return Encode(ImagePtr(out), job);
}

Made FromMemory(const std::string& bytes, Source kind, const Job& job) {
  SourcePtr source(vips_source_new_from_memory(bytes.data(), bytes.size()));
  if (!source) return Failed(Outcome::kFailed, VipsText());
  return FromSource(source.get(), kind, job, "");
}

Made MakeSvg(int fd, const Job& job) {
  std::string bytes;
  char chunk[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed(Outcome::kFailed, "read failed");
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxSvgBytes) return Failed(Outcome::kTooLarge, "SVG larger than 16 MiB");
  }
  // From memory: librsvg gets no base location, so a reference to another file or a URL has
  // nothing to resolve against (and the worker's filter forbids reaching one anyway).
  return FromMemory(bytes, Source::kSvg, job);
}

Made MakeVideo(int fd, const Job& job) {
  Frame frame;
  MediaFailure why;
  if (!VideoFrame(fd, job.box, job.mode == static_cast<std::uint32_t>(img::ResizeMode::kFill),
                  &frame, &why)) {
    return Failed(why.outcome, why.reason);
  }
  ImagePtr image(vips_image_new_from_memory(frame.rgb.data(), frame.rgb.size(), frame.width,
                                            frame.height, 3, VIPS_FORMAT_UCHAR));
  if (!image) return Failed(Outcome::kFailed, VipsText());
  if (frame.turn != 0) {
    VipsImage* turned = nullptr;
    const VipsAngle angle = frame.turn == 90    ? VIPS_ANGLE_D90
                            : frame.turn == 180 ? VIPS_ANGLE_D180
                                                : VIPS_ANGLE_D270;
    if (vips_rot(image.get(), &turned, angle, nullptr) != 0) {
      return Failed(Outcome::kFailed, VipsText());
    }
    image.reset(turned);
  }
  VipsImage* out = nullptr;
  if (vips_thumbnail_image(image.get(), &out, job.box, "height", job.box, "size", SizeOf(job),
                           "crop", CropOf(job), nullptr) != 0) {
    return Failed(Outcome::kFailed, VipsText());
  }
  return Encode(ImagePtr(out), job);
}

Made MakeCover(int fd, const Job& job) {
  std::string cover;
  MediaFailure why;
  if (!CoverArt(fd, &cover, &why)) return Failed(why.outcome, why.reason);
  return FromMemory(cover, Source::kAudio, job);
}

}  // namespace

errors::Error StartLibraries() {
  if (VIPS_INIT("dirvane-decoder") != 0) {
    return errors::Error::Message("failed to start libvips: " + VipsText());
  }
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  vips_cache_set_max_files(0);
  vips_concurrency_set(1);
  // Every loader class, and the modules behind them, is found once here.
  vips_foreign_find_load_buffer("", 0);
  vips_error_clear();
  av_log_set_level(AV_LOG_QUIET);
  return {};
}

Made MakePreview(int fd, const Job& job) {
  if (!IsSource(job.source) || job.box <= 0 || job.box > 8192 ||
      job.mode > static_cast<std::uint32_t>(img::ResizeMode::kFill) ||
      job.quality > static_cast<std::uint32_t>(img::Quality::kLow) || job.format > 4) {
    return Failed(Outcome::kFailed, "malformed preview job");
  }
  const auto source = static_cast<Source>(job.source);
  switch (source) {
    case Source::kRaster:
      return MakeRaster(fd, job);
    case Source::kSvg:
      return MakeSvg(fd, job);
    case Source::kVideo:
      return MakeVideo(fd, job);
    case Source::kAudio:
      return MakeCover(fd, job);
    case Source::kPhoto:
    case Source::kPdf: {
      SourcePtr vsource(vips_source_new_from_descriptor(fd));
      if (!vsource) return Failed(Outcome::kFailed, VipsText());
      // One page, whatever the document holds.
      return FromSource(vsource.get(), source, job, source == Source::kPdf ? "[page=0,n=1]" : "");
    }
  }
  return Failed(Outcome::kFailed, "malformed preview job");
}

}  // namespace dirvane::decoder
