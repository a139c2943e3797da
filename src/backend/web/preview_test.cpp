/*
 * Runs previewFrom over one table of file kinds, preview sizes and worker settings, and compares
 * each answer with the one listed. Every file description is built in memory with just a type and
 * an extension, so no file is opened and no worker is started.
 */
#include "backend/web/preview.h"

#include <gtest/gtest.h>

namespace dirvane::web {
namespace {

TEST(PreviewFrom, ByTypeExtensionSizeAndWorkers) {
  using S = diskcache::PreviewSize;
  using F = PreviewFrom;
  struct Case {
    // Type and extension are judged together: ".mp3" is decoded as "audio" but gives kNothing as
    // "video", and ".jpg" under "blob" gives kNothing too.
    const char* type;
    const char* extension;
    S size;
    bool decoders;
    F want;
  };
  // Neighbouring rows often differ in one column to pin what that column decides: ".svg" is
  // decoded for kThumb but sent as a file for kBig, and ".heic" falls back to the file without
  // workers.
  const Case cases[] = {
      {"image", ".jpg", S::kThumb, true, F::kDecoded},
      {"image", ".jpg", S::kBig, false, F::kDecoded},
      {"image", ".PNG", S::kThumb, false, F::kDecoded},
      {"image", ".gif", S::kThumb, true, F::kFile},
      {"image", ".GIF", S::kBig, true, F::kFile},
      {"image", ".heic", S::kThumb, true, F::kDecoded},
      {"image", ".heic", S::kBig, true, F::kDecoded},
      {"image", ".heic", S::kThumb, false, F::kFile},
      {"image", ".webp", S::kThumb, true, F::kDecoded},
      {"image", ".svg", S::kThumb, true, F::kDecoded},
      {"image", ".svg", S::kBig, true, F::kFile},
      {"image", ".ico", S::kThumb, true, F::kFile},
      // Sniffed as an image, named otherwise: what the name says is not what a worker reads.
      {"image", ".mp4", S::kThumb, true, F::kFile},
      {"image", "", S::kThumb, true, F::kFile},
      {"pdf", ".pdf", S::kThumb, true, F::kDecoded},
      {"pdf", ".pdf", S::kBig, true, F::kDecoded},
      {"pdf", ".pdf", S::kThumb, false, F::kNothing},
      {"video", ".mp4", S::kThumb, true, F::kDecoded},
      {"video", ".MKV", S::kBig, true, F::kDecoded},
      {"video", ".mp3", S::kThumb, true, F::kNothing},
      {"video", ".3gp", S::kThumb, true, F::kNothing},
      {"audio", ".mp3", S::kThumb, true, F::kDecoded},
      {"audio", ".flac", S::kThumb, true, F::kDecoded},
      {"audio", ".wav", S::kThumb, true, F::kNothing},
      {"audio", ".mp4", S::kThumb, true, F::kNothing},
      {"text", ".txt", S::kThumb, true, F::kNothing},
      {"text", ".pdf", S::kThumb, true, F::kNothing},
      {"blob", ".jpg", S::kThumb, true, F::kNothing},
  };
  for (const Case& c : cases) {
    files::FileInfo file;
    file.Type = c.type;
    file.Extension = c.extension;
    // The streamed row names the failing case, since all rows share this line.
    EXPECT_EQ(previewFrom(file, c.size, c.decoders), c.want)
        << c.type << " " << c.extension << " " << static_cast<int>(c.size) << " " << c.decoders;
  }
}

}  // namespace
}  // namespace dirvane::web
