// The kept frames and their coder: FFmpeg's MPEG-4 Part 2 encoder with every
// picture an intra picture at a fixed quantiser, and its decoder; each
// picture converted from BGR by OpenCV, and back by swscale.
#include "compact_frames.h"

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace orvanta {

namespace {

// The quantiser of every picture: 2 is near lossless and large, 31 blocky;
// 5 keeps faces and edges readable at a tenth of JPEG's usual 90 quality size.
constexpr int QUANTISER = 5;

// The most the kept frames may take: beyond it the oldest go, so that a
// scene that codes large (noise in the dark at a high rate) or frames kept
// raw can never take the memory of the machine. Some 2.5 MB a second at
// 1280x720 and 10 fps fill it in 25 s, longer than pre_record_seconds can be.
constexpr std::size_t MOST_BYTES = 64u * 1024 * 1024;

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScaleDeleter {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Scale = std::unique_ptr<SwsContext, ScaleDeleter>;

CodecContext open_encoder(cv::Size size) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (!codec) return nullptr;
  CodecContext context(avcodec_alloc_context3(codec));
  if (!context) return nullptr;
  context->width = size.width;
  context->height = size.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, 1000};
  context->gop_size = 0;  // every picture on its own
  context->max_b_frames = 0;
  context->thread_count = 1;
  context->flags |= AV_CODEC_FLAG_QSCALE;
  context->global_quality = FF_QP2LAMBDA * QUANTISER;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

CodecContext open_decoder() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  if (!codec) return nullptr;
  CodecContext context(avcodec_alloc_context3(codec));
  if (!context) return nullptr;
  context->thread_count = 1;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

}  // namespace

// The encoder for one frame size, with its picture and packet buffers.
struct CompactFrames::Coder {
  CodecContext encoder;
  Frame picture;
  Packet packet;
  cv::Mat planes;  // the picture's Y, U and V planes, one after the other
  std::int64_t next_pts = 0;

  static std::unique_ptr<Coder> open(cv::Size size) {
    auto coder = std::make_unique<Coder>();
    coder->encoder = open_encoder(size);
    coder->picture.reset(av_frame_alloc());
    coder->packet.reset(av_packet_alloc());
    if (!coder->encoder || !coder->picture || !coder->packet) return nullptr;
    coder->picture->format = AV_PIX_FMT_YUV420P;
    coder->picture->width = size.width;
    coder->picture->height = size.height;
    return coder;
  }

  // The frame's coded picture; empty when the encoder would not take it.
  std::vector<std::uint8_t> code(const cv::Mat& frame) {
    std::vector<std::uint8_t> coded;
    // OpenCV's conversion, in the CPU's vector instructions, into planes
    // that the encoder's picture then points at.
    cv::cvtColor(frame, planes, cv::COLOR_BGR2YUV_I420);
    const int width = frame.cols, height = frame.rows;
    picture->data[0] = planes.data;
    picture->data[1] = planes.data + width * height;
    picture->data[2] = planes.data + width * height + (width / 2) * (height / 2);
    picture->linesize[0] = width;
    picture->linesize[1] = width / 2;
    picture->linesize[2] = width / 2;
    picture->pts = next_pts++;
    picture->pict_type = AV_PICTURE_TYPE_I;
    picture->quality = encoder->global_quality;
    if (avcodec_send_frame(encoder.get(), picture.get()) < 0) return coded;
    // Intra pictures without reordering: each one comes out at once.
    while (avcodec_receive_packet(encoder.get(), packet.get()) == 0) {
      coded.insert(coded.end(), packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
    return coded;
  }
};

CompactFrames::CompactFrames() = default;
CompactFrames::~CompactFrames() = default;

void CompactFrames::keep(double time, const cv::Mat& frame) {
  if (frame.size() != size_) {
    clear();
    size_ = frame.size();
    // 4:2:0 pictures need an even width and height.
    coder_ = size_.width % 2 == 0 && size_.height % 2 == 0 && frame.type() == CV_8UC3 ? Coder::open(size_) : nullptr;
  }
  Kept kept;
  kept.time = time;
  if (coder_ && frame.type() == CV_8UC3 && frame.isContinuous()) kept.coded = coder_->code(frame);
  if (kept.coded.empty()) {
    kept.raw = frame.clone();
    bytes_ += kept.raw.total() * kept.raw.elemSize();
  } else {
    bytes_ += kept.coded.size();
  }
  frames_.push_back(std::move(kept));
  while (bytes_ > MOST_BYTES && frames_.size() > 1) drop_oldest();
}

void CompactFrames::drop_oldest() {
  const Kept& oldest = frames_.front();
  bytes_ -= oldest.coded.empty() ? oldest.raw.total() * oldest.raw.elemSize() : oldest.coded.size();
  frames_.pop_front();
}

void CompactFrames::drop_before(double time) {
  while (!frames_.empty() && frames_.front().time < time) drop_oldest();
}

void CompactFrames::clear() {
  frames_.clear();
  bytes_ = 0;
}

void CompactFrames::take_all(const std::function<void(double time, const cv::Mat& frame)>& use) {
  CodecContext decoder;
  Frame picture(av_frame_alloc());
  Packet packet(av_packet_alloc());
  Scale to_bgr;
  cv::Mat frame;
  for (Kept& kept : frames_) {
    if (kept.coded.empty()) {
      use(kept.time, kept.raw);
      continue;
    }
    if (!decoder) decoder = open_decoder();
    if (!decoder || !picture || !packet) continue;
    packet->data = kept.coded.data();
    packet->size = static_cast<int>(kept.coded.size());
    if (avcodec_send_packet(decoder.get(), packet.get()) < 0) continue;
    while (avcodec_receive_frame(decoder.get(), picture.get()) == 0) {
      to_bgr.reset(sws_getCachedContext(to_bgr.release(), picture->width, picture->height,
                                        static_cast<AVPixelFormat>(picture->format), picture->width, picture->height,
                                        AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr));
      if (to_bgr) {
        frame.create(picture->height, picture->width, CV_8UC3);
        std::uint8_t* target[] = {frame.data};
        const int target_stride[] = {static_cast<int>(frame.step[0])};
        sws_scale(to_bgr.get(), picture->data, picture->linesize, 0, picture->height, target, target_stride);
        use(kept.time, frame);
      }
      av_frame_unref(picture.get());
    }
  }
  clear();
}

}  // namespace orvanta
