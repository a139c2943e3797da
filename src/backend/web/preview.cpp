#include "backend/web/preview.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <thread>
#include <utility>
#include <vector>

#include "backend/decoder/source.h"
#include "backend/http/serve_content.h"
#include "backend/log/log.h"
#include "backend/mime/mime.h"
#include "backend/web/permissions.h"
#include "backend/web/raw.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

// How each size is made: box, mode, quality and, for thumbnails, the output format.
struct SizeSpec {
  int box;
  std::vector<img::Option> options;
};

SizeSpec SpecOf(diskcache::PreviewSize size, errors::Result<img::Format> source) {
  if (size == diskcache::PreviewSize::kBig) {
    return {1080, {img::WithMode(img::ResizeMode::kFit), img::WithQuality(img::Quality::kMedium)}};
  }
  // A 1440p screen, or a phone at three device pixels per point, in its own pixels; beyond
  // that the viewer takes the original where a browser can show it. Where it cannot (TIFF),
  // this is the most the viewer ever shows, so it comes as JPEG, which every browser shows.
  if (size == diskcache::PreviewSize::kLarge) {
    SizeSpec large{2560,
                   {img::WithMode(img::ResizeMode::kFit), img::WithQuality(img::Quality::kMedium)}};
    if (source.ok() && *source == img::Format::kTiff) {
      large.options.push_back(img::WithFormat(img::Format::kJpeg));
    }
    return large;
  }
  return {256,
          {img::WithMode(img::ResizeMode::kFill), img::WithQuality(img::Quality::kLow),
           img::WithFormat(img::Format::kJpeg)}};
}

// The job of a preview made from `source` as `sizing` says: the same boxes, modes and
// qualities as the image service's resizes.
decoder::Job JobOf(decoder::Source source, const SizeSpec& sizing) {
  decoder::Job job;
  job.source = static_cast<std::uint32_t>(source);
  img::resizeConfig config;
  config.format = static_cast<img::Format>(-1);
  for (const img::Option& option : sizing.options) option(config);
  job.box = sizing.box;
  job.mode = static_cast<std::uint32_t>(config.resizeMode);
  job.quality = static_cast<std::uint32_t>(config.quality);
  job.format = static_cast<std::int32_t>(config.format);
  return job;
}

// The file to make a preview of, opened; a pipe or device named like a picture is refused.
errors::Result<fileutils::File> OpenRegular(const files::FileInfo& file) {
  DV_ASSIGN_OR_RETURN(fileutils::File f,
                      file.Fs->OpenFile(file.Path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
  DV_ASSIGN_OR_RETURN(fileutils::FileStat st, f.Stat());
  if (!st.IsRegular()) return errors::Error::Message("not a regular file: " + file.Path);
  return f;
}

// Reads an open file from its start, front to back.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(fileutils::File& f) : f_(f) {}

 protected:
  int_type underflow() override {
    auto n = f_.Read(buf_, sizeof buf_);
    if (!n.ok() || *n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  fileutils::File& f_;
  char buf_[64 * 1024];
};

// Watches the clients of every request that waits for a preview, and ends a request's
// context once its client has gone. Nothing else tells a handler that its client left, so the
// connections are looked at now and then. One thread does it for all of them: a storm of
// preview requests then costs one thread each (their connection's), not two.
class ClientWatch {
 public:
  static ClientWatch& Get() {
    static ClientWatch* const kWatch = new ClientWatch();  // used until exit
    return *kWatch;
  }

  std::uint64_t Add(const http::Request& r, img::Context ctx) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    const std::uint64_t id = ++last_id_;
    watched_.emplace(id, Watched{&r, std::move(ctx)});
    return id;
  }

  // After it returns the request is not looked at any more.
  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    watched_.erase(id);
  }

 private:
  struct Watched {
    const http::Request* request;
    img::Context ctx;
  };

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      for (auto it = watched_.begin(); it != watched_.end();) {
        if (it->second.request->PeerGone()) {
          it->second.ctx.Cancel();
          it = watched_.erase(it);
        } else {
          ++it;
        }
      }
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, Watched> watched_;
};

// A context that ends when the client of `r` goes away, watched until the scope ends.
class ClientContext {
 public:
  explicit ClientContext(const http::Request& r)
      : ctx_(img::Context::WithCancel()), id_(ClientWatch::Get().Add(r, ctx_)) {}
  ~ClientContext() { ClientWatch::Get().Remove(id_); }
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  const img::Context& ctx() const { return ctx_; }

 private:
  img::Context ctx_;
  std::uint64_t id_;
};

// Sends a preview through the one content-response path (conditional requests, ranges).
HandlerResult ServeBytes(http::ResponseWriter& w, http::Request& r, const files::FileInfo& file,
                         std::string_view bytes) {
  w.Header().Set("Cache-Control", "private");
  // An empty type is sniffed from the preview's own first bytes: the type of a picture made of
  // a video or a document is not the file's. Images keep the type their answer always had.
  const bool image_type = decoder::SourceOf(file.Extension) == decoder::Source::kRaster;
  errors::Error err = http::ServeContent(
      w, r, file.Name,
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(file.ModTime), bytes,
      image_type ? mime::TypeByExtension(file.Extension) : std::string());
  return {0, err};
}

}  // namespace

PreviewFrom previewFrom(const files::FileInfo& file, diskcache::PreviewSize size, bool decoders) {
  const std::optional<decoder::Source> source = decoder::SourceOf(file.Extension);
  if (file.Type == "image") {
    // GIFs reach the viewer whole, animation and all; so does a large SVG, sharp at any size.
    if (!source || *source == decoder::Source::kAudio || *source == decoder::Source::kVideo ||
        *source == decoder::Source::kPdf) {
      return PreviewFrom::kFile;
    }
    if (strings::EqualFold(file.Extension, ".gif")) return PreviewFrom::kFile;
    if (*source == decoder::Source::kSvg && size != diskcache::PreviewSize::kThumb) {
      return PreviewFrom::kFile;
    }
    // Resized in this process only the formats the image service reads.
    if (!decoders && *source != decoder::Source::kRaster) return PreviewFrom::kFile;
    return PreviewFrom::kDecoded;
  }
  if (!decoders || !source) return PreviewFrom::kNothing;
  const bool fits = (file.Type == "pdf" && *source == decoder::Source::kPdf) ||
                    (file.Type == "video" && *source == decoder::Source::kVideo) ||
                    (file.Type == "audio" && *source == decoder::Source::kAudio);
  return fits ? PreviewFrom::kDecoded : PreviewFrom::kNothing;
}

errors::Result<diskcache::SingleFlight::Bytes> createPreview(
    const img::Context& ctx, const PreviewServices& services, const files::FileInfo& file,
    diskcache::PreviewSize size, const std::string& key,
    const diskcache::SingleFlight::Lease& lease) {
  const SizeSpec made = SpecOf(size, services.img_svc->FormatFromExtension(file.Extension));
  std::string encoded;
  if (services.decoders) {
    const std::optional<decoder::Source> source = decoder::SourceOf(file.Extension);
    if (!source) return img::ErrUnsupportedFormat;
    // Waiting in line holds no file open.
    DV_ASSIGN_OR_RETURN(decoder::Pool::Lease worker, services.decoders->Acquire(ctx));
    DV_ASSIGN_OR_RETURN(fileutils::File f, OpenRegular(file));
    DV_ASSIGN_OR_RETURN(encoded, services.decoders->Make(worker, f.fd(), JobOf(*source, made)));
  } else {
    DV_ASSIGN_OR_RETURN(img::Service::Slot slot, services.img_svc->Acquire(ctx));
    DV_ASSIGN_OR_RETURN(fileutils::File f, OpenRegular(file));
    FdBuf buf(f);
    std::istream in(&buf);
    std::ostringstream out;
    DV_RETURN_IF_ERROR(services.img_svc->Resize(slot, in, made.box, made.box, out, made.options));
    encoded = std::move(out).str();
  }
  auto bytes = std::make_shared<const std::string>(std::move(encoded));

  // The answer does not wait for the cache; the lease keeps the result shared until the entry
  // is in place, so nobody resizes again in between.
  std::thread([cache = services.file_cache, key, bytes, lease] {
    errors::Error err = cache->Store(img::Context(), key, *bytes);
    if (!err.ok()) {
      std::fputs(("failed to cache resized image: " + err.message()).c_str(), stdout);
      std::fflush(stdout);
    }
  }).detach();
  return bytes;
}

HandlerResult handleImagePreview(http::ResponseWriter& w, http::Request& r, Data& d,
                                 const PreviewServices& services, const files::FileInfo& file,
                                 diskcache::PreviewSize size) {
  const PreviewFrom from = previewFrom(file, size, services.decoders != nullptr);
  const bool switched_off = (size != diskcache::PreviewSize::kThumb && !d.server->ResizePreview) ||
                            (size == diskcache::PreviewSize::kThumb && !d.server->EnableThumbnails);
  if (from == PreviewFrom::kNothing) {
    // Kept for existing clients: see docs/BEHAVIOUR.md, "A preview of no image: 501".
    return Refuse(Refusal::kNoPreview,
                  errors::Error::Message("can't create preview for " + file.Type + " type"));
  }
  if (from == PreviewFrom::kFile || (switched_off && file.Type == "image")) {
    return rawFileHandler(w, r, file);
  }
  if (switched_off) {
    return Refuse(Refusal::kNoPreview,
                  errors::Error::Message("previews are switched off for " + file.Type + " files"));
  }

  const std::string key = diskcache::previewCacheKey(file, size);
  auto cached = services.file_cache->LoadShared(img::Context(), key);
  if (!cached.ok()) return Mapped(cached.error());
  if (*cached) return ServeBytes(w, r, file, **cached);
  // Formats the image service never read were sent as they are before the workers read them;
  // when a worker cannot, the browser still may.
  const bool file_fallback =
      file.Type == "image" && decoder::SourceOf(file.Extension) != decoder::Source::kRaster;
  if (auto failed = services.failures->Recent(key)) {
    if (file_fallback) return rawFileHandler(w, r, file);
    return Mapped(errors::Error::Message("preview failed lately: " + *failed));
  }

  ClientContext client(r);
  auto made =
      services.flight->Do(client.ctx(), key,
                          [&](const diskcache::SingleFlight::Lease& lease)
                              -> errors::Result<diskcache::SingleFlight::Bytes> {
                            // Another request may have stored it since this one looked.
                            auto again = services.file_cache->LoadShared(img::Context(), key);
                            if (!again.ok()) return again.error();
                            if (*again) return *again;
                            return createPreview(client.ctx(), services, file, size, key, lease);
                          });
  if (!made.ok()) {
    // Too many pixels to decode: the browser may still show the file itself.
    if (img::IsTooLarge(made.error()) && file.Type == "image") return rawFileHandler(w, r, file);
    if (img::IsUnsupportedFormat(made.error()) || img::IsTooLarge(made.error()) ||
        decoder::IsDecodeFailure(made.error())) {
      services.failures->Remember(key, made.error().message());
      if (file_fallback) {
        log::Print("preview of " + file.Path + " sent as the file: " + made.error().message());
        return rawFileHandler(w, r, file);
      }
    }
    return Mapped(made.error());
  }
  return ServeBytes(w, r, file, **made);
}

HandleFunc previewHandler(PreviewServices services) {
  // A handler built without the services (as some tests build one) resizes on one slot and
  // caches nothing.
  if (!services.img_svc) services.img_svc = img::New(1);
  if (!services.file_cache) services.file_cache = diskcache::NewNoOp();
  if (!services.flight) services.flight = std::make_shared<diskcache::SingleFlight>();
  return [services = std::move(services)](http::ResponseWriter& w, http::Request& r,
                                          Data& d) -> HandlerResult {
    if (Decision may = MayDownload(d.user->Perm); !may.allowed()) return may.refusal();
    auto size = diskcache::ParsePreviewSize(r.Var("size"));
    if (!size.ok()) return Refuse(Refusal::kMalformed, size.error());

    files::FileOptions opts;
    opts.Fs = d.user->Fs;
    opts.Path = "/" + std::string(r.Var("path"));
    opts.Modify = d.user->Perm.Modify;
    opts.Expand = true;
    opts.ReadHeader = d.server->TypeDetectionByHeader;
    opts.Checker = &d;
    auto file = files::NewFileInfo(std::move(opts));
    if (!file.ok()) return Mapped(file.error());
    return previewOfFile(w, r, d, services, *file, *size);
  };
}

HandlerResult previewOfFile(http::ResponseWriter& w, http::Request& r, Data& d,
                            const PreviewServices& services, const files::FileInfo& file,
                            diskcache::PreviewSize size) {
  setContentDisposition(w, r, file.Name);
  return handleImagePreview(w, r, d, services, file, size);
}

}  // namespace dirvane::web
