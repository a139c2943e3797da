#include "backend/img/internal/jpeg_dc.h"

// jpeglib.h needs the standard types declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <libexif/exif-data.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

namespace dirvane::img::internal {
namespace {

constexpr std::size_t kInputBuffer = 64 * 1024;

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back
// to the decoding function with the message kept.
struct ErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void ExitWithError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Complaints about recoverable damage are not printed: they would break the log's lines.
void IgnoreMessage(j_common_ptr, int) {}

struct Source {
  jpeg_source_mgr mgr;
  ReplayInput* in;
  bool ended;  // the input ran out, and libjpeg was given an end-of-image marker instead
  JOCTET buffer[kInputBuffer];
};

void InitSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<Source*>(cinfo->src);
  std::int64_t got = src->in->Read(src->buffer, sizeof src->buffer);
  if (got <= 0) {
    // As libjpeg's own file source does: a fake end of image, so that the decoder stops.
    src->ended = true;
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    got = 2;
  }
  src->mgr.next_input_byte = src->buffer;
  src->mgr.bytes_in_buffer = static_cast<std::size_t>(got);
  return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<Source*>(cinfo->src);
  while (count > 0) {
    if (src->mgr.bytes_in_buffer == 0) (void)FillInput(cinfo);
    const std::size_t step = std::min(static_cast<std::size_t>(count), src->mgr.bytes_in_buffer);
    src->mgr.next_input_byte += step;
    src->mgr.bytes_in_buffer -= step;
    count -= static_cast<long>(step);
    if (src->ended) return;
  }
}

void TermSource(j_decompress_ptr) {}

// The orientation tag of the EXIF data in an APP1 segment, 1 when there is none.
int OrientationOf(const jpeg_saved_marker_ptr markers) {
  for (jpeg_saved_marker_ptr m = markers; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 ||
        std::memcmp(m->data, "Exif\0\0", 6) != 0) {
      continue;
    }
    ExifData* exif = exif_data_new_from_data(m->data, m->data_length);
    if (exif == nullptr) return 1;
    int orientation = 1;
    if (ExifEntry* e = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION);
        e != nullptr && e->format == EXIF_FORMAT_SHORT && e->components >= 1) {
      orientation = exif_get_short(e->data, exif_data_get_byte_order(exif));
    }
    exif_data_unref(exif);
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
  }
  return 1;
}

// Whether every component's block averages have arrived, in whole or but for their last bits.
bool AllDcKnown(const jpeg_decompress_struct& cinfo) {
  for (int c = 0; c < cinfo.num_components; ++c) {
    if (cinfo.coef_bits[c][0] < 0) return false;
  }
  return true;
}

// The decoding itself, kept apart because libjpeg's errors jump back into it: it holds no
// object whose destructor such a jump would skip, only what its caller owns.
const char* Decode(jpeg_decompress_struct& cinfo, ErrorManager& err, Source& src, DcImage& out) {
  if (setjmp(err.jump) != 0) return err.message;
  jpeg_create_decompress(&cinfo);
  cinfo.src = &src.mgr;
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return "no image in the file";
  if (!cinfo.progressive_mode) return "not a progressive JPEG";
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      cinfo.out_color_space = JCS_RGB;
      break;
    default:
      return "unsupported colour space";
  }
  out.orientation = OrientationOf(cinfo.marker_list);
  cinfo.buffered_image = TRUE;
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  // Smoothing guesses the detail of blocks from their neighbours: nothing an eighth shows.
  cinfo.do_block_smoothing = FALSE;
  if (!jpeg_start_decompress(&cinfo)) return "decoder suspended";

  for (;;) {
    const int rc = jpeg_consume_input(&cinfo);
    if (src.ended) return "image is truncated";
    if (rc == JPEG_REACHED_EOI) break;
    if (rc == JPEG_SUSPENDED) return "decoder suspended";
    if (rc == JPEG_SCAN_COMPLETED && AllDcKnown(cinfo)) break;
  }
  if (!AllDcKnown(cinfo)) return "image holds no complete scan";

  if (!jpeg_start_output(&cinfo, cinfo.input_scan_number)) return "decoder suspended";
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.bands = cinfo.output_components;
  const std::size_t stride = static_cast<std::size_t>(out.width) * out.bands;
  out.pixels.resize(stride * static_cast<std::size_t>(out.height));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + stride * cinfo.output_scanline;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return "decoder suspended";
  }
  return nullptr;
}

}  // namespace

bool DcDecodable(const Header& header) {
  return header.format == Format::kJpeg && header.progressive &&
         (header.components == 1 || header.components == 3);
}

errors::Result<DcImage> DecodeJpegDc(ReplayInput& in) {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = ExitWithError;
  err.mgr.emit_message = IgnoreMessage;
  auto src = std::make_unique<Source>();
  src->in = &in;
  src->ended = false;
  src->mgr.init_source = InitSource;
  src->mgr.fill_input_buffer = FillInput;
  src->mgr.skip_input_data = SkipInput;
  src->mgr.resync_to_restart = jpeg_resync_to_restart;
  src->mgr.term_source = TermSource;
  src->mgr.bytes_in_buffer = 0;
  src->mgr.next_input_byte = nullptr;

  DcImage out;
  const char* failure = Decode(cinfo, err, *src, out);
  // Safe however far decoding came: the object was created before anything could fail.
  jpeg_destroy_decompress(&cinfo);
  if (failure != nullptr) {
    return errors::Error::Message(std::string("failed to decode image: jpeg: ") + failure);
  }
  return out;
}

}  // namespace dirvane::img::internal
