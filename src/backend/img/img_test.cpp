/*
 * Drives the image service end to end on pictures synthesised in memory: helpers build pixels with
 * libvips, encode them, and hand the bytes to a resize whose output is decoded again to check its
 * size, loader and colours. libvips is started once for the suite before any helper touches it,
 * while each test gets a fresh temporary directory and a fresh four-slot service. Tests that need
 * metadata in a JPEG pass it through the exiftool program, so that must be installed. The last two
 * tests build one-slot services of their own and hold the slot open, so that the order in which
 * callers get it can be observed.
 */
#include "backend/img/img.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vips/vips.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "backend/img/internal/test_streams.h"
#include "backend/img/internal/vips_image.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::img {
namespace {

using namespace std::chrono_literals;
using internal::OneWayStream;
using Rgb = std::array<unsigned char, 3>;

// A VipsImage is a reference-counted GObject, so each ImagePtr owns one reference and drops it
// here; deleting or freeing the image directly would bypass the count.
struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

// Any two of these differ by at least 180 in two channels. Near allows 40 per channel, so no pixel
// can pass for two of them.
constexpr Rgb kRed{220, 20, 20}, kGreen{20, 200, 20}, kBlue{20, 20, 220};

// An 8-bit image of `bands` bands (1 grey, 3 RGB, 4 RGBA) whose pixels `pixel` gives.
ImagePtr MakeImage(int width, int height, int bands,
                   const std::function<std::array<unsigned char, 4>(int, int)>& pixel) {
  // Pixels are interleaved row by row, the layout libvips expects. The cast comes first so that
  // the whole product is computed in size_t rather than int.
  std::vector<unsigned char> data(static_cast<std::size_t>(width) * height * bands);
  std::size_t at = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto p = pixel(x, y);
      // `pixel` gives four values whatever the band count; those past `bands` are dropped, so grey
      // takes only the first and RGB ignores the alpha.
      for (int b = 0; b < bands; ++b) data[at++] = p[b];
    }
  }
  // The copying constructor is needed because `data` dies when this function returns.
  VipsImage* image = vips_image_new_from_memory_copy(data.data(), data.size(), width, height, bands,
                                                     VIPS_FORMAT_UCHAR);
  // ADD_FAILURE records the error but does not stop the test, so a null ImagePtr is returned after
  // it.
  if (image == nullptr) ADD_FAILURE() << vips_error_buffer();
  return ImagePtr(image);
}

ImagePtr Solid(int width, int height, Rgb c) {
  return MakeImage(width, height, 3, [c](int, int) {
    return std::array<unsigned char, 4>{c[0], c[1], c[2], 255};
  });
}

// Columns: red left of `a`, blue from `b`, green between.
ImagePtr Bands(int width, int height, int a, int b) {
  return MakeImage(width, height, 3, [a, b](int x, int) {
    // With a equal to b no column is green: Bands(400, 200, 200, 200) gives a left half of red and
    // a right half of blue, as the orientation tests need.
    const Rgb c = x < a ? kRed : x >= b ? kBlue : kGreen;
    return std::array<unsigned char, 4>{c[0], c[1], c[2], 255};
  });
}

// Encodes to memory. The suffix picks the saver and may carry its options in brackets, as
// ".jpg[Q=90,interlace]" does; exactly ".bmp" goes to the ImageMagick saver instead. Failure is
// recorded and gives an empty string.
std::string Save(VipsImage* image, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  int failed = std::string_view(suffix) == ".bmp"
                   ? vips_magicksave_buffer(image, &buf, &len, "format", "bmp", nullptr)
                   : vips_image_write_to_buffer(image, suffix, &buf, &len, nullptr);
  if (failed != 0) {
    ADD_FAILURE() << "saving " << suffix << ": " << vips_error_buffer();
    return {};
  }
  std::string bytes(static_cast<const char*>(buf), len);
  // The buffer comes from GLib's allocator, so it goes back through g_free, after its bytes were
  // copied into the string.
  g_free(buf);
  return bytes;
}

// A decoded result. libvips reads the pixels on demand from the caller's bytes and does not copy
// them, so the encoded string must stay alive and unchanged for as long as Pixel or another pixel
// operation is used. The sizes and the loader name are copied out and stay valid.
struct Decoded {
  ImagePtr image;
  int width = 0, height = 0, bands = 0;
  std::string loader;
  // One value per band, or an empty vector when the point cannot be read, for instance outside the
  // image; Near turns that into a "no pixel" failure.
  std::vector<double> Pixel(int x, int y) const {
    double* v = nullptr;
    int n = 0;
    if (vips_getpoint(image.get(), &v, &n, x, y, nullptr) != 0) return {};
    std::vector<double> out(v, v + n);
    g_free(v);
    return out;
  }
};

Decoded Decode(const std::string& bytes) {
  Decoded d;
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (image == nullptr) {
    ADD_FAILURE() << "cannot decode the result: " << vips_error_buffer();
    // The error buffer is shared and accumulates, so it is emptied here to keep this text out of
    // later failure messages.
    vips_error_clear();
    return d;
  }
  d.image.reset(image);
  d.width = image->Xsize;
  d.height = image->Ysize;
  d.bands = image->Bands;
  const char* loader = nullptr;
  // libvips records which loader read the bytes, such as "pngload_buffer". The tests use it to
  // learn the real format of an output from its content.
  if (vips_image_get_string(image, "vips-loader", &loader) == 0) d.loader = loader;
  return d;
}

// Compares the first three bands, each allowed to be off by 40 for what JPEG coding and averaging
// change. Against kGreen, a red of 60 passes and 61 fails. A fourth band is ignored, and a grey
// pixel fails for having too few.
testing::AssertionResult Near(const std::vector<double>& pixel, Rgb want) {
  if (pixel.size() < 3) return testing::AssertionFailure() << "no pixel";
  for (int i = 0; i < 3; ++i) {
    if (std::abs(pixel[i] - want[i]) > 40) {
      return testing::AssertionFailure()
             << "pixel (" << pixel[0] << ", " << pixel[1] << ", " << pixel[2] << ") is not near ("
             << int{want[0]} << ", " << int{want[1]} << ", " << int{want[2]} << ")";
    }
  }
  return testing::AssertionSuccess();
}

// The value of a SHORT or LONG tag of the first directory of a little-endian TIFF.
long TiffTag(const std::string& t, unsigned tag) {
  // The casts to unsigned char matter where char is signed: a byte of 0xFF would otherwise become
  // -1 and set every higher bit of the result.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned char>(t[at]) | static_cast<unsigned char>(t[at + 1]) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | static_cast<long>(u16(at + 2)) << 16; };
  // The explicit length of 4 keeps the zero byte of the signature in the string. Anything that is
  // not little-endian TIFF gives -1, as does a missing tag.
  if (t.size() < 8 || t.substr(0, 4) != std::string("II*\0", 4)) return -1;
  const std::size_t ifd = static_cast<std::size_t>(u32(4));
  for (int i = 0; i < u16(ifd); ++i) {
    // A directory is a two-byte count followed by twelve-byte entries: tag at 0, type at 2, value
    // count at 4, value at 8. Entry 1 therefore starts at ifd + 14.
    const std::size_t e = ifd + 2 + 12 * i;
    // Type 3 is SHORT, whose value fills only the first two of the four value bytes, so only those
    // two are read.
    if (static_cast<unsigned>(u16(e)) == tag) return u16(e + 2) == 3 ? u16(e + 8) : u32(e + 8);
  }
  return -1;
}

// A PNG that declares `width` × `height` pixels while holding only a few bytes of data.
std::string DeclaredPng(unsigned width, unsigned height) {
  auto be32 = [](unsigned v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // A PNG chunk is length, type, body and checksum. The length counts the body alone, while the
  // checksum covers the type as well; a wrong one would make the decoder reject the chunk for a
  // reason the test does not intend.
  auto chunk = [&](const std::string& type, const std::string& body) {
    const std::string typed = type + body;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size());
    return be32(static_cast<unsigned>(body.size())) + typed + be32(static_cast<unsigned>(crc));
  };
  // The extra byte is the row's filter type, 0 for none, followed by one byte per grey pixel.
  // There is one row whatever `height` says, which keeps the file tiny.
  std::string raw(1 + width, '\0');  // one filtered row of grey
  // compressBound gives the largest size the output may need; compress then lowers packed_len to
  // the size used, and the string is cut to it.
  uLongf packed_len = compressBound(raw.size());
  std::string packed(packed_len, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_len,
           reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(packed_len);
  // The header's last five bytes are bit depth 8, colour type 0 (grey), and zero for compression,
  // filter and interlace. Strings with zero bytes are built with an explicit length, since they
  // would otherwise end at the first one.
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5)) +
         chunk("IDAT", packed) + chunk("IEND", "");
}

class ImgTest : public testing::Test {
 protected:
  // Runs once before the first test, because the helpers call libvips directly and not only
  // through the service.
  static void SetUpTestSuite() { ASSERT_TRUE(internal::InitVips().ok()); }

  void SetUp() override { dir_ = tmp_.path(); }

  // Runs exiftool with `args` on a copy of `jpeg`; `files` are written beside it first.
  std::string Exiftool(const std::string& jpeg, const std::string& args,
                       const std::vector<std::pair<std::string, std::string>>& files = {}) {
    const auto photo = dir_ / "photo.jpg";
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before exiftool opens it. The same holds for the files written beside it.
    std::ofstream(photo, std::ios::binary) << jpeg;
    for (const auto& [name, bytes] : files) std::ofstream(dir_ / name, std::ios::binary) << bytes;
    // Changing into the directory lets `args` name the neighbouring files without a path. `args`
    // reaches the shell unquoted, so a caller quotes what the shell would interpret, such as the
    // "<" of a thumbnail assignment.
    const std::string cmd =
        "cd '" + dir_.string() + "' && exiftool -q -q -overwrite_original " + args + " photo.jpg";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(photo, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The EXIF segment right after the start-of-image marker, or behind an 18-byte JFIF segment.
  std::string WithThumbnail(const std::string& jpeg, const std::string& thumb, bool jfif_first) {
    // Removing the JFIF segment puts the EXIF segment directly behind the start marker, a known
    // starting point for both layouts.
    std::string out = Exiftool(jpeg, "-JFIF:all= '-ThumbnailImage<=t.jpg'", {{"t.jpg", thumb}});
    if (jfif_first) {
      // Offset 2 is just past the two-byte start-of-image marker. The segment's length field says
      // 16 and counts itself but not its marker, hence 18 bytes in all.
      out.insert(2,
                 std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18));
    }
    return out;
  }

  // Resizes `input` with the fixture's service. `*output` is replaced even when the call fails, so
  // tests can check that nothing was written; an earlier Decoded of the same string must not be
  // asked for pixels afterwards.
  errors::Error Run(const std::string& input, int width, int height, std::string* output,
                    const std::vector<Option>& options = {}) {
    OneWayStream in(input);
    std::ostringstream out;
    errors::Error err = service_.Resize(Context(), in, width, height, out, options);
    *output = out.str();
    return err;
  }

  testutil::TempTree tmp_;
  std::filesystem::path dir_;
  Service service_{4};
};

TEST_F(ImgTest, FormatFromExtension) {
  const std::pair<std::string, Format> known[] = {
      {"jpg", Format::kJpeg},  {".jpg", Format::kJpeg}, {".JPG", Format::kJpeg},
      {"JpEg", Format::kJpeg}, {".png", Format::kPng},  {"gif", Format::kGif},
      {".tif", Format::kTiff}, {"TIFF", Format::kTiff}, {".bmp", Format::kBmp},
  };
  for (const auto& [ext, format] : known) {
    auto got = service_.FormatFromExtension(ext);
    ASSERT_TRUE(got.ok()) << ext;
    EXPECT_EQ(*got, format) << ext;
  }
  // Near misses: "..jpg" still has a dot after one is removed, "." becomes empty, and the space in
  // "jpg " is not trimmed. WebP is refused although libvips here can write it.
  for (const char* ext : {"webp", ".webp", "..jpg", "", ".", "jpg ", "svg"}) {
    auto got = service_.FormatFromExtension(ext);
    ASSERT_FALSE(got.ok()) << ext;
    EXPECT_EQ(got.error().message(), "unsupported image format");
    EXPECT_TRUE(IsUnsupportedFormat(got.error()));
  }
}

TEST_F(ImgTest, FitAndFillSizesForEveryFilter) {
  struct Case {
    int width, height, box_w, box_h;
    ResizeMode mode;
    int want_w, want_h;
  };
  // Fit keeps the proportions: 4000 x 3000 scales by 1080 / 4000 = 0.27 to 1080 x 810, and 200 x
  // 100 stays as it is because fit does not enlarge. Fill does: 97 x 61 needs 256 / 61, about 4.2,
  // which makes it about 407 wide before the cut to 256.
  const Case cases[] = {
      {200, 100, 1080, 1080, ResizeMode::kFit, 200, 100},
      {4000, 3000, 1080, 1080, ResizeMode::kFit, 1080, 810},
      {3000, 4000, 1080, 1080, ResizeMode::kFit, 810, 1080},
      {4000, 3000, 256, 256, ResizeMode::kFill, 256, 256},
      {97, 61, 256, 256, ResizeMode::kFill, 256, 256},  // enlarged to cover
  };
  for (const Case& c : cases) {
    const std::string jpeg =
        Save(Bands(c.width, c.height, c.width / 3, 2 * c.width / 3).get(), ".jpg");
    // The size must not depend on the quality, which changes the filter. These JPEGs carry no
    // embedded thumbnail, so low quality decodes them too.
    for (Quality q : {Quality::kHigh, Quality::kMedium, Quality::kLow}) {
      SCOPED_TRACE(testing::Message()
                   << c.width << "x" << c.height << " " << String(c.mode) << " " << String(q));
      std::string out;
      ASSERT_TRUE(Run(jpeg, c.box_w, c.box_h, &out, {WithMode(c.mode), WithQuality(q)}).ok());
      const Decoded d = Decode(out);
      EXPECT_EQ(d.loader, "jpegload_buffer");
      EXPECT_EQ(d.width, c.want_w);
      EXPECT_EQ(d.height, c.want_h);
    }
  }
}

TEST_F(ImgTest, FillCutsFromTheMiddle) {
  // 4000 wide: only the outer 400 columns of each side are red or blue, and fill to 256 x 256
  // keeps the middle 3000.
  const std::string jpeg = Save(Bands(4000, 3000, 400, 3600).get(), ".jpg");
  std::string out;
  ASSERT_TRUE(
      Run(jpeg, 256, 256, &out, {WithMode(ResizeMode::kFill), WithFormat(Format::kPng)}).ok());
  const Decoded d = Decode(out);
  ASSERT_EQ(d.width, 256);
  ASSERT_EQ(d.height, 256);
  // The kept columns run from 500 to 3499 and green from 400 to 3599. That leaves 100 source
  // columns, over 8 output pixels, between each edge and the nearest other colour; a cut taken
  // from one side would show red or blue.
  EXPECT_TRUE(Near(d.Pixel(0, 128), kGreen));
  EXPECT_TRUE(Near(d.Pixel(255, 128), kGreen));

  // The same picture fitted keeps its sides.
  ASSERT_TRUE(Run(jpeg, 256, 256, &out, {WithFormat(Format::kPng)}).ok());
  const Decoded fit = Decode(out);
  ASSERT_EQ(fit.width, 256);
  ASSERT_EQ(fit.height, 192);
  // At 256 / 4000 = 0.064 the red part is about 25 pixels wide and the blue starts near 230, so
  // columns 5 and 250 lie well inside them.
  EXPECT_TRUE(Near(fit.Pixel(5, 96), kRed));
  EXPECT_TRUE(Near(fit.Pixel(250, 96), kBlue));
}

TEST_F(ImgTest, JpegIsTurnedUprightByItsOrientation) {
  struct Case {
    int width, height, box_w, box_h;
    ResizeMode mode;
    int want_w, want_h;
  };
  // The last box is the telling one for order, since it is not square: applying it before the turn
  // would end in 100 x 300. The picture is 2000 x 4000 upright, scales to 300 x 600 and keeps rows
  // 250 to 349, so the red-blue border at row 300 falls in the middle of the result.
  const Case cases[] = {
      {400, 200, 1080, 1080, ResizeMode::kFit, 200, 400},     // fits after turning: unchanged
      {4000, 2000, 1080, 1080, ResizeMode::kFit, 540, 1080},  // the box applies upright
      {4000, 2000, 300, 100, ResizeMode::kFill, 300, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    // Stored left half red, right half blue; orientation 6 shows the stored left edge on top.
    const std::string jpeg =
        Exiftool(Save(Bands(c.width, c.height, c.width / 2, c.width / 2).get(), ".jpg"),
                 "-n -Orientation=6");
    std::string out;
    ASSERT_TRUE(
        Run(jpeg, c.box_w, c.box_h, &out, {WithMode(c.mode), WithFormat(Format::kPng)}).ok());
    const Decoded d = Decode(out);
    ASSERT_EQ(d.width, c.want_w);
    ASSERT_EQ(d.height, c.want_h);
    // Rows a little inside the edges are read, in the middle column. A picture turned the wrong
    // way would have the two colours swapped, and an unturned one would have them side by side.
    EXPECT_TRUE(Near(d.Pixel(d.width / 2, 2), kRed));
    EXPECT_TRUE(Near(d.Pixel(d.width / 2, d.height - 3), kBlue));
  }
}

// The mean absolute difference of two images of one size, over every band.
double MeanDifference(const Decoded& a, const Decoded& b) {
  VipsImage* diff = nullptr;
  VipsImage* absolute = nullptr;
  // Starts huge so that a failed libvips operation fails the caller's upper limit instead of
  // looking like a perfect match.
  double mean = 1e9;
  // Subtracting two 8-bit images gives a signed format, so negative differences survive. The
  // absolute value is needed because differences of opposite sign would cancel in the mean.
  if (vips_subtract(a.image.get(), b.image.get(), &diff, nullptr) == 0 &&
      vips_abs(diff, &absolute, nullptr) == 0) {
    (void)vips_avg(absolute, &mean, nullptr);
  }
  if (absolute != nullptr) g_object_unref(absolute);
  if (diff != nullptr) g_object_unref(diff);
  return mean;
}

TEST_F(ImgTest, ProgressiveJpegAtAnEighthMatchesTheWholeDecode) {
  // Smooth gradients with sharp bands across them, as photographs have both.
  const int w = 2048, h = 1536;
  // Red grows with x and blue with y, so a shifted or misplaced picture changes the values
  // everywhere; green jumps between 200 and 40 every 64 rows to give hard edges.
  ImagePtr picture = MakeImage(w, h, 3, [](int x, int y) {
    const auto r = static_cast<unsigned char>(x * 255 / w);
    const auto g = static_cast<unsigned char>((y / 64) % 2 == 0 ? 200 : 40);
    const auto b = static_cast<unsigned char>(y * 255 / h);
    return std::array<unsigned char, 4>{r, g, b, 255};
  });
  const std::string baseline = Save(picture.get(), ".jpg[Q=90]");
  // Same pixels and same quality setting as the baseline file, so a difference between the two
  // results comes from how the progressive one is decoded.
  const std::string progressive = Save(picture.get(), ".jpg[Q=90,interlace]");
  // To cover the box, fill reduces by the smaller of 2048 / 256 = 8 and 1536 / 256 = 6. PNG output
  // adds no coding loss of its own to the comparison.
  const std::vector<Option> thumb = {WithMode(ResizeMode::kFill), WithQuality(Quality::kLow),
                                     WithFormat(Format::kPng)};
  std::string from_baseline, from_progressive;
  ASSERT_TRUE(Run(baseline, 256, 256, &from_baseline, thumb).ok());
  ASSERT_TRUE(Run(progressive, 256, 256, &from_progressive, thumb).ok());
  const Decoded a = Decode(from_baseline), b = Decode(from_progressive);
  ASSERT_EQ(b.width, 256);
  ASSERT_EQ(b.height, 256);
  EXPECT_LT(MeanDifference(a, b), 2.0);

  // Grey, and a larger box whose reduction leaves the whole decode to do.
  VipsImage* grey = nullptr;
  ASSERT_EQ(vips_colourspace(picture.get(), &grey, VIPS_INTERPRETATION_B_W, nullptr), 0);
  // Takes over the reference at once, so it is released even if an assertion below leaves the test
  // early; `grey` stays usable as a plain pointer until then.
  ImagePtr grey_image(grey);
  std::string out;
  ASSERT_TRUE(Run(Save(grey, ".jpg[interlace]"), 256, 256, &out, thumb).ok());
  // A grey input must stay a one-band image rather than come back as RGB.
  EXPECT_EQ(Decode(out).bands, 1);
  ASSERT_TRUE(Run(progressive, 1080, 1080, &out, {WithFormat(Format::kPng)}).ok());
  EXPECT_EQ(Decode(out).width, 1080);
}

TEST_F(ImgTest, ProgressiveJpegKeepsItsOrientationAndRefusesWhatIsCutShort) {
  // Stored left half red, right half blue; orientation 6 shows the stored left edge on top.
  const std::string jpeg =
      Exiftool(Save(Bands(2400, 1200, 1200, 1200).get(), ".jpg[interlace]"), "-n -Orientation=6");
  const std::vector<Option> thumb = {WithMode(ResizeMode::kFill), WithQuality(Quality::kLow),
                                     WithFormat(Format::kPng)};
  std::string out;
  ASSERT_TRUE(Run(jpeg, 100, 100, &out, thumb).ok());
  Decoded d = Decode(out);
  ASSERT_EQ(d.width, 100);
  ASSERT_EQ(d.height, 100);
  // Upright the picture is 1200 x 2400. It scales to 100 x 200 and keeps rows 50 to 149, which
  // puts the border between red and blue at output row 50.
  EXPECT_TRUE(Near(d.Pixel(50, 2), kRed));
  EXPECT_TRUE(Near(d.Pixel(50, 97), kBlue));

  // Cut inside the first scan: an error, never a picture with a grey part.
  const std::size_t first_scan = jpeg.find("\xFF\xDA");
  // FF DA is the start-of-scan marker. Without this check a failed search would wrap around when
  // 200 is added, cutting the file at byte 199, in the header, and testing something else.
  ASSERT_NE(first_scan, std::string::npos);
  errors::Error cut = Run(jpeg.substr(0, first_scan + 200), 100, 100, &out, thumb);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.message().find("truncated"), std::string::npos) << cut.message();
  // Cut after them: the eighth is whole, and the detail it lacks is none it would show.
  ASSERT_TRUE(Run(jpeg.substr(0, jpeg.size() * 3 / 4), 100, 100, &out, thumb).ok());
  d = Decode(out);
  EXPECT_TRUE(Near(d.Pixel(50, 97), kBlue));
}

TEST_F(ImgTest, LowQualityJpegGivesTheEmbeddedThumbnail) {
  // The thumbnail is plain blue and the photograph mostly green, so the two cannot be confused by
  // bytes or by colour.
  const std::string thumb = Save(Solid(160, 120, kBlue).get(), ".jpg");
  const std::string plain = Save(Bands(1200, 800, 100, 1100).get(), ".jpg");
  for (bool jfif_first : {false, true}) {
    SCOPED_TRACE(jfif_first ? "JFIF segment first" : "EXIF segment first");
    const std::string jpeg = WithThumbnail(plain, thumb, jfif_first);
    // Where the EXIF header stands decides which of the two offsets finds it.
    const std::string order = jpeg.substr(jfif_first ? 30 : 12, 2);
    // Confirms that the file has the intended layout. The TIFF header starts with its byte-order
    // mark after the start marker (2), the segment marker and length (4) and "Exif" with two zeros
    // (6), at 12; the JFIF segment's 18 bytes move it to 30.
    ASSERT_TRUE(order == "II" || order == "MM") << order;

    struct Box {
      int w, h;
      std::vector<Option> options;
    };
    const Box boxes[] = {
        {256, 256, {WithMode(ResizeMode::kFill), WithQuality(Quality::kLow)}},
        {64, 64, {WithQuality(Quality::kLow), WithFormat(Format::kPng)}},
        {1080, 1080, {WithFormat(Format::kGif), WithQuality(Quality::kLow)}},
    };
    for (const Box& box : boxes) {
      std::string out;
      ASSERT_TRUE(Run(jpeg, box.w, box.h, &out, box.options).ok());
      // Byte equality shows the thumbnail was passed through and not decoded and encoded again,
      // even where the options ask for PNG or GIF or a box smaller than 160 x 120.
      EXPECT_EQ(out, thumb) << box.w << "x" << box.h;
    }

    // Medium quality decodes the photograph itself; so does a low that a later option overrides.
    for (const auto& options :
         std::vector<std::vector<Option>>{{WithMode(ResizeMode::kFill)},
                                          {WithQuality(Quality::kLow), WithMode(ResizeMode::kFill),
                                           WithQuality(Quality::kMedium)}}) {
      std::string out;
      ASSERT_TRUE(Run(jpeg, 256, 256, &out, options).ok());
      const Decoded d = Decode(out);
      EXPECT_EQ(d.width, 256);
      EXPECT_EQ(d.height, 256);
      // The picture's middle is green; the thumbnail is blue.
      EXPECT_TRUE(Near(d.Pixel(128, 128), kGreen));
    }
  }
}

TEST_F(ImgTest, QualitySelectsTheFilter) {
  // A one-pixel checkerboard halved: nearest neighbour keeps pure black and white, the box
  // filter averages every 2 x 2 block to mid grey.
  const std::string png = Save(MakeImage(400, 400, 1,
                                         [](int x, int y) {
                                           // Every 2 x 2 block holds two pixels of 0 and two of
                                           // 255, whose mean is 127.5; the medium-quality check
                                           // therefore accepts 126 to 129.
                                           const unsigned char v = (x + y) % 2 ? 255 : 0;
                                           return std::array<unsigned char, 4>{v, v, v, 255};
                                         })
                                   .get(),
                               ".png");
  // Counts the pixels of a one-band image with a value from `lo` to `hi`. libvips comparisons give
  // 255 for true and 0 for false, so the mean divided by 255 is the share that matches. A failed
  // operation leaves -1, and the negative count that results equals neither expected number.
  auto count_within = [](VipsImage* image, double lo, double hi) {
    VipsImage *above = nullptr, *below = nullptr, *both = nullptr;
    double share = -1;
    if (vips_moreeq_const1(image, &above, lo, nullptr) == 0 &&
        vips_lesseq_const1(image, &below, hi, nullptr) == 0 &&
        vips_andimage(above, below, &both, nullptr) == 0) {
      vips_avg(both, &share, nullptr);
    }
    // The pointers start as null, so after a failure part-way only the images that were made are
    // released.
    for (VipsImage* i : {above, below, both}) {
      if (i != nullptr) g_object_unref(i);
    }
    return share / 255 * image->Xsize * image->Ysize;
  };
  std::string out;
  ASSERT_TRUE(Run(png, 200, 200, &out, {WithQuality(Quality::kLow)}).ok());
  Decoded d = Decode(out);
  ASSERT_EQ(d.loader, "pngload_buffer");
  ASSERT_EQ(d.width, 200);
  // Any value from 1 to 254 would be a blend of black and white, which picking single pixels
  // cannot produce.
  EXPECT_EQ(count_within(d.image.get(), 1, 254), 0);

  ASSERT_TRUE(Run(png, 200, 200, &out, {WithQuality(Quality::kMedium)}).ok());
  d = Decode(out);
  ASSERT_EQ(d.width, 200);
  EXPECT_EQ(count_within(d.image.get(), 126, 129), 200 * 200);
}

TEST_F(ImgTest, EveryFormatInAndOut) {
  const ImagePtr rgb = Bands(64, 48, 20, 44);
  const ImagePtr rgba = MakeImage(64, 48, 4, [](int x, int) {
    // Alpha rises from 0 to 252 across the 64 columns, so the input has transparent, partial and
    // nearly opaque pixels.
    return std::array<unsigned char, 4>{200, 100, 50, static_cast<unsigned char>(x * 4)};
  });
  struct In {
    std::string name;
    std::string bytes;
    std::string loader;
  };
  // `loader` serves for both directions: it names the input's format and, since no format option
  // is given, the one the output must have.
  const In inputs[] = {
      {"jpeg", Save(rgb.get(), ".jpg"), "jpegload_buffer"},
      {"png", Save(rgb.get(), ".png"), "pngload_buffer"},
      {"png with alpha", Save(rgba.get(), ".png"), "pngload_buffer"},
      {"gif", Save(rgb.get(), ".gif"), "gifload_buffer"},
      {"tiff", Save(rgb.get(), ".tif"), "tiffload_buffer"},
      {"bmp", Save(rgb.get(), ".bmp"), "magickload_buffer"},
  };
  for (const In& in : inputs) {
    SCOPED_TRACE(in.name);
    // The output keeps the input's format by default; medium and high average, low samples.
    for (Quality q : {Quality::kHigh, Quality::kMedium, Quality::kLow}) {
      std::string out;
      ASSERT_TRUE(Run(in.bytes, 32, 32, &out, {WithQuality(q)}).ok());
      const Decoded d = Decode(out);
      EXPECT_EQ(d.loader, in.loader);
      EXPECT_EQ(d.width, 32);
      EXPECT_EQ(d.height, 24);
    }
  }

  struct Out {
    int format;
    std::string loader;
  };
  const Out outputs[] = {
      {0, "jpegload_buffer"},   {1, "pngload_buffer"},
      {2, "gifload_buffer"},    {3, "tiffload_buffer"},
      {4, "magickload_buffer"}, {9, "jpegload_buffer"}};  // a number without a name encodes JPEG
  // The input is always a PNG, so a JPEG from the number 9 shows a fallback for unknown values and
  // not the default of keeping the input's format.
  for (const Out& o : outputs) {
    SCOPED_TRACE(o.format);
    std::string out;
    ASSERT_TRUE(
        Run(Save(rgb.get(), ".png"), 32, 32, &out, {WithFormat(static_cast<Format>(o.format))})
            .ok());
    const Decoded d = Decode(out);
    EXPECT_EQ(d.loader, o.loader);
    EXPECT_EQ(d.width, 32);
    if (o.format == 3) {
      EXPECT_EQ(TiffTag(out, 259), 8);  // deflate
      EXPECT_EQ(TiffTag(out, 317), 2);  // horizontal predictor
    }
  }
}

TEST_F(ImgTest, BadInputFailsClearly) {
  // Scrambled pixels compress badly, so the JPEG has plenty of picture data and half of the file
  // still ends inside it. The arithmetic is unsigned, where overflow wraps by definition.
  const std::string noise =
      Save(MakeImage(600, 400, 3,
                     [](int x, int y) {
                       const unsigned v = (x * 7919u + y * 104729u) * 2654435761u;
                       return std::array<unsigned char, 4>{static_cast<unsigned char>(v >> 24),
                                                           static_cast<unsigned char>(v >> 16),
                                                           static_cast<unsigned char>(v >> 8), 255};
                     })
               .get(),
           ".jpg");
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;  // exact, or empty for "some decoder message"
    bool unsupported;
  };
  // The large PNG declares 2,500,000,000 pixels, ten times the limit, and has to be refused from
  // its header. In the last case the first 33 bytes, signature and header, are kept whole, so
  // detection succeeds and the error comes from the decoder.
  const Case cases[] = {
      {"text", "just some words in a file\n", "image: unknown format: unsupported image format",
       true},
      {"webp", Save(Solid(8, 8, kRed).get(), ".webp"),
       "image: unknown format: unsupported image format", true},
      {"truncated header", noise.substr(0, 100),
       "jpeg: header is cut short: unsupported image format", true},
      {"truncated jpeg", noise.substr(0, noise.size() / 2), "", false},
      {"decompression bomb", DeclaredPng(50000, 50000),
       "image is too large to decode: 50000x50000 pixels, more than 250000000", false},
      {"png with a bad chunk", DeclaredPng(300, 300).substr(0, 60) + "garbage", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Low quality is included because it first looks for an embedded thumbnail in a JPEG; a broken
    // file must give the same kind of error on that route.
    for (Quality q : {Quality::kLow, Quality::kMedium}) {
      std::string out;
      errors::Error err = Run(c.bytes, 256, 256, &out, {WithQuality(q)});
      ASSERT_FALSE(err.ok());
      if (c.message.empty()) {
        // Only the service's own wording is checked; the rest of the message is the decoder's.
        EXPECT_NE(err.message().find("failed to "), std::string::npos) << err.message();
      } else {
        EXPECT_EQ(err.message(), c.message);
      }
      EXPECT_EQ(IsUnsupportedFormat(err), c.unsupported);
      EXPECT_EQ(IsTooLarge(err), c.name == "decompression bomb");
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST_F(ImgTest, WriteFailureIsReported) {
  std::ostringstream out;
  // With badbit set beforehand every write to the stream fails, while reading and resizing still
  // succeed.
  out.setstate(std::ios::badbit);
  OneWayStream in(Save(Solid(8, 8, kRed).get(), ".png"));
  EXPECT_EQ(service_.Resize(Context(), in, 4, 4, out).message(),
            "failed to write the resized image");
}

// Blocks the first read until opened, and notes when reading began.
class GateBuf : public std::streambuf {
 public:
  explicit GateBuf(std::string data) : data_(std::move(data)) {}
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False after ten seconds, so a call that never starts reading fails the test instead of hanging
  // it.
  bool WaitUntilRead() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reading_; });
  }
  // Runs on the reading thread, before the gate's lock is taken. It is read without a lock, so it
  // must be set before that thread is started.
  std::function<void()> on_first_read;

 protected:
  // A null read pointer marks the first call: it reports that reading began, waits for Open, then
  // exposes all the data at once. The next call finds the pointer set and ends the stream. `data_`
  // must not be empty, as its first byte is returned unchecked.
  int_type underflow() override {
    if (gptr() == nullptr) {
      if (on_first_read) on_first_read();
      std::unique_lock lock(mu_);
      reading_ = true;
      cv_.notify_all();
      // The condition is tested before waiting, so a gate opened ahead of the first read does not
      // block.
      cv_.wait(lock, [&] { return open_; });
      setg(data_.data(), data_.data(), data_.data() + data_.size());
      // to_int_type goes through unsigned char, so a leading byte such as PNG's 0x89 is not taken
      // for a negative value or the end of the stream.
      return traits_type::to_int_type(data_[0]);
    }
    return traits_type::eof();
  }

 private:
  std::string data_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, reading_ = false;
};

// Output that counts what has been written so far, readable from other threads.
class CountingBuf : public std::streambuf {
 public:
  std::atomic<std::size_t> written = 0;

 protected:
  // Takes single characters. An end-of-file argument carries no character and is not counted;
  // not_eof turns it into a value that means success.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) ++written;
    return traits_type::not_eof(c);
  }
  // Takes blocks, claiming all `n` bytes as written so that the stream stays good; the content is
  // dropped.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    written += static_cast<std::size_t>(n);
    return n;
  }
};

TEST_F(ImgTest, OneSlotRunsOneResizeAtATime) {
  Service one(1);
  const std::string png = Save(Solid(300, 200, kGreen).get(), ".png");

  GateBuf first_buf(png);
  std::istream first_in(&first_buf);
  CountingBuf first_written;
  std::ostream first_out(&first_written);
  auto first = std::async(std::launch::async,
                          [&] { return one.Resize(Context(), first_in, 100, 100, first_out); });
  ASSERT_TRUE(first_buf.WaitUntilRead());  // the first call holds the slot now

  GateBuf second_buf(png);
  // Opened in advance, so the only thing that can hold the second call back is the slot.
  second_buf.Open();
  // What the first call had written when the second began to read its input.
  std::size_t first_output_at_second_start = 0;
  // Set before the second thread starts. The byte count it records must equal the final one, which
  // shows that the first call had finished writing before the second began to read.
  second_buf.on_first_read = [&] { first_output_at_second_start = first_written.written.load(); };
  std::istream second_in(&second_buf);
  std::ostringstream second_out;
  auto second = std::async(std::launch::async,
                           [&] { return one.Resize(Context(), second_in, 100, 100, second_out); });

  // A caller that will not wait long gives up with its context's error.
  std::istringstream third_in(png);
  std::ostringstream third_out;
  EXPECT_EQ(one.Resize(Context::WithTimeout(50ms), third_in, 100, 100, third_out).message(),
            "context deadline exceeded");
  EXPECT_TRUE(third_out.str().empty());
  // Still waiting: the first call is blocked inside its read and keeps the only slot until its
  // gate opens.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);

  first_buf.Open();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  // The first call's whole result was out before the second started.
  EXPECT_GT(first_written.written.load(), 0u);
  EXPECT_EQ(first_output_at_second_start, first_written.written.load());
  EXPECT_EQ(Decode(second_out.str()).width, 100);
}

TEST_F(ImgTest, HeldSlotResizesAndAWaiterThatLeavesGivesUpItsPlace) {
  Service one(1);
  const std::string png = Save(Solid(300, 200, kGreen).get(), ".png");
  auto held = one.Acquire(Context());
  ASSERT_TRUE(held.ok());

  // A waiter whose request ends leaves the line at once rather than when a slot comes free.
  Context leaving = Context::WithCancel();
  // The waiter uses the test's own context by reference, so the Cancel below reaches it while it
  // is waiting.
  auto waiter = std::async(std::launch::async, [&] { return one.Acquire(leaving); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  leaving.Cancel();
  // The only slot is still held at this point, so the waiter can become ready only through the
  // cancellation. The ten seconds limit a failure and are not a delay.
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  auto gone = waiter.get();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "context canceled");

  // The held slot does the work; a slot of another service does not.
  std::istringstream in(png);
  std::ostringstream out;
  // The call must work within the slot passed to it. With a single slot, taking another would wait
  // for the one this test is holding.
  EXPECT_TRUE(one.Resize(*held, in, 100, 100, out).ok());
  EXPECT_EQ(Decode(out.str()).width, 100);
  Service other(1);
  auto foreign = other.Acquire(Context());
  ASSERT_TRUE(foreign.ok());
  std::istringstream foreign_in(png);
  std::ostringstream foreign_out;
  // The other service's slot is really held, so this is not the empty-slot case: it must be
  // refused because it belongs elsewhere, before anything is written.
  EXPECT_FALSE(one.Resize(*foreign, foreign_in, 100, 100, foreign_out).ok());
  EXPECT_TRUE(foreign_out.str().empty());

  // Dropping the slot gives it back: the next caller gets it without waiting.
  { Service::Slot dropped = std::move(*held); }
  // Moving left the original empty, so its own destructor will not give the slot back a second
  // time.
  EXPECT_FALSE(held->held());
  // The timeout turns a slot that was not returned into a failure after five seconds instead of an
  // endless wait.
  EXPECT_TRUE(one.Acquire(Context::WithTimeout(5s)).ok());
}

}  // namespace
}  // namespace dirvane::img
