#include "backend/img/internal/vips_image.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>

#include "backend/img/img.h"
#include "backend/img/internal/jpeg_dc.h"

namespace dirvane::img::internal {
namespace {

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;

// libvips keeps one error buffer for the process; take what it holds and clear it.
std::string TakeVipsError() {
  char* raw = vips_error_buffer_copy();
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  std::string joined;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty()) {
      if (!joined.empty()) joined += "; ";
      joined += line;
    }
    start = end + 1;
  }
  return joined.empty() ? "libvips reported no reason" : joined;
}

errors::Error VipsFailure(std::string_view what) {
  return errors::Error::Message(std::string(what) + ": " + TakeVipsError());
}

void DropWarning(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

gint64 ReadFromInput(VipsSourceCustom*, void* buffer, gint64 length, gpointer input) {
  return static_cast<ReplayInput*>(input)->Read(buffer, static_cast<std::size_t>(length));
}

// A source that replays `in` from its first byte. It offers no seek, so libvips treats it as a
// pipe: formats that need random access are buffered by libvips itself.
class InputSource {
 public:
  explicit InputSource(ReplayInput& in) : in_(in), source_(vips_source_custom_new()) {
    g_signal_connect(source_.get(), "read", G_CALLBACK(ReadFromInput), &in_);
  }
  ~InputSource() { g_signal_handlers_disconnect_by_data(source_.get(), &in_); }
  VipsSource* get() const { return VIPS_SOURCE(source_.get()); }

 private:
  ReplayInput& in_;
  std::unique_ptr<VipsSourceCustom, GObjectUnref> source_;
};

// The decoded image, with whatever keeps its pixels' origin alive.
struct Decoded {
  std::unique_ptr<InputSource> source;
  std::string bytes;  // BMP: the whole file, which the decoder reads from memory
  ImagePtr image;
};

errors::Error Decode(ReplayInput& in, Format format, int shrink, Decoded* out) {
  VipsImage* image = nullptr;
  int failed = 0;
  // Truncated data is an error, not a grey band at the bottom.
  const VipsFailOn fail_on = VIPS_FAIL_ON_TRUNCATED;
  const VipsAccess access = VIPS_ACCESS_SEQUENTIAL;
  if (format == Format::kBmp) {
    // libvips reads BMP through ImageMagick, from memory only.
    auto all = in.ReadAll();
    if (!all.ok()) return all.error();
    out->bytes = std::move(all).value();
    failed = vips_magickload_buffer(out->bytes.data(), out->bytes.size(), &image, "access", access,
                                    "fail_on", fail_on, nullptr);
  } else {
    out->source = std::make_unique<InputSource>(in);
    VipsSource* source = out->source->get();
    switch (format) {
      case Format::kJpeg:
        failed = vips_jpegload_source(source, &image, "shrink", shrink, "access", access, "fail_on",
                                      fail_on, nullptr);
        break;
      case Format::kPng:
        failed = vips_pngload_source(source, &image, "access", access, "fail_on", fail_on, nullptr);
        break;
      case Format::kGif:
        failed = vips_gifload_source(source, &image, "access", access, "fail_on", fail_on, nullptr);
        break;
      case Format::kTiff:
        failed =
            vips_tiffload_source(source, &image, "access", access, "fail_on", fail_on, nullptr);
        break;
      default:
        return ErrUnsupportedFormat;
    }
  }
  if (failed != 0) return VipsFailure("failed to decode image");
  out->image.reset(image);
  return {};
}

// Replaces `image` by the result of one libvips operation.
template <typename F>
errors::Error Apply(ImagePtr& image, F&& op) {
  VipsImage* result = nullptr;
  if (op(image.get(), &result) != 0) return VipsFailure("failed to resize image");
  image.reset(result);
  return {};
}

// Makes the image exactly `target`, where rounding in a resampler left it a pixel off.
errors::Error ExactSize(ImagePtr& image, Size target) {
  const int w = image->Xsize, h = image->Ysize;
  const int tw = static_cast<int>(target.width), th = static_cast<int>(target.height);
  if (w < tw || h < th) {
    DV_RETURN_IF_ERROR(Apply(image, [&](VipsImage* in, VipsImage** out) {
      return vips_embed(in, out, 0, 0, std::max(w, tw), std::max(h, th), "extend", VIPS_EXTEND_COPY,
                        nullptr);
    }));
  }
  if (image->Xsize != tw || image->Ysize != th) {
    DV_RETURN_IF_ERROR(Apply(image, [&](VipsImage* in, VipsImage** out) {
      return vips_extract_area(in, out, 0, 0, tw, th, nullptr);
    }));
  }
  return {};
}

// Above this reduction Lanczos would need hundreds of taps per pixel; an integer box shrink
// takes the image most of the way first and leaves Lanczos between 8 and 16 times.
constexpr double kMaxLanczosReduction = 16;

errors::Error Resample(ImagePtr& image, Size target, Quality quality) {
  const double hs = image->Xsize / static_cast<double>(target.width);
  const double vs = image->Ysize / static_cast<double>(target.height);
  if (hs == 1 && vs == 1) return {};

  // Averaging filters mix colours by their opacity; nearest neighbour mixes nothing.
  const bool premultiply = quality != Quality::kLow && vips_image_hasalpha(image.get());
  const VipsBandFormat band_format = image->BandFmt;
  if (premultiply) {
    DV_RETURN_IF_ERROR(Apply(
        image, [](VipsImage* in, VipsImage** out) { return vips_premultiply(in, out, nullptr); }));
  }

  auto box_shrink = [&](int kh, int kv) -> errors::Error {
    if (kh > 1) {
      DV_RETURN_IF_ERROR(Apply(image, [&](VipsImage* in, VipsImage** out) {
        return vips_shrinkh(in, out, kh, nullptr);
      }));
    }
    if (kv > 1) {
      DV_RETURN_IF_ERROR(Apply(image, [&](VipsImage* in, VipsImage** out) {
        return vips_shrinkv(in, out, kv, nullptr);
      }));
    }
    return {};
  };
  auto reduce = [&](VipsKernel kernel) -> errors::Error {
    const double rh = image->Xsize / static_cast<double>(target.width);
    const double rv = image->Ysize / static_cast<double>(target.height);
    if (rh == 1 && rv == 1) return {};
    return Apply(image, [&](VipsImage* in, VipsImage** out) {
      return vips_reduce(in, out, rh, rv, "kernel", kernel, "gap", 0.0, nullptr);
    });
  };

  if (hs >= 1 && vs >= 1) {
    switch (quality) {
      case Quality::kHigh:
        DV_RETURN_IF_ERROR(box_shrink(hs > kMaxLanczosReduction ? static_cast<int>(hs / 8) : 1,
                                      vs > kMaxLanczosReduction ? static_cast<int>(vs / 8) : 1));
        DV_RETURN_IF_ERROR(reduce(VIPS_KERNEL_LANCZOS3));
        break;
      case Quality::kLow:
        DV_RETURN_IF_ERROR(reduce(VIPS_KERNEL_NEAREST));
        break;
      default:
        // Box: whole blocks of pixels averaged, the fraction that is left by a tent filter.
        DV_RETURN_IF_ERROR(box_shrink(static_cast<int>(hs), static_cast<int>(vs)));
        DV_RETURN_IF_ERROR(reduce(VIPS_KERNEL_LINEAR));
        break;
    }
  } else {
    // Enlarging (fill of a small image): a box sample of a magnified pixel is that pixel.
    const VipsKernel kernel =
        quality == Quality::kHigh ? VIPS_KERNEL_LANCZOS3 : VIPS_KERNEL_NEAREST;
    DV_RETURN_IF_ERROR(Apply(image, [&](VipsImage* in, VipsImage** out) {
      return vips_resize(in, out, 1 / hs, "vscale", 1 / vs, "kernel", kernel, nullptr);
    }));
  }

  if (premultiply) {
    DV_RETURN_IF_ERROR(Apply(image, [](VipsImage* in, VipsImage** out) {
      return vips_unpremultiply(in, out, nullptr);
    }));
    DV_RETURN_IF_ERROR(Apply(image, [&](VipsImage* in, VipsImage** out) {
      return vips_cast(in, out, band_format, nullptr);
    }));
  }
  return ExactSize(image, target);
}

errors::Result<std::string> Encode(VipsImage* image, Format format) {
  void* buffer = nullptr;
  size_t length = 0;
  int failed = 0;
  // Metadata is not carried over: the picture is already upright, and a copied EXIF block
  // would bring its orientation tag and thumbnail along.
  switch (format) {
    case Format::kPng:
      failed =
          vips_pngsave_buffer(image, &buffer, &length, "compression", 6, "strip", TRUE, nullptr);
      break;
    case Format::kGif:
      failed = vips_gifsave_buffer(image, &buffer, &length, "bitdepth", 8, "strip", TRUE, nullptr);
      break;
    case Format::kTiff:
      failed = vips_tiffsave_buffer(image, &buffer, &length, "compression",
                                    VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, "predictor",
                                    VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, "strip", TRUE, nullptr);
      break;
    case Format::kBmp:
      failed =
          vips_magicksave_buffer(image, &buffer, &length, "format", "bmp", "strip", TRUE, nullptr);
      break;
    default:  // JPEG, also for numbers without a name
      failed = vips_jpegsave_buffer(image, &buffer, &length, "Q", 95, "strip", TRUE, nullptr);
      break;
  }
  if (failed != 0) return VipsFailure("failed to resize image");
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

Size Transposed(Size s) { return {s.height, s.width}; }

}  // namespace

errors::Error InitVips() {
  static std::once_flag once;
  static errors::Error* failure = nullptr;
  std::call_once(once, [] {
    if (VIPS_INIT("dirvane") != 0) {
      failure = new errors::Error(VipsFailure("failed to start libvips"));
      return;
    }
    // No operation cache: every preview is resized once and then served from the preview
    // cache, so libvips's cache would only hold decoded images (tens of MB each) that no
    // request asks for again.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    if (g_getenv("VIPS_CONCURRENCY") == nullptr) vips_concurrency_set(1);
    // Complaints about damaged files arrive as errors; stray warnings would only break the
    // log's line format on standard error.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, DropWarning, nullptr);
  });
  return failure != nullptr ? *failure : errors::Error();
}

errors::Result<std::string> Transform(ReplayInput& in, const Header& header, Size box,
                                      ResizeMode mode, Quality quality, Format format) {
  DV_RETURN_IF_ERROR(InitVips());
  const Size stored{header.width, header.height};
  int shrink = 1;
  if (header.format == Format::kJpeg) {
    // DCT scaling: a 24-megapixel photograph is decoded at an eighth of its size for a
    // thumbnail. Averaging filters keep a factor of two of real filtering after it.
    shrink = ShrinkOnLoad(stored, box, mode, quality == Quality::kLow ? 1 : 2);
  }

  Decoded decoded;
  int orientation = 1;
  if (shrink == 8 && DcDecodable(header)) {
    // At an eighth, a progressive JPEG is complete after its first scans (see jpeg_dc.h).
    DV_ASSIGN_OR_RETURN(DcImage dc, DecodeJpegDc(in));
    VipsImage* raw = vips_image_new_from_memory_copy(dc.pixels.data(), dc.pixels.size(), dc.width,
                                                     dc.height, dc.bands, VIPS_FORMAT_UCHAR);
    if (raw == nullptr) return VipsFailure("failed to decode image");
    raw->Type = dc.bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    // Where libvips's turning looks for it.
    vips_image_set_int(raw, VIPS_META_ORIENTATION, dc.orientation);
    decoded.image.reset(raw);
    orientation = dc.orientation;
  } else {
    DV_RETURN_IF_ERROR(Decode(in, header.format, shrink, &decoded));
    if (header.format == Format::kJpeg)
      orientation = vips_image_get_orientation(decoded.image.get());
  }
  ImagePtr& image = decoded.image;
  // The decoder's own view of the size may differ from the header's (a later TIFF directory,
  // a GIF frame); it is bounded the same way.
  if (ExceedsPixels(std::int64_t{image->Xsize} * shrink, std::int64_t{image->Ysize} * shrink,
                    kMaxPixels)) {
    return errors::Error::Message("image is too large to decode: " + std::to_string(image->Xsize) +
                                  "x" + std::to_string(image->Ysize) + " pixels");
  }

  if (orientation < 1 || orientation > 8) orientation = 1;
  const bool turned = orientation >= 5;

  const Plan plan = PlanResize(turned ? Transposed(stored) : stored, box, mode);
  if (!plan.unchanged || shrink != 1) {
    // Resampled in the stored orientation and turned afterwards, when the image is small:
    // turning the full-size picture would need all of it in memory.
    const Size scaled = turned ? Transposed(plan.scaled) : plan.scaled;
    const Size result = turned ? Transposed(plan.result) : plan.result;
    DV_RETURN_IF_ERROR(Resample(image, scaled, quality));
    if (result != scaled) {
      DV_RETURN_IF_ERROR(Apply(image, [&](VipsImage* in, VipsImage** out) {
        return vips_extract_area(in, out, static_cast<int>((scaled.width - result.width) / 2),
                                 static_cast<int>((scaled.height - result.height) / 2),
                                 static_cast<int>(result.width), static_cast<int>(result.height),
                                 nullptr);
      }));
    }
  }
  if (orientation != 1) {
    VipsImage* in_memory = vips_image_copy_memory(image.get());
    if (in_memory == nullptr) return VipsFailure("failed to resize image");
    image.reset(in_memory);
    DV_RETURN_IF_ERROR(Apply(
        image, [](VipsImage* in, VipsImage** out) { return vips_autorot(in, out, nullptr); }));
  }
  return Encode(image.get(), format);
}

}  // namespace dirvane::img::internal
