/*
 * Encodes BGR pictures as MPEG-4 video in an MP4 file through FFmpeg. view_video_begin sets up the
 * encoder, file and header; view_video_add scales and converts one picture, stamps it in
 * milliseconds and passes it to encode, which writes the resulting packets. view_video_end drains
 * the encoder, completes the file and frees everything. An error in encode is kept in the shared
 * state and makes later additions fail with the same text.
 */
#include "view/view_video.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace {

// The encoder's clock: one pts step is one millisecond, so pictures may come at uneven intervals.
const AVRational millisecond = {1, 1000};

std::string av_reason(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    if (av_strerror(code, text, sizeof text) < 0) {
        std::snprintf(text, sizeof text, "error %d", code);
    }
    return text;
}

} // namespace

// The pointers start null so that free_video can clean up after a setup that stopped at any stage.
struct view_video_t {
    AVFormatContext* format = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool header_written = false;
    int64_t first_ms = 0;
    // Starts below zero so that the first picture's pts of 0 counts as later.
    int64_t last_pts = -1;
    int64_t frames = 0;
    std::string failure; // the first error; every later call fails with it
    cv::Mat scaled;
    cv::Mat yuv;
};

namespace {

// Closes the file before freeing the format context, which does not do that itself. The stream
// belongs to the format context and goes with it.
void free_video(view_video_t* v)
{
    if (v->format != nullptr && v->format->pb != nullptr) {
        avio_closep(&v->format->pb);
    }
    avformat_free_context(v->format);
    avcodec_free_context(&v->encoder);
    av_frame_free(&v->frame);
    av_packet_free(&v->packet);
    delete v;
}

// Sends frame (null: the end) to the encoder and writes every packet it gives back.
int encode(view_video_t* v, AVFrame* frame, std::string* error)
{
    int rc = avcodec_send_frame(v->encoder, frame);
    if (rc < 0) {
        v->failure = "the MPEG-4 encoder refused a picture: " + av_reason(rc);
        *error = v->failure;
        return -1;
    }
    // One picture may yield no packet or several, so this reads until the encoder wants more input
    // (EAGAIN) or, after the null frame, has nothing left (EOF).
    while (true) {
        rc = avcodec_receive_packet(v->encoder, v->packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return 0;
        }
        if (rc < 0) {
            v->failure = "the MPEG-4 encoder failed: " + av_reason(rc);
            *error = v->failure;
            return -1;
        }
        // The stream's time base may differ from the encoder's, as writing the header can change
        // it, so the packet's times are converted first.
        av_packet_rescale_ts(v->packet, v->encoder->time_base, v->stream->time_base);
        v->packet->stream_index = v->stream->index;
        rc = av_interleaved_write_frame(v->format, v->packet);
        av_packet_unref(v->packet);
        // Output is buffered, so a failed write can show up in pb->error although the call itself
        // reported success.
        if (rc >= 0 && v->format->pb->error < 0) {
            rc = v->format->pb->error;
        }
        if (rc < 0) {
            v->failure = "cannot write the video: " + av_reason(rc);
            *error = v->failure;
            return -1;
        }
    }
}

} // namespace

int view_video_begin(const std::string& path, int width, int height, int fps, view_video_t** out,
                     std::string* error)
{
    *out = nullptr;
    // 4:2:0 stores colour at half the width and height, hence even sizes. At 1000 frames a second
    // pictures are already one clock step apart.
    if (width < 16 || height < 16 || width % 2 != 0 || height % 2 != 0 || fps < 1 || fps > 1000) {
        *error = "a video of " + std::to_string(width) + " x " + std::to_string(height) + " at " +
                 std::to_string(fps) + " frames a second";
        return -1;
    }
    view_video_t* v = new (std::nothrow) view_video_t;
    if (v == nullptr) {
        *error = "out of memory";
        return -1;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    // The format is named outright, so the path's extension does not decide it.
    int rc = avformat_alloc_output_context2(&v->format, nullptr, "mp4", path.c_str());
    if (codec == nullptr || rc < 0 || v->format == nullptr) {
        *error = "FFmpeg lacks the MPEG-4 encoder or the MP4 writer";
        free_video(v);
        return -1;
    }
    v->encoder = avcodec_alloc_context3(codec);
    v->stream = avformat_new_stream(v->format, nullptr);
    v->frame = av_frame_alloc();
    v->packet = av_packet_alloc();
    if (v->encoder == nullptr || v->stream == nullptr || v->frame == nullptr ||
        v->packet == nullptr) {
        *error = "out of memory";
        free_video(v);
        return -1;
    }
    AVCodecContext* e = v->encoder;
    e->width = width;
    e->height = height;
    e->pix_fmt = AV_PIX_FMT_YUV420P;
    e->time_base = millisecond;
    e->framerate = AVRational{fps, 1};
    // A key frame at least every fps pictures, about one a second: at 25 fps, every 25th.
    e->gop_size = fps;
    // Without B-frames, packets leave the encoder in the order the pictures went in.
    e->max_b_frames = 0;
    // a fixed quantiser: sharp edges (text, outlines) stay legible whatever the scene
    e->flags |= AV_CODEC_FLAG_QSCALE;
    e->global_quality = FF_QP2LAMBDA * 3;
    e->thread_count = 1;
    // MP4 keeps the codec's setup data in the file's header, not in the stream. The flag must be
    // set before avcodec_open2, and the parameters are copied after it, once that data exists.
    if ((v->format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
        e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    rc = avcodec_open2(e, codec, nullptr);
    if (rc >= 0) {
        rc = avcodec_parameters_from_context(v->stream->codecpar, e);
    }
    if (rc < 0) {
        *error = "cannot start the MPEG-4 encoder: " + av_reason(rc);
        free_video(v);
        return -1;
    }
    v->stream->time_base = millisecond;
    v->stream->avg_frame_rate = AVRational{fps, 1};
    rc = avio_open(&v->format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
        *error = "cannot create the video: " + av_reason(rc);
        free_video(v);
        return -1;
    }
    rc = avformat_write_header(v->format, nullptr);
    if (rc >= 0 && v->format->pb->error < 0) {
        rc = v->format->pb->error;
    }
    if (rc < 0) {
        *error = "cannot write the video: " + av_reason(rc);
        free_video(v);
        return -1;
    }
    v->header_written = true;
    // av_frame_get_buffer sizes the planes from these three fields, so they come first.
    v->frame->width = width;
    v->frame->height = height;
    v->frame->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(v->frame, 0) < 0) {
        *error = "out of memory";
        free_video(v);
        return -1;
    }
    *out = v;
    return 0;
}

int view_video_add(view_video_t* v, const cv::Mat& bgr, int64_t time_ms, std::string* error)
{
    if (v == nullptr || bgr.empty() || bgr.type() != CV_8UC3) {
        *error = "no video or picture given";
        return -1;
    }
    if (!v->failure.empty()) {
        *error = v->failure;
        return -1;
    }
    if (v->frames == 0) {
        v->first_ms = time_ms;
    }
    int64_t pts = time_ms - v->first_ms;
    // Stamps must rise strictly. Pictures at 1000, 1040, 1040 and 1030 ms get 0, 40, 41 and 42; a
    // later one at 1080 is back on the clock with 80.
    if (pts <= v->last_pts) {
        pts = v->last_pts + 1;
    }
    const int w = v->encoder->width;
    const int h = v->encoder->height;
    const cv::Mat* picture = &bgr;
    // The encoder's size is fixed at the start, so a picture of another size is scaled to it,
    // without keeping its proportions.
    if (bgr.cols != w || bgr.rows != h) {
        cv::resize(bgr, v->scaled, cv::Size(w, h), 0, 0, cv::INTER_AREA);
        picture = &v->scaled;
    }
    // planar 4:2:0, Y then U then V: OpenCV's I420 is FFmpeg's yuv420p
    cv::cvtColor(*picture, v->yuv, cv::COLOR_BGR2YUV_I420);
    // The encoder may still hold a reference to the last picture's buffer; this gives the frame
    // its own copy in that case.
    if (av_frame_make_writable(v->frame) < 0) {
        *error = "out of memory";
        return -1;
    }
    // The converted picture is packed without gaps, while the frame's rows may be padded to
    // linesize, so each row is copied separately. For 640 x 480, Y takes 307200 bytes, then U and
    // V 76800 each.
    const uint8_t* src = v->yuv.data;
    for (int y = 0; y < h; ++y) {
        std::memcpy(v->frame->data[0] + static_cast<ptrdiff_t>(y) * v->frame->linesize[0],
                    src + static_cast<size_t>(y) * w, static_cast<size_t>(w));
    }
    src += static_cast<size_t>(w) * h;
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < h / 2; ++y) {
            std::memcpy(v->frame->data[plane] +
                            static_cast<ptrdiff_t>(y) * v->frame->linesize[plane],
                        src + static_cast<size_t>(y) * (w / 2), static_cast<size_t>(w / 2));
        }
        src += static_cast<size_t>(w / 2) * (h / 2);
    }
    v->frame->pts = pts;
    v->last_pts = pts;
    if (encode(v, v->frame, error) != 0) {
        return -1;
    }
    v->frames++;
    return 0;
}

int64_t view_video_frames(const view_video_t* v)
{
    return v == nullptr ? 0 : v->frames;
}

// Frees the video whatever the result, so v must not be used afterwards. The first error is the
// one reported; later steps still run but do not replace it.
int view_video_end(view_video_t* v, std::string* error)
{
    if (v == nullptr) {
        return 0;
    }
    int result = 0;
    if (!v->failure.empty()) {
        *error = v->failure;
        result = -1;
    } else if (encode(v, nullptr, error) != 0) {
        result = -1;
    }
    if (v->header_written) {
        // The trailer is tried even after an earlier failure. It completes the MP4's index, which
        // players need to find the pictures.
        int rc = av_write_trailer(v->format);
        if (rc >= 0 && v->format->pb->error < 0) {
            rc = v->format->pb->error;
        }
        if (rc < 0 && result == 0) {
            *error = "cannot complete the video: " + av_reason(rc);
            result = -1;
        }
    }
    // Closing flushes the last buffered bytes, so it can fail too. It also nulls pb, which keeps
    // free_video from closing it again.
    if (v->format->pb != nullptr && avio_closep(&v->format->pb) < 0 && result == 0) {
        *error = "cannot close the video";
        result = -1;
    }
    free_video(v);
    return result;
}
