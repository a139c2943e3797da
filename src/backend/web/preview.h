// Previews below /api/preview (and, through the share guard, /api/public/preview): a thumbnail,
// or a preview that fits 1080 or 2560 pixels, of an image, a PDF, a video or an audio file's
// cover, made by the decoder workers (or, without them, by the image service
// in this process), kept in the file cache, and sent with the same conditional and range
// handling as a raw file. Images that cannot or need not be resized are sent as they are.
#ifndef DIRVANE_BACKEND_WEB_PREVIEW_H_
#define DIRVANE_BACKEND_WEB_PREVIEW_H_

#include <memory>
#include <string>

#include "backend/decoder/pool.h"
#include "backend/diskcache/diskcache.h"
#include "backend/diskcache/failures.h"
#include "backend/diskcache/preview.h"
#include "backend/diskcache/single_flight.h"
#include "backend/files/file_info.h"
#include "backend/img/context.h"
#include "backend/img/img.h"
#include "backend/web/data.h"

namespace dirvane::web {

// What the preview endpoint works with; made once at start-up and shared by its requests.
struct PreviewServices {
  std::shared_ptr<img::Service> img_svc;
  std::shared_ptr<diskcache::Interface> file_cache;
  // Identical previews asked for at the same moment are made once.
  std::shared_ptr<diskcache::SingleFlight> flight = std::make_shared<diskcache::SingleFlight>();
  // The worker processes every preview is decoded in. Without them (some tests build the
  // handler so) images are resized in this process and nothing else gets a preview.
  std::shared_ptr<decoder::Pool> decoders;
  // Files whose preview failed lately, so that a listing does not decode them again and again.
  std::shared_ptr<diskcache::FailedPreviews> failures =
      std::make_shared<diskcache::FailedPreviews>();
};

// What the preview of a file is made of: nothing (501), the file itself, or a decoded and
// resampled picture. Decided by the file's type and extension: images (GIFs and large SVGs
// excepted) are decoded; with decoder workers also PDFs, videos and audio files by extensions
// a worker reads. Without them only the image service's own formats are.
enum class PreviewFrom { kNothing, kFile, kDecoded };
PreviewFrom previewFrom(const files::FileInfo& file, diskcache::PreviewSize size, bool decoders);

// GET /preview/{size}/{path} below /api: 202 without the download permission, 400 for a size
// that is not "thumb", "big" or "large", the mapped status when the file cannot be described, 501
// for a file that is neither an image nor a PDF, video or audio file a decoder reads; otherwise the
// preview or the raw file.
HandleFunc previewHandler(PreviewServices services);

// The answer of both preview routes once `file` is found: handleImagePreview, with the file's
// name as the disposition.
HandlerResult previewOfFile(http::ResponseWriter& w, http::Request& r, Data& d,
                            const PreviewServices& services, const files::FileInfo& file,
                            diskcache::PreviewSize size);

// The preview of `size` of `file`: 501 when nothing is made of it (previewFrom); for images
// the raw file when resizing is switched off for the size, for formats that are sent as they
// are (GIFs stay animated), for images too large to decode, and for formats the image service
// never read when a worker cannot; otherwise the cached or newly made preview, "Cache-Control:
// private". A preview that failed is answered as failed again for a while without decoding.
HandlerResult handleImagePreview(http::ResponseWriter& w, http::Request& r, Data& d,
                                 const PreviewServices& services, const files::FileInfo& file,
                                 diskcache::PreviewSize size);

// Makes the preview of `size` of `file` within the slot wait bounded by `ctx` (the request's:
// a client that left gives up its place), opening the file only once a slot is held; the
// resize itself always runs to its end. The bytes are then written to the cache under `key` by
// a background task holding `lease`, which the caller does not wait for.
errors::Result<diskcache::SingleFlight::Bytes> createPreview(
    const img::Context& ctx, const PreviewServices& services, const files::FileInfo& file,
    diskcache::PreviewSize size, const std::string& key,
    const diskcache::SingleFlight::Lease& lease);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_PREVIEW_H_
