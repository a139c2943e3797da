// Image previews below /api/preview (and, through the share guard, /api/public/preview): a
// thumbnail, or a preview that fits 1080 or 2560 pixels, of an image file, made by the image
// service, kept in the file cache, and sent with the same conditional and range handling as a
// raw file. Files that cannot or need not be resized are sent as they are.
#ifndef DIRVANE_BACKEND_WEB_PREVIEW_H_
#define DIRVANE_BACKEND_WEB_PREVIEW_H_

#include <memory>
#include <string>

#include "backend/diskcache/diskcache.h"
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
};

// GET /preview/{size}/{path} below /api: 202 without the download permission, 400 for a size
// that is not "thumb", "big" or "large", the mapped status when the file cannot be described, 501
// for a file that is not an image; otherwise the preview or the raw file.
HandleFunc previewHandler(PreviewServices services);

// The answer of both preview routes once `file` is found: 501 for a file that is not an image,
// otherwise handleImagePreview, with the file's name as the disposition.
HandlerResult previewOfFile(http::ResponseWriter& w, http::Request& r, Data& d,
                            const PreviewServices& services, const files::FileInfo& file,
                            diskcache::PreviewSize size);

// The preview of `size` of the image `file`: the raw file when resizing is switched off for
// the size, for formats the service does not resize (and GIFs, which stay animated), and for
// images too large to decode; otherwise the cached or newly made preview, "Cache-Control:
// private".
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
