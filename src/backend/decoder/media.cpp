/*
 * Turns an open descriptor into either one RGB frame of a video or the stored bytes of an attached
 * cover picture. VideoFrame and CoverArt each open a Container, which feeds libavformat through
 * ReadPacket and SeekInput over a shared FdInput and checks the declared sizes before probing.
 * VideoFrame then seeks, decodes, shrinks each frame with ScaledSize and ToRgb, and lets MeanLuma
 * decide whether to stop or go on. Failures travel as a false return with the outcome and reason
 * in MediaFailure.
 */
#include "backend/decoder/media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include "backend/img/img.h"

namespace dirvane::decoder {
namespace {

// The containers a preview is made of; every other demuxer of the library stays out of reach
// of a file that only claims to be a video.
constexpr const char* kContainers = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mp3,flac,ogg";

// The reading state of the custom I/O context: the descriptor and the position in it.
struct FdInput {
  int fd;
  // Kept here because pread leaves the descriptor's own offset alone; reads and seeks move this
  // field instead.
  std::int64_t pos = 0;
  std::int64_t size = 0;
};

int ReadPacket(void* opaque, std::uint8_t* buf, int size) {
  auto* in = static_cast<FdInput*>(opaque);
  ssize_t n;
  do {
    n = ::pread(in->fd, buf, static_cast<std::size_t>(size), in->pos);
  } while (n < 0 && errno == EINTR);
  // libavformat expects a negative code for an error and AVERROR_EOF at the end, so a zero from
  // pread is not passed on.
  if (n < 0) return AVERROR(errno);
  if (n == 0) return AVERROR_EOF;
  in->pos += n;
  return static_cast<int>(n);
}

std::int64_t SeekInput(void* opaque, std::int64_t offset, int whence) {
  auto* in = static_cast<FdInput*>(opaque);
  // AVSEEK_FORCE is a hint that may be or-ed into whence; left in, it would make a plain seek fall
  // through to EINVAL.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      // A size query must not move the position.
      return in->size;
    case SEEK_SET:
      in->pos = offset;
      break;
    case SEEK_CUR:
      in->pos += offset;
      break;
    case SEEK_END:
      in->pos = in->size + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  // A seek before the start lands on 0, since pread rejects a negative offset. One past the end is
  // kept, and the next read reports end of file.
  if (in->pos < 0) in->pos = 0;
  return in->pos;
}

std::string AvText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Returns false so that a caller can record the failure and leave in one statement.
bool Fail(MediaFailure* why, Outcome outcome, std::string reason) {
  why->outcome = outcome;
  why->reason = std::move(reason);
  return false;
}

bool TooLarge(int width, int height, MediaFailure* why) {
  if (!img::ExceedsPixelLimit(width, height)) return false;
  // Fail returns false, so the negation yields true: the size is over the limit and the reason is
  // already recorded.
  return !Fail(why, Outcome::kTooLarge,
               std::string(img::ErrTooLarge.message()) + ": " + std::to_string(width) + "x" +
                   std::to_string(height));
}

// An opened container on the descriptor, closed with everything it allocated.
class Container {
 public:
  // The format context goes first, as it still points at the I/O context. With custom I/O, closing
  // it leaves io_ to be freed here. The buffer is taken from io_ because libavformat may have
  // replaced the one allocated in Open, and avio_context_free does not free it.
  ~Container() {
    if (fmt_ != nullptr) avformat_close_input(&fmt_);
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }

  bool Open(int fd, MediaFailure* why) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(why, Outcome::kFailed, "fstat failed");
    input_.fd = fd;
    input_.size = st.st_size;
    constexpr int kBuffer = 64 * 1024;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBuffer));
    if (buffer == nullptr) return Fail(why, Outcome::kFailed, "out of memory");
    // libavformat keeps the address of input_, so the Container must stay where it is once opened.
    io_ = avio_alloc_context(buffer, kBuffer, 0, &input_, ReadPacket, nullptr, SeekInput);
    if (io_ == nullptr) {
      av_free(buffer);
      return Fail(why, Outcome::kFailed, "out of memory");
    }
    fmt_ = avformat_alloc_context();
    if (fmt_ == nullptr) return Fail(why, Outcome::kFailed, "out of memory");
    fmt_->pb = io_;
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kContainers, 0);
    const int rc = avformat_open_input(&fmt_, nullptr, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
      // avformat_open_input frees the context on failure.
      fmt_ = nullptr;
      return Fail(why, Outcome::kUnsupported, "not a known media container: " + AvText(rc));
    }
    // What the container's header declares is checked before any decoder sees a packet: the
    // probing below opens decoders, which would allocate a frame of that size.
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
      // Cover pictures are video streams too, so this check also guards CoverArt.
      const AVCodecParameters* par = fmt_->streams[i]->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_VIDEO && TooLarge(par->width, par->height, why)) {
        return false;
      }
    }
    if (const int info = avformat_find_stream_info(fmt_, nullptr); info < 0) {
      return Fail(why, Outcome::kFailed, "no stream information: " + AvText(info));
    }
    return true;
  }

  AVFormatContext* get() const { return fmt_; }

 private:
  FdInput input_{-1};
  AVIOContext* io_ = nullptr;
  AVFormatContext* fmt_ = nullptr;
};

struct CodecFree {
  // The libav free functions take a pointer to the pointer and null it; here that is just the
  // local copy.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Scales `frame` to packed RGB of `width` × `height`.
bool ToRgb(const AVFrame* frame, int width, int height, Frame* out) {
  // Uses the frame's own size and format, which may differ from what the stream declared.
  SwsContext* sws =
      sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width,
                     height, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
  if (sws == nullptr) return false;
  out->width = width;
  out->height = height;
  // Rows are packed with no padding, so the stride is width * 3; MeanLuma relies on this.
  out->rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
  std::uint8_t* planes[4] = {out->rgb.data(), nullptr, nullptr, nullptr};
  int strides[4] = {width * 3, 0, 0, 0};
  const int rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
  sws_freeContext(sws);
  return rows == height;
}

// The scaled size of a `w` × `h` frame for the box: covering it or fitting in it, never more
// than the frame.
void ScaledSize(int w, int h, int box, bool fill, int* sw, int* sh) {
  // For 1920x1080 and a box of 256 the factors are about 0.133 and 0.237: fill takes the larger
  // and gives 455x256, fit takes the smaller and gives 256x144. The floor of 1 keeps a very thin
  // frame from rounding to an empty side.
  const double fx = static_cast<double>(box) / w;
  const double fy = static_cast<double>(box) / h;
  const double f = std::min(1.0, fill ? std::max(fx, fy) : std::min(fx, fy));
  *sw = std::max(1, static_cast<int>(std::lround(w * f)));
  *sh = std::max(1, static_cast<int>(std::lround(h * f)));
}

}  // namespace

int TurnOf(double ccw) {
  if (!std::isfinite(ccw)) return 0;
  const long quarters = std::lround(ccw / 90);
  // The inner remainder can be negative, hence the second one: -90 gives (4 + 1) % 4 = 1, so 90
  // clockwise, while 90 gives 3, so 270.
  return static_cast<int>(((4 - quarters % 4) % 4) * 90);
}

double MeanLuma(const Frame& frame) {
  const std::size_t pixels = frame.rgb.size() / 3;
  if (pixels == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    sum += 0.299 * frame.rgb[3 * i] + 0.587 * frame.rgb[3 * i + 1] + 0.114 * frame.rgb[3 * i + 2];
  }
  return sum / static_cast<double>(pixels);
}

bool VideoFrame(int fd, int cover, bool fill, Frame* out, MediaFailure* why) {
  Container container;
  if (!container.Open(fd, why)) return false;
  AVFormatContext* fmt = container.get();
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) return Fail(why, Outcome::kUnsupported, "no video stream");
  AVStream* stream = fmt->streams[index];
  const AVCodecParameters* par = stream->codecpar;
  // Checked again because probing may have filled in or changed the size since Open looked.
  if (TooLarge(par->width, par->height, why)) return false;
  if (par->width <= 0 || par->height <= 0) {
    return Fail(why, Outcome::kFailed, "the video stream has no frame size");
  }

  std::unique_ptr<AVCodecContext, CodecFree> dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), par) < 0) {
    return Fail(why, Outcome::kFailed, "no decoder context");
  }
  // Holds the limit during decoding as well, should the stream carry frames larger than declared.
  dec->max_pixels = img::kMaxPixels;
  dec->thread_count = 1;
  if (const int rc = avcodec_open2(dec.get(), codec, nullptr); rc < 0) {
    return Fail(why, Outcome::kUnsupported, "no decoder: " + AvText(rc));
  }

  // About a tenth of the way in, from the key frame before it.
  if (fmt->duration > 0 && fmt->duration != AV_NOPTS_VALUE) {
    // The duration is in microseconds: 60 s gives 6,000,000, which is 540,000 in a 1/90000 time
    // base. Stream timestamps need not begin at zero, so the start time is added.
    const std::int64_t at = av_rescale_q(fmt->duration / 10, AV_TIME_BASE_Q, stream->time_base) +
                            (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0);
    // A failed seek is not an error; decoding goes on without it. After a successful one the
    // decoder must drop its state from the old position.
    if (av_seek_frame(fmt, index, at, AVSEEK_FLAG_BACKWARD) >= 0) {
      avcodec_flush_buffers(dec.get());
    }
  }

  int turn = 0;
  if (const std::uint8_t* matrix =
          av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
    turn = TurnOf(av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix)));
  }

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return Fail(why, Outcome::kFailed, "out of memory");
  Frame best;
  // Below any real luma, so even a fully black first frame is kept; still negative after the loop
  // means no frame was converted.
  double best_luma = -1;
  int tried = 0;
  bool draining = false;
  while (tried < kFramesTried) {
    if (!draining) {
      const int rc = av_read_frame(fmt, packet.get());
      if (rc < 0) {
        draining = true;
        // A null packet tells the decoder to hand out the frames it still holds.
        avcodec_send_packet(dec.get(), nullptr);
      } else {
        if (packet->stream_index == index) avcodec_send_packet(dec.get(), packet.get());
        av_packet_unref(packet.get());
      }
    }
    bool got_any = false;
    while (tried < kFramesTried && avcodec_receive_frame(dec.get(), frame.get()) == 0) {
      got_any = true;
      // Counted before conversion, so frames that fail to convert also use up the limit.
      ++tried;
      int sw = 0, sh = 0;
      ScaledSize(frame->width, frame->height, cover, fill, &sw, &sh);
      Frame rgb;
      if (!ToRgb(frame.get(), sw, sh, &rgb)) {
        av_frame_unref(frame.get());
        continue;
      }
      av_frame_unref(frame.get());
      const double luma = MeanLuma(rgb);
      if (luma > best_luma) {
        best_luma = luma;
        best = std::move(rgb);
      }
      // With lumas 3, 8 and 40 the third frame is returned at once; if all stay under the
      // threshold, the brightest is returned after the loop.
      if (best_luma >= kDarkLuma) {
        *out = std::move(best);
        // Set after the move, which overwrites the whole Frame. The pixels stay unturned; the
        // caller rotates them.
        out->turn = turn;
        return true;
      }
    }
    // Without this a short, dark video would loop forever, as tried stops growing once the decoder
    // is empty.
    if (draining && !got_any) break;
  }
  if (best_luma < 0) return Fail(why, Outcome::kFailed, "no frame could be decoded");
  *out = std::move(best);
  out->turn = turn;
  return true;
}

bool CoverArt(int fd, std::string* out, MediaFailure* why) {
  Container container;
  if (!container.Open(fd, why)) return false;
  AVFormatContext* fmt = container.get();
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* stream = fmt->streams[i];
    if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) continue;
    const AVPacket& pic = stream->attached_pic;
    if (pic.data == nullptr || pic.size <= 0) continue;
    // Copied, because the packet belongs to the container, which is closed on return.
    out->assign(reinterpret_cast<const char*>(pic.data), static_cast<std::size_t>(pic.size));
    return true;
  }
  return Fail(why, Outcome::kUnsupported, "no cover picture");
}

}  // namespace dirvane::decoder
