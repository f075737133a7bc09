#include "recording.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "sdk_log.h"

namespace {

// The file keeps milliseconds: Matroska's usual timestamp scale.
const AVRational file_time_base = {1, 1000};
const AVRational micro_time_base = {1, 1000000};

const size_t frame_samples = static_cast<size_t>(RECORDING_WIDTH) * RECORDING_HEIGHT;

// The tags. Matroska stores tag names in capitals, so they are written that way.
const char* const tag_vid = "CAMERA_VID";
const char* const tag_pid = "CAMERA_PID";
const char* const tag_mode = "CAMERA_MODE";
const char* const tag_modes = "CAMERA_MODES";
const char* const tag_mode_index = "CAMERA_MODE_INDEX";
const char* const tag_units = "SAMPLE_UNITS";
const char* const tag_version = "RECORDED_BY";
const char* const tag_measurement = "QUILLET_MEASUREMENT";
const char* const tag_frame_check = "FRAME_CHECK";
// The track of setting changes: a text subtitle of this title, one JSON text a change.
const char* const settings_title = "QUILLET_SETTINGS";
// A file's whole settings track is held in memory by its reader: at most this many bytes.
const size_t settings_track_limit = size_t{64} << 20;
const char* const units_text = "rows 0-191 picture; rows 192-383 temperature in 1/16 kelvin";
// FFVHUFF has no checksum of its own, so the writer keeps one beside each frame: 8 bytes of
// block addition id 1 (Matroska's codec-specific one) and the CRC-32 of the frame's bytes.
const char* const frame_crc_text = "crc32 of each frame in its block additions";
const size_t frame_crc_bytes = 12;

// The codecs a recording is written in, by recording_codec_t.
struct codec_spec_t {
    const char* name;
    AVCodecID id;
    AVPixelFormat pix_fmt; // its 16-bit grey layout
};
const codec_spec_t codec_specs[RECORDING_CODEC_COUNT] = {
    {"ffv1", AV_CODEC_ID_FFV1, AV_PIX_FMT_GRAY16LE},
    {"ffvhuff", AV_CODEC_ID_FFVHUFF, AV_PIX_FMT_GRAY16LE},
    {"png", AV_CODEC_ID_PNG, AV_PIX_FMT_GRAY16BE},
};

// How a reader checks a frame before it decodes it.
enum frame_check_t {
    CHECK_DECODE,      // no checksum: the frame is decoded to be checked
    CHECK_FFV1_SLICES, // FFV1 version 3's slice CRCs
    CHECK_PNG_CHUNKS,  // PNG's chunk CRCs
    CHECK_FRAME_CRC    // the writer's CRC in the block additions (FFVHUFF)
};

// The standard CRC-32 (as zlib's and PNG's) of size bytes.
uint32_t crc32_of(const uint8_t* data, size_t size)
{
    return av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), UINT32_MAX, data, size) ^ UINT32_MAX;
}

const char* av_text(int code, char* buf, size_t size)
{
    if (av_strerror(code, buf, size) < 0) {
        std::snprintf(buf, size, "error %d", code);
    }
    return buf;
}

} // namespace

struct recording_writer_t {
    recording_codec_t codec = RECORDING_CODEC_FFV1;
    AVFormatContext* format = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool header_written = false;
    bool have_first = false;
    int64_t first_us = 0;
    int64_t last_pts = -1;
    char failure[RECORDING_WHY_SIZE] = ""; // set by the first write error
    AVStream* settings = nullptr;  // the track of setting changes, when the writer keeps one
    bool settings_pending = false; // a change waits for the next frame
    std::string settings_text;
};

// One change of a recording's settings track.
struct settings_change_t {
    int64_t frame; // from 0, in the file's order
    std::string json;
};

struct recording_reader_t {
    char* path = nullptr;
    recording_codec_t codec = RECORDING_CODEC_FFV1;
    frame_check_t check = CHECK_DECODE;
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int stream_index = -1;
    bool draining = false; // the file is used up; the decoder hands out what it still holds
    int64_t frames_read = 0;
    bool non_key_seen = false;   // a frame that is not a key frame has been read
    bool key_frames_only = true; // known once the whole file has been checked
    int settings_index = -1;     // the stream of the settings track; -1 when there is none
    // Filled by the whole-file check of recording_open, then only read.
    bool collecting = false;   // the check is under way: settings changes are kept
    int64_t video_packets = 0; // frames met by the check so far
    std::vector<settings_change_t> changes;
    size_t changes_bytes = 0;
};

namespace {

// Whole-file checks made in this process; relaxed, a count for tests only.
std::atomic<int64_t> files_checked{0};

void free_writer(recording_writer_t* w)
{
    if (w->format != nullptr) {
        if (w->format->pb != nullptr) {
            avio_closep(&w->format->pb);
        }
        avformat_free_context(w->format);
    }
    avcodec_free_context(&w->encoder);
    av_frame_free(&w->frame);
    av_packet_free(&w->packet);
    delete w;
}

// Sends frame (null: the end) to the encoder and writes every packet it gives back.
int encode_and_write(recording_writer_t* w, AVFrame* frame, char* why, size_t why_size)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    int rc = avcodec_send_frame(w->encoder, frame);
    if (rc < 0) {
        std::snprintf(w->failure, sizeof w->failure, "the encoder refused a frame: %s",
                      av_text(rc, text, sizeof text));
        sdk_say_why(why, why_size, "%s", w->failure);
        return RECORDING_ERR_WRITE;
    }
    while (true) {
        rc = avcodec_receive_packet(w->encoder, w->packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return 0;
        }
        if (rc < 0) {
            std::snprintf(w->failure, sizeof w->failure, "the encoder failed: %s",
                          av_text(rc, text, sizeof text));
            sdk_say_why(why, why_size, "%s", w->failure);
            return RECORDING_ERR_WRITE;
        }
        av_packet_rescale_ts(w->packet, w->encoder->time_base, w->stream->time_base);
        w->packet->stream_index = w->stream->index;
        if (w->codec == RECORDING_CODEC_FFVHUFF) {
            uint8_t* crc = av_packet_new_side_data(w->packet, AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL,
                                                   frame_crc_bytes);
            if (crc == nullptr) {
                av_packet_unref(w->packet);
                std::snprintf(w->failure, sizeof w->failure, "out of memory");
                sdk_say_why(why, why_size, "%s", w->failure);
                return RECORDING_ERR_WRITE;
            }
            AV_WB64(crc, 1);
            AV_WB32(crc + 8, crc32_of(w->packet->data, static_cast<size_t>(w->packet->size)));
        }
        rc = av_write_frame(w->format, w->packet);
        av_packet_unref(w->packet);
        if (rc >= 0 && w->format->pb->error < 0) {
            rc = w->format->pb->error;
        }
        if (rc < 0) {
            std::snprintf(w->failure, sizeof w->failure, "cannot write to the file: %s",
                          av_text(rc, text, sizeof text));
            sdk_say_why(why, why_size, "%s", w->failure);
            return RECORDING_ERR_WRITE;
        }
    }
}

// The change noted last, as a packet of the settings track at the time of the frame it comes
// with, written just before that frame (the reader takes it for the next frame it meets).
int write_settings(recording_writer_t* w, int64_t pts, char* why, size_t why_size)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    w->settings_pending = false;
    AVPacket* p = w->packet;
    int rc = av_new_packet(p, static_cast<int>(w->settings_text.size()));
    if (rc >= 0) {
        std::memcpy(p->data, w->settings_text.data(), w->settings_text.size());
        p->stream_index = w->settings->index;
        p->pts = av_rescale_q(pts, file_time_base, w->settings->time_base);
        p->dts = p->pts;
        p->flags |= AV_PKT_FLAG_KEY;
        rc = av_write_frame(w->format, p);
        av_packet_unref(p);
        if (rc >= 0 && w->format->pb->error < 0) {
            rc = w->format->pb->error;
        }
    }
    if (rc < 0) {
        std::snprintf(w->failure, sizeof w->failure, "cannot write the settings: %s",
                      av_text(rc, text, sizeof text));
        sdk_say_why(why, why_size, "%s", w->failure);
        return RECORDING_ERR_WRITE;
    }
    return 0;
}

void set_tag(AVDictionary** tags, const char* key, const char* value)
{
    if (value != nullptr && *value != '\0') {
        av_dict_set(tags, key, value, 0);
    }
}

// Reads a tag as a number in the given base; false when it is missing or not all digits.
bool tag_number(const AVDictionary* tags, const char* key, int base, long long max, long long* out)
{
    const AVDictionaryEntry* e = av_dict_get(tags, key, nullptr, 0);
    if (e == nullptr || e->value[0] == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(e->value, &end, base);
    if (errno != 0 || *end != '\0' || v < 0 || v > max) {
        return false;
    }
    *out = v;
    return true;
}

void free_reader_streams(recording_reader_t* r)
{
    avcodec_free_context(&r->decoder);
    avformat_close_input(&r->format);
    r->stream_index = -1;
    r->settings_index = -1;
    r->draining = false;
    r->frames_read = 0;
}

// Opens the container and the decoder, and checks what the file says it holds.
int open_streams(recording_reader_t* r, char* why, size_t why_size)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    int rc = avformat_open_input(&r->format, r->path, nullptr, nullptr);
    if (rc < 0) {
        if (rc == AVERROR(ENOENT) || rc == AVERROR(EACCES) || rc == AVERROR(EISDIR)) {
            sdk_say_why(why, why_size, "cannot open the file: %s", av_text(rc, text, sizeof text));
            return RECORDING_ERR_OPEN;
        }
        sdk_say_why(why, why_size, "not a recording: no video FFmpeg can read (%s)",
                    av_text(rc, text, sizeof text));
        return RECORDING_ERR_FORMAT;
    }
    if (std::strstr(r->format->iformat->name, "matroska") == nullptr) {
        sdk_say_why(why, why_size, "not a recording: a %s file, not Matroska",
                    r->format->iformat->name);
        return RECORDING_ERR_FORMAT;
    }
    r->stream_index = av_find_best_stream(r->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (r->stream_index < 0) {
        sdk_say_why(why, why_size, "not a recording: no video in it");
        return RECORDING_ERR_FORMAT;
    }
    const AVCodecParameters* par = r->format->streams[r->stream_index]->codecpar;
    int codec_index = 0;
    while (codec_index < RECORDING_CODEC_COUNT && codec_specs[codec_index].id != par->codec_id) {
        codec_index++;
    }
    if (codec_index == RECORDING_CODEC_COUNT) {
        sdk_say_why(why, why_size, "not a recording: its video is %s, not FFV1, FFVHUFF or PNG",
                    avcodec_get_name(par->codec_id));
        return RECORDING_ERR_FORMAT;
    }
    r->codec = static_cast<recording_codec_t>(codec_index);
    if (par->width != RECORDING_WIDTH || par->height != RECORDING_HEIGHT) {
        sdk_say_why(why, why_size, "frames of %dx%d, not %dx%d", par->width, par->height,
                    RECORDING_WIDTH, RECORDING_HEIGHT);
        return RECORDING_ERR_FORMAT;
    }
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    r->decoder = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (r->decoder == nullptr) {
        sdk_say_why(why, why_size, "FFmpeg has no %s decoder", codec_specs[r->codec].name);
        return RECORDING_ERR_RESOURCES;
    }
    rc = avcodec_parameters_to_context(r->decoder, par);
    // One thread: FFmpeg's own decoding threads share buffers in ways a thread checker cannot
    // follow. The replay camera decodes ahead on readers of its own instead.
    r->decoder->thread_count = 1;
    r->decoder->pkt_timebase = r->format->streams[r->stream_index]->time_base;
    if (rc >= 0) {
        rc = avcodec_open2(r->decoder, codec, nullptr);
    }
    if (rc < 0) {
        sdk_say_why(why, why_size, "cannot start the %s decoder: %s", codec_specs[r->codec].name,
                    av_text(rc, text, sizeof text));
        return RECORDING_ERR_FORMAT;
    }
    for (unsigned i = 0; i < r->format->nb_streams; i++) {
        const AVStream* s = r->format->streams[i];
        const AVDictionaryEntry* title = av_dict_get(s->metadata, "title", nullptr, 0);
        // Matroska's S_TEXT/UTF8, which its reader names SubRip.
        const bool text = s->codecpar->codec_id == AV_CODEC_ID_TEXT ||
                          s->codecpar->codec_id == AV_CODEC_ID_SUBRIP;
        if (s->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE && text && title != nullptr &&
            std::strcmp(title->value, settings_title) == 0) {
            r->settings_index = static_cast<int>(i);
            break;
        }
    }
    switch (r->codec) {
    case RECORDING_CODEC_FFV1:
        // Only version 3 and up has global extradata, and its encoder gives it slice CRCs.
        r->check = r->decoder->extradata_size > 0 ? CHECK_FFV1_SLICES : CHECK_DECODE;
        break;
    case RECORDING_CODEC_PNG:
        r->check = CHECK_PNG_CHUNKS;
        break;
    default: {
        const AVDictionaryEntry* e = av_dict_get(r->format->metadata, tag_frame_check, nullptr, 0);
        r->check = e != nullptr && std::strcmp(e->value, frame_crc_text) == 0 ? CHECK_FRAME_CRC
                                                                              : CHECK_DECODE;
        break;
    }
    }
    return 0;
}

// One EBML variable-length number at p (at most end): its length 1..8 from the leading zero
// bits of the first byte. With keep_marker (element ids) the value keeps its length bit. Sets
// *unknown when every value bit is 1 (Matroska's "size not known"). 0 bytes when malformed.
int read_vint(const uint8_t* p, const uint8_t* end, bool keep_marker, uint64_t* value,
              bool* unknown)
{
    if (p >= end || *p == 0) {
        return 0;
    }
    int length = 1;
    while ((*p & (0x80 >> (length - 1))) == 0) {
        length++;
    }
    if (end - p < length) {
        return 0;
    }
    const uint8_t marker = static_cast<uint8_t>(0x80 >> (length - 1));
    uint64_t v = keep_marker ? *p : (*p & (marker - 1));
    bool all_ones = (*p & (marker - 1)) == marker - 1;
    for (int i = 1; i < length; i++) {
        v = (v << 8) | p[i];
        all_ones = all_ones && p[i] == 0xff;
    }
    *value = v;
    if (unknown != nullptr) {
        *unknown = all_ones;
    }
    return length;
}

// Whether the file ends before the end its Matroska segment declares: a recording cut short.
// The demuxer drops a cut last frame without saying so through its interface, so the sizes are
// compared here. A segment of unknown size (a writer that never finished) declares no end.
bool segment_cut_short(const char* path, int64_t file_size, int64_t* missing)
{
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    uint8_t head[64];
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    const uint8_t* p = head;
    const uint8_t* end = head + n;
    uint64_t id = 0;
    uint64_t size = 0;
    bool unknown = false;
    int k = read_vint(p, end, true, &id, nullptr);
    if (k == 0 || id != 0x1A45DFA3u) {
        return false;
    }
    p += k;
    k = read_vint(p, end, false, &size, &unknown);
    if (k == 0 || unknown || size > static_cast<uint64_t>(end - p - k)) {
        return false;
    }
    p += k + size;
    k = read_vint(p, end, true, &id, nullptr);
    if (k == 0 || id != 0x18538067u) {
        return false;
    }
    p += k;
    k = read_vint(p, end, false, &size, &unknown);
    if (k == 0 || unknown) {
        return false;
    }
    const int64_t data_start = (p + k) - head;
    if (size > static_cast<uint64_t>(INT64_MAX - data_start) ||
        data_start + static_cast<int64_t>(size) <= file_size) {
        return false;
    }
    *missing = data_start + static_cast<int64_t>(size) - file_size;
    return true;
}

// An FFV1 frame of version 3 ends in its slices' footers: each slice is followed by its size
// (24 bits), an error status byte and a CRC-32 parity that makes the slice's CRC zero. Walking
// them back from the end must land exactly on the frame's first byte. The decoder would hide a
// damaged slice behind the previous frame's pixels, so the check is made here.
bool slices_intact(const AVPacket* packet)
{
    const uint8_t* start = packet->data;
    const uint8_t* p = packet->data + packet->size;
    const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE);
    const int trailer = 8;
    while (p > start) {
        if (p - start < trailer) {
            return false;
        }
        const int64_t size = static_cast<int64_t>(AV_RB24(p - trailer)) + trailer;
        if (size > p - start) {
            return false;
        }
        p -= size;
        if (av_crc(table, 0, p, static_cast<size_t>(size)) != 0) {
            return false;
        }
    }
    return packet->size > 0;
}

// A PNG image is its signature and chunks (length, type, data, CRC-32 of type and data), the
// last one IEND, which must end the frame.
bool png_chunks_intact(const AVPacket* packet)
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (packet->size < 8 || std::memcmp(packet->data, signature, 8) != 0) {
        return false;
    }
    const uint8_t* at = packet->data + 8;
    const uint8_t* end = packet->data + packet->size;
    while (end - at >= 12) {
        const uint32_t length = AV_RB32(at);
        if (length > static_cast<uint64_t>(end - at - 12)) {
            return false;
        }
        if (crc32_of(at + 4, length + 4) != AV_RB32(at + 8 + length)) {
            return false;
        }
        const bool last = std::memcmp(at + 4, "IEND", 4) == 0;
        at += 12 + static_cast<size_t>(length);
        if (last) {
            return at == end;
        }
    }
    return false;
}

// The writer's CRC of an FFVHUFF frame, kept in its block additions.
bool frame_crc_intact(const AVPacket* packet)
{
    size_t size = 0;
    const uint8_t* crc =
        av_packet_get_side_data(packet, AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, &size);
    return crc != nullptr && size == frame_crc_bytes && AV_RB64(crc) == 1 &&
           AV_RB32(crc + 8) == crc32_of(packet->data, static_cast<size_t>(packet->size));
}

// Whether a frame's bytes pass the video's checksums (true where it has none).
bool packet_intact(const recording_reader_t* r, const AVPacket* packet)
{
    if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
        return false;
    }
    switch (r->check) {
    case CHECK_FFV1_SLICES:
        return slices_intact(packet);
    case CHECK_PNG_CHUNKS:
        return png_chunks_intact(packet);
    case CHECK_FRAME_CRC:
        return frame_crc_intact(packet);
    default:
        return true;
    }
}

// While the whole file is checked: a packet of the settings track is kept as the change that
// holds from the next frame of the file on (the writer stores it just before that frame). The
// last of several before one frame counts; one after the last frame holds for none.
int keep_settings_change(recording_reader_t* r, const AVPacket* packet, char* why, size_t why_size)
{
    if (!r->collecting || packet->stream_index != r->settings_index) {
        return 0;
    }
    const size_t size = packet->size > 0 ? static_cast<size_t>(packet->size) : 0;
    const char* data = reinterpret_cast<const char*>(packet->data);
    if (size >= RECORDING_MEASUREMENT_SIZE || std::memchr(data, '\0', size) != nullptr) {
        sdk_say_why(why, why_size,
                    "the settings change at frame %" PRId64 " is %s (at most %d bytes of text)",
                    r->video_packets + 1,
                    size >= RECORDING_MEASUREMENT_SIZE ? "too long" : "not text",
                    RECORDING_MEASUREMENT_SIZE - 1);
        return RECORDING_ERR_FORMAT;
    }
    if (r->changes_bytes + size > settings_track_limit) {
        sdk_say_why(why, why_size, "the settings track holds more than %llu MB",
                    static_cast<unsigned long long>(settings_track_limit >> 20));
        return RECORDING_ERR_FORMAT;
    }
    try {
        if (!r->changes.empty() && r->changes.back().frame == r->video_packets) {
            r->changes_bytes -= r->changes.back().json.size();
            r->changes.back().json.assign(data, size);
        } else {
            r->changes.push_back(settings_change_t{r->video_packets, std::string(data, size)});
        }
    } catch (const std::bad_alloc&) {
        sdk_say_why(why, why_size, "out of memory");
        return RECORDING_ERR_RESOURCES;
    }
    r->changes_bytes += size;
    return 0;
}

// The next decoded frame into r->frame: 1, 0 at the end, or a negative code.
int next_frame(recording_reader_t* r, char* why, size_t why_size)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    const int64_t number = r->frames_read + 1;
    while (true) {
        int rc = avcodec_receive_frame(r->decoder, r->frame);
        if (rc >= 0) {
            const AVPixelFormat expected = codec_specs[r->codec].pix_fmt;
            if (r->frame->format != expected) {
                // FFV1 and PNG keep their pixel format inside the frames, so this shows only here.
                const char* name =
                    av_get_pix_fmt_name(static_cast<AVPixelFormat>(r->frame->format));
                av_frame_unref(r->frame);
                sdk_say_why(why, why_size, "not a recording: pixels are %s, not %s",
                            name != nullptr ? name : "unknown", av_get_pix_fmt_name(expected));
                return RECORDING_ERR_FORMAT;
            }
            if (r->frame->width != RECORDING_WIDTH || r->frame->height != RECORDING_HEIGHT ||
                r->frame->decode_error_flags != 0) {
                av_frame_unref(r->frame);
                sdk_say_why(why, why_size,
                            "frame %" PRId64 " is damaged (it does not decode whole)", number);
                return RECORDING_ERR_DAMAGED;
            }
            r->frames_read++;
            return 1;
        }
        if (rc == AVERROR_EOF) {
            return 0;
        }
        if (rc != AVERROR(EAGAIN)) {
            sdk_say_why(why, why_size, "frame %" PRId64 " is damaged: %s", number,
                        av_text(rc, text, sizeof text));
            return RECORDING_ERR_DAMAGED;
        }
        if (r->draining) {
            return 0;
        }
        rc = av_read_frame(r->format, r->packet);
        if (rc == AVERROR_EOF) {
            r->draining = true;
            avcodec_send_packet(r->decoder, nullptr);
            continue;
        }
        if (rc < 0) {
            sdk_say_why(why, why_size, "frame %" PRId64 " cannot be read: %s", number,
                        av_text(rc, text, sizeof text));
            return RECORDING_ERR_DAMAGED;
        }
        if (r->packet->stream_index != r->stream_index) {
            rc = keep_settings_change(r, r->packet, why, why_size);
            av_packet_unref(r->packet);
            if (rc < 0) {
                return rc;
            }
            continue;
        }
        r->video_packets++;
        if ((r->packet->flags & AV_PKT_FLAG_KEY) == 0) {
            r->non_key_seen = true;
        }
        if (!packet_intact(r, r->packet)) {
            av_packet_unref(r->packet);
            sdk_say_why(why, why_size, "frame %" PRId64 " is damaged or cut short", number);
            return RECORDING_ERR_DAMAGED;
        }
        rc = avcodec_send_packet(r->decoder, r->packet);
        av_packet_unref(r->packet);
        if (rc < 0) {
            sdk_say_why(why, why_size, "frame %" PRId64 " is damaged: %s", number,
                        av_text(rc, text, sizeof text));
            return RECORDING_ERR_DAMAGED;
        }
    }
}

// Reads the whole file: the first frame decoded (FFV1 keeps its pixel format there), every
// later one checked by its checksums, which is many times cheaper than decoding it; a video
// without checksums is decoded throughout. Counts the frames into *frames.
int check_all_frames(recording_reader_t* r, int64_t* frames, int64_t* last_pts, char* why,
                     size_t why_size)
{
    const bool check_packets = r->check != CHECK_DECODE;
    int rc = 0;
    while ((rc = next_frame(r, why, why_size)) > 0) {
        const int64_t pts = r->frame->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE) {
            *last_pts = pts;
        }
        av_frame_unref(r->frame);
        ++*frames;
        if (check_packets) {
            break;
        }
    }
    if (rc <= 0 || !check_packets) {
        return rc;
    }
    char text[AV_ERROR_MAX_STRING_SIZE];
    while ((rc = av_read_frame(r->format, r->packet)) >= 0) {
        if (r->packet->stream_index != r->stream_index) {
            rc = keep_settings_change(r, r->packet, why, why_size);
            av_packet_unref(r->packet);
            if (rc < 0) {
                return rc;
            }
            continue;
        }
        r->video_packets++;
        const bool intact = packet_intact(r, r->packet);
        if ((r->packet->flags & AV_PKT_FLAG_KEY) == 0) {
            r->non_key_seen = true;
        }
        if (r->packet->pts != AV_NOPTS_VALUE) {
            *last_pts = r->packet->pts;
        }
        av_packet_unref(r->packet);
        if (!intact) {
            sdk_say_why(why, why_size, "frame %" PRId64 " is damaged or cut short", *frames + 1);
            return RECORDING_ERR_DAMAGED;
        }
        ++*frames;
    }
    if (rc != AVERROR_EOF) {
        sdk_say_why(why, why_size, "frame %" PRId64 " cannot be read: %s", *frames + 1,
                    av_text(rc, text, sizeof text));
        return RECORDING_ERR_DAMAGED;
    }
    return 0;
}

// One row of samples into a frame of the codec's layout: as they are, or big-endian (PNG's).
void copy_row(uint8_t* out, const uint16_t* row, bool big_endian)
{
    if (!big_endian) {
        std::memcpy(out, row, RECORDING_WIDTH * sizeof(uint16_t));
        return;
    }
    for (int x = 0; x < RECORDING_WIDTH; x++) {
        AV_WB16(out + 2 * x, row[x]);
    }
}

// One row of a decoded frame back into samples.
void read_row(uint16_t* row, const uint8_t* in, bool big_endian)
{
    if (!big_endian) {
        std::memcpy(row, in, RECORDING_WIDTH * sizeof(uint16_t));
        return;
    }
    for (int x = 0; x < RECORDING_WIDTH; x++) {
        row[x] = static_cast<uint16_t>(AV_RB16(in + 2 * x));
    }
}

} // namespace

int recording_codec_from_name(const char* name, recording_codec_t* codec)
{
    for (int i = 0; name != nullptr && codec != nullptr && i < RECORDING_CODEC_COUNT; i++) {
        if (std::strcmp(name, codec_specs[i].name) == 0) {
            *codec = static_cast<recording_codec_t>(i);
            return 0;
        }
    }
    return RECORDING_ERR_PARAM;
}

const char* recording_codec_name(recording_codec_t codec)
{
    const int i = static_cast<int>(codec);
    return i >= 0 && i < RECORDING_CODEC_COUNT ? codec_specs[i].name : nullptr;
}

int recording_create(const char* path, const recording_info_t* info, recording_writer_t** out,
                     char* why, size_t why_size)
{
    if (path == nullptr || info == nullptr || out == nullptr) {
        sdk_say_why(why, why_size, "no file or description given");
        return RECORDING_ERR_PARAM;
    }
    *out = nullptr;
    if (info->fps <= 0 || info->fps > 1000) {
        sdk_say_why(why, why_size, "a frame rate of %d", static_cast<int>(info->fps));
        return RECORDING_ERR_PARAM;
    }
    if (recording_codec_name(info->codec) == nullptr) {
        sdk_say_why(why, why_size, "no codec %d", static_cast<int>(info->codec));
        return RECORDING_ERR_PARAM;
    }
    recording_writer_t* w = new (std::nothrow) recording_writer_t;
    if (w == nullptr) {
        sdk_say_why(why, why_size, "out of memory");
        return RECORDING_ERR_RESOURCES;
    }
    w->codec = info->codec;
    const codec_spec_t& spec = codec_specs[w->codec];
    char text[AV_ERROR_MAX_STRING_SIZE];
    const AVCodec* codec = avcodec_find_encoder(spec.id);
    int rc = avformat_alloc_output_context2(&w->format, nullptr, "matroska", path);
    if (codec == nullptr || rc < 0 || w->format == nullptr) {
        sdk_say_why(why, why_size, "FFmpeg lacks the %s encoder or the Matroska writer", spec.name);
        free_writer(w);
        return RECORDING_ERR_RESOURCES;
    }
    w->encoder = avcodec_alloc_context3(codec);
    w->stream = avformat_new_stream(w->format, nullptr);
    w->frame = av_frame_alloc();
    w->packet = av_packet_alloc();
    if (w->encoder == nullptr || w->stream == nullptr || w->frame == nullptr ||
        w->packet == nullptr) {
        sdk_say_why(why, why_size, "out of memory");
        free_writer(w);
        return RECORDING_ERR_RESOURCES;
    }
    AVCodecContext* e = w->encoder;
    e->width = RECORDING_WIDTH;
    e->height = RECORDING_HEIGHT;
    e->pix_fmt = spec.pix_fmt;
    e->time_base = file_time_base;
    e->framerate = AVRational{info->fps, 1};
    e->gop_size = 1;
    // One thread: a frame is small, and a recording should cost one thread's share, not spread
    // over the machine.
    e->thread_count = 1;
    // The settings of each codec are the cheapest of its own that keep its file size (the
    // codec bench measures them all).
    switch (w->codec) {
    case RECORDING_CODEC_FFV1:
        e->level = 3; // version 3: slices with checksums, and every frame stands alone
        av_opt_set_int(e->priv_data, "slicecrc", 1, 0);
        av_opt_set_int(e->priv_data, "slices", 4, 0);
        av_opt_set_int(e->priv_data, "context", 0, 0);
        // The range coder with its custom state table (FFV1 takes the range coder for samples
        // above 8 bits whatever is asked; its default table gives 5 % larger files).
        av_opt_set_int(e->priv_data, "coder", 1, 0);
        break;
    case RECORDING_CODEC_FFVHUFF:
        av_opt_set(e->priv_data, "pred", "left", 0);
        break;
    default:
        // No filter: on thermal frames the smallest at deflate's fastest level, and the fastest.
        av_opt_set(e->priv_data, "pred", "none", 0);
        e->compression_level = 1;
        break;
    }
    if ((w->format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
        e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    rc = avcodec_open2(e, codec, nullptr);
    if (rc >= 0) {
        rc = avcodec_parameters_from_context(w->stream->codecpar, e);
    }
    if (rc < 0) {
        sdk_say_why(why, why_size, "cannot start the %s encoder: %s", spec.name,
                    av_text(rc, text, sizeof text));
        free_writer(w);
        return RECORDING_ERR_RESOURCES;
    }
    w->stream->time_base = file_time_base;
    w->stream->avg_frame_rate = AVRational{info->fps, 1};
    if (info->settings_changes != 0) {
        w->settings = avformat_new_stream(w->format, nullptr);
        if (w->settings == nullptr) {
            sdk_say_why(why, why_size, "out of memory");
            free_writer(w);
            return RECORDING_ERR_RESOURCES;
        }
        w->settings->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        w->settings->codecpar->codec_id = AV_CODEC_ID_TEXT;
        w->settings->time_base = file_time_base;
        av_dict_set(&w->settings->metadata, "title", settings_title, 0);
    }

    char number[32];
    std::snprintf(number, sizeof number, "%04x", info->vid);
    set_tag(&w->format->metadata, tag_vid, number);
    std::snprintf(number, sizeof number, "%04x", info->pid);
    set_tag(&w->format->metadata, tag_pid, number);
    char mode[64];
    std::snprintf(mode, sizeof mode, "%dx%d@%d", RECORDING_WIDTH, RECORDING_HEIGHT,
                  static_cast<int>(info->fps));
    set_tag(&w->format->metadata, tag_mode, mode);
    if (info->modes[0] != '\0' && info->mode_index >= 0) {
        set_tag(&w->format->metadata, tag_modes, info->modes);
        std::snprintf(number, sizeof number, "%d", static_cast<int>(info->mode_index));
        set_tag(&w->format->metadata, tag_mode_index, number);
    }
    set_tag(&w->format->metadata, tag_units, units_text);
    set_tag(&w->format->metadata, tag_version, info->library_version);
    set_tag(&w->format->metadata, tag_measurement, info->measurement);
    if (w->codec == RECORDING_CODEC_FFVHUFF) {
        set_tag(&w->format->metadata, tag_frame_check, frame_crc_text);
    }

    rc = avio_open(&w->format->pb, path, AVIO_FLAG_WRITE);
    if (rc < 0) {
        sdk_say_why(why, why_size, "cannot create the file: %s", av_text(rc, text, sizeof text));
        free_writer(w);
        return RECORDING_ERR_OPEN;
    }
    // Every frame goes to the file as it comes, in clusters of at most a second, so that a
    // recording cut short (a full disk, a killed process) keeps all but its last moments.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "cluster_time_limit", "1000", 0);
    av_dict_set(&options, "flush_packets", "1", 0);
    rc = avformat_write_header(w->format, &options);
    av_dict_free(&options);
    if (rc >= 0 && w->format->pb->error < 0) {
        rc = w->format->pb->error;
    }
    if (rc < 0) {
        sdk_say_why(why, why_size, "cannot write to the file: %s", av_text(rc, text, sizeof text));
        free_writer(w);
        return RECORDING_ERR_WRITE;
    }
    w->header_written = true;
    w->frame->width = RECORDING_WIDTH;
    w->frame->height = RECORDING_HEIGHT;
    w->frame->format = spec.pix_fmt;
    if (av_frame_get_buffer(w->frame, 0) < 0) {
        sdk_say_why(why, why_size, "out of memory");
        free_writer(w);
        return RECORDING_ERR_RESOURCES;
    }
    *out = w;
    return 0;
}

int recording_write(recording_writer_t* w, const uint16_t* frame, int64_t time_us, char* why,
                    size_t why_size)
{
    if (w == nullptr || frame == nullptr) {
        sdk_say_why(why, why_size, "no recording or frame given");
        return RECORDING_ERR_PARAM;
    }
    if (w->failure[0] != '\0') {
        sdk_say_why(why, why_size, "%s", w->failure);
        return RECORDING_ERR_WRITE;
    }
    if (!w->have_first) {
        w->first_us = time_us;
        w->have_first = true;
    }
    int64_t pts = av_rescale_q(time_us - w->first_us, micro_time_base, file_time_base);
    if (pts <= w->last_pts) {
        pts = w->last_pts + 1;
    }
    // The encoder may still hold the last frame's buffer; take a fresh one if so.
    if (av_frame_make_writable(w->frame) < 0) {
        sdk_say_why(why, why_size, "out of memory");
        return RECORDING_ERR_RESOURCES;
    }
    const bool big_endian = codec_specs[w->codec].pix_fmt == AV_PIX_FMT_GRAY16BE;
    for (int y = 0; y < RECORDING_HEIGHT; y++) {
        copy_row(w->frame->data[0] + static_cast<ptrdiff_t>(y) * w->frame->linesize[0],
                 frame + static_cast<size_t>(y) * RECORDING_WIDTH, big_endian);
    }
    w->frame->pts = pts;
    w->last_pts = pts;
    if (w->settings_pending && write_settings(w, pts, why, why_size) < 0) {
        return RECORDING_ERR_WRITE;
    }
    return encode_and_write(w, w->frame, why, why_size);
}

int recording_note_settings(recording_writer_t* w, const char* json, char* why, size_t why_size)
{
    if (w == nullptr || json == nullptr) {
        sdk_say_why(why, why_size, "no recording or settings given");
        return RECORDING_ERR_PARAM;
    }
    if (w->settings == nullptr) {
        sdk_say_why(why, why_size, "the recording was made without a track of setting changes");
        return RECORDING_ERR_PARAM;
    }
    const size_t length = std::strlen(json);
    if (length >= RECORDING_MEASUREMENT_SIZE) {
        sdk_say_why(why, why_size, "settings of %llu bytes, more than %d",
                    static_cast<unsigned long long>(length), RECORDING_MEASUREMENT_SIZE - 1);
        return RECORDING_ERR_PARAM;
    }
    if (w->failure[0] != '\0') {
        sdk_say_why(why, why_size, "%s", w->failure);
        return RECORDING_ERR_WRITE;
    }
    try {
        w->settings_text.assign(json, length);
    } catch (const std::bad_alloc&) {
        sdk_say_why(why, why_size, "out of memory");
        return RECORDING_ERR_RESOURCES;
    }
    w->settings_pending = true;
    return 0;
}

int recording_settings_change(const recording_reader_t* r, int index, int64_t* frame,
                              const char** json)
{
    if (r == nullptr || index < 0 || static_cast<size_t>(index) >= r->changes.size()) {
        return RECORDING_ERR_PARAM;
    }
    const settings_change_t& change = r->changes[static_cast<size_t>(index)];
    if (frame != nullptr) {
        *frame = change.frame;
    }
    if (json != nullptr) {
        *json = change.json.c_str();
    }
    return 0;
}

int64_t recording_bytes(const recording_writer_t* w)
{
    if (w == nullptr || w->format == nullptr || w->format->pb == nullptr) {
        return 0;
    }
    return avio_tell(w->format->pb);
}

int recording_finish(recording_writer_t* w, char* why, size_t why_size)
{
    if (w == nullptr) {
        return 0;
    }
    int result = 0;
    if (w->failure[0] != '\0') {
        sdk_say_why(why, why_size, "%s", w->failure);
        result = RECORDING_ERR_WRITE;
    } else if (encode_and_write(w, nullptr, why, why_size) < 0) {
        result = RECORDING_ERR_WRITE;
    }
    // The trailer is written even after a failure: where there is room for it, the file gets
    // its index; where there is not, the frames already written stay as they are.
    if (w->header_written) {
        int rc = av_write_trailer(w->format);
        if (rc >= 0 && w->format->pb->error < 0) {
            rc = w->format->pb->error;
        }
        if (rc < 0 && result == 0) {
            char text[AV_ERROR_MAX_STRING_SIZE];
            sdk_say_why(why, why_size, "cannot complete the file: %s",
                        av_text(rc, text, sizeof text));
            result = RECORDING_ERR_WRITE;
        }
    }
    if (w->format->pb != nullptr) {
        avio_flush(w->format->pb);
        if (w->format->pb->error < 0 && result == 0) {
            sdk_say_why(why, why_size, "cannot complete the file");
            result = RECORDING_ERR_WRITE;
        }
        if (avio_closep(&w->format->pb) < 0 && result == 0) {
            sdk_say_why(why, why_size, "cannot close the file");
            result = RECORDING_ERR_WRITE;
        }
    }
    free_writer(w);
    return result;
}

int recording_open(const char* path, recording_info_t* info, recording_reader_t** out, char* why,
                   size_t why_size)
{
    if (path == nullptr || info == nullptr || out == nullptr) {
        sdk_say_why(why, why_size, "no file given");
        return RECORDING_ERR_PARAM;
    }
    *out = nullptr;
    std::memset(info, 0, sizeof *info);
    info->mode_index = -1;
    // A clearer line than FFmpeg's own for the commonest mistakes.
    struct stat st;
    if (stat(path, &st) != 0) {
        sdk_say_why(why, why_size, "cannot open the file: %s", std::strerror(errno));
        return RECORDING_ERR_OPEN;
    }
    if ((st.st_mode & S_IFMT) == S_IFDIR) {
        sdk_say_why(why, why_size, "a folder, not a recording");
        return RECORDING_ERR_OPEN;
    }
    if (st.st_size == 0) {
        sdk_say_why(why, why_size, "the file is empty");
        return RECORDING_ERR_FORMAT;
    }
    recording_reader_t* r = new (std::nothrow) recording_reader_t;
    char* copy = static_cast<char*>(std::malloc(std::strlen(path) + 1));
    if (r == nullptr || copy == nullptr) {
        delete r;
        std::free(copy);
        sdk_say_why(why, why_size, "out of memory");
        return RECORDING_ERR_RESOURCES;
    }
    std::strcpy(copy, path);
    r->path = copy;
    r->frame = av_frame_alloc();
    r->packet = av_packet_alloc();
    if (r->frame == nullptr || r->packet == nullptr) {
        recording_close(r);
        sdk_say_why(why, why_size, "out of memory");
        return RECORDING_ERR_RESOURCES;
    }
    int rc = open_streams(r, why, why_size);
    if (rc < 0) {
        recording_close(r);
        return rc;
    }
    int64_t missing = 0;
    if (segment_cut_short(path, static_cast<int64_t>(st.st_size), &missing)) {
        sdk_say_why(why, why_size, "cut short: the file ends %" PRId64 " bytes before its end",
                    missing);
        recording_close(r);
        return RECORDING_ERR_DAMAGED;
    }

    const AVDictionary* tags = r->format->metadata;
    long long v = 0;
    info->vid = tag_number(tags, tag_vid, 16, 0xffff, &v) ? static_cast<uint16_t>(v) : 0x0bda;
    info->pid = tag_number(tags, tag_pid, 16, 0xffff, &v) ? static_cast<uint16_t>(v) : 0x3901;
    info->width = RECORDING_WIDTH;
    info->height = RECORDING_HEIGHT;
    info->codec = r->codec;
    const AVStream* stream = r->format->streams[r->stream_index];
    const AVDictionaryEntry* mode = av_dict_get(tags, tag_mode, nullptr, 0);
    unsigned mw = 0;
    unsigned mh = 0;
    int mfps = 0;
    char tail = 0;
    if (mode != nullptr && std::sscanf(mode->value, "%ux%u@%d%c", &mw, &mh, &mfps, &tail) == 3 &&
        mfps > 0 && mfps <= 1000) {
        info->fps = mfps;
    } else if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) {
        info->fps = static_cast<int32_t>(av_q2d(stream->avg_frame_rate) + 0.5);
    }
    if (info->fps <= 0 || info->fps > 1000) {
        info->fps = 25;
    }
    const AVDictionaryEntry* modes = av_dict_get(tags, tag_modes, nullptr, 0);
    if (modes != nullptr && tag_number(tags, tag_mode_index, 10, 31, &v)) {
        std::snprintf(info->modes, sizeof info->modes, "%s", modes->value);
        info->mode_index = static_cast<int32_t>(v);
    }
    const AVDictionaryEntry* version = av_dict_get(tags, tag_version, nullptr, 0);
    if (version != nullptr) {
        std::snprintf(info->library_version, sizeof info->library_version, "%s", version->value);
    }
    const AVDictionaryEntry* measurement = av_dict_get(tags, tag_measurement, nullptr, 0);
    if (measurement != nullptr) {
        // A tag cut to fit would be other settings, or no JSON at all: a longer one is refused.
        const size_t length = std::strlen(measurement->value);
        if (length >= sizeof info->measurement) {
            sdk_say_why(why, why_size,
                        "its measurement settings (tag %s) are %llu bytes, more than %d",
                        tag_measurement, static_cast<unsigned long long>(length),
                        RECORDING_MEASUREMENT_SIZE - 1);
            recording_close(r);
            return RECORDING_ERR_FORMAT;
        }
        std::memcpy(info->measurement, measurement->value, length + 1);
    }

    // All of the file is checked now, so that a damaged or cut recording is refused before it
    // plays rather than part-way through.
    files_checked.fetch_add(1, std::memory_order_relaxed);
    int64_t frames = 0;
    int64_t last_pts = 0;
    r->collecting = true;
    rc = check_all_frames(r, &frames, &last_pts, why, why_size);
    r->collecting = false;
    while (!r->changes.empty() && r->changes.back().frame >= frames) {
        r->changes.pop_back(); // after the last frame: in force for none
    }
    info->settings_changes = static_cast<int32_t>(r->changes.size());
    if (rc < 0) {
        recording_close(r);
        return rc;
    }
    if (frames == 0) {
        sdk_say_why(why, why_size, "not a recording: it holds no frame");
        recording_close(r);
        return RECORDING_ERR_FORMAT;
    }
    info->frames = frames;
    r->key_frames_only = !r->non_key_seen;
    info->key_frames_only = r->key_frames_only ? 1 : 0;
    {
        const AVStream* video = r->format->streams[r->stream_index];
        const int64_t start = video->start_time != AV_NOPTS_VALUE ? video->start_time : 0;
        // A timestamp far from the start is taken as it is; only the difference must not wrap.
        const int64_t span = (start < 0 && last_pts > INT64_MAX + start)   ? INT64_MAX
                             : (start > 0 && last_pts < INT64_MIN + start) ? 0
                                                                           : last_pts - start;
        info->last_time_us = av_rescale_q(span, video->time_base, micro_time_base);
    }
    rc = recording_rewind(r, why, why_size);
    if (rc < 0) {
        recording_close(r);
        return rc;
    }
    *out = r;
    return 0;
}

int recording_read(recording_reader_t* r, uint16_t* frame, int64_t* time_us, char* why,
                   size_t why_size)
{
    if (r == nullptr || frame == nullptr || r->decoder == nullptr) {
        sdk_say_why(why, why_size, "no recording open");
        return RECORDING_ERR_PARAM;
    }
    int rc = next_frame(r, why, why_size);
    if (rc <= 0) {
        return rc;
    }
    const bool big_endian = codec_specs[r->codec].pix_fmt == AV_PIX_FMT_GRAY16BE;
    for (int y = 0; y < RECORDING_HEIGHT; y++) {
        read_row(frame + static_cast<size_t>(y) * RECORDING_WIDTH,
                 r->frame->data[0] + static_cast<ptrdiff_t>(y) * r->frame->linesize[0], big_endian);
    }
    if (time_us != nullptr) {
        int64_t pts = r->frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) {
            pts = r->frame->pts;
        }
        const AVStream* stream = r->format->streams[r->stream_index];
        const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        *time_us = pts == AV_NOPTS_VALUE
                       ? 0
                       : av_rescale_q(pts - start, stream->time_base, micro_time_base);
    }
    av_frame_unref(r->frame);
    return 1;
}

int recording_skip(recording_reader_t* r, char* why, size_t why_size)
{
    if (r == nullptr || r->format == nullptr) {
        sdk_say_why(why, why_size, "no recording open");
        return RECORDING_ERR_PARAM;
    }
    if (!r->key_frames_only) {
        // The decoder must see every frame that a later one is coded against.
        const int rc = next_frame(r, why, why_size);
        if (rc > 0) {
            av_frame_unref(r->frame);
        }
        return rc;
    }
    while (true) {
        const int rc = av_read_frame(r->format, r->packet);
        if (rc == AVERROR_EOF) {
            return 0;
        }
        if (rc < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE];
            sdk_say_why(why, why_size, "frame %" PRId64 " cannot be read: %s", r->frames_read + 1,
                        av_text(rc, text, sizeof text));
            return RECORDING_ERR_DAMAGED;
        }
        const bool ours = r->packet->stream_index == r->stream_index;
        av_packet_unref(r->packet);
        if (ours) {
            r->frames_read++;
            return 1;
        }
    }
}

int recording_rewind(recording_reader_t* r, char* why, size_t why_size)
{
    if (r == nullptr || r->path == nullptr) {
        sdk_say_why(why, why_size, "no recording open");
        return RECORDING_ERR_PARAM;
    }
    // Opening again is the one way back that every file FFmpeg can read takes the same way.
    free_reader_streams(r);
    return open_streams(r, why, why_size);
}

int recording_open_again(const recording_reader_t* reader, recording_reader_t** out, char* why,
                         size_t why_size)
{
    if (reader == nullptr || reader->path == nullptr || out == nullptr) {
        sdk_say_why(why, why_size, "no recording open");
        return RECORDING_ERR_PARAM;
    }
    *out = nullptr;
    recording_reader_t* r = new (std::nothrow) recording_reader_t;
    char* copy = static_cast<char*>(std::malloc(std::strlen(reader->path) + 1));
    if (r == nullptr || copy == nullptr) {
        delete r;
        std::free(copy);
        sdk_say_why(why, why_size, "out of memory");
        return RECORDING_ERR_RESOURCES;
    }
    std::strcpy(copy, reader->path);
    r->path = copy;
    r->key_frames_only = reader->key_frames_only;
    r->frame = av_frame_alloc();
    r->packet = av_packet_alloc();
    if (r->frame == nullptr || r->packet == nullptr) {
        recording_close(r);
        sdk_say_why(why, why_size, "out of memory");
        return RECORDING_ERR_RESOURCES;
    }
    const int rc = open_streams(r, why, why_size);
    if (rc < 0) {
        recording_close(r);
        return rc;
    }
    *out = r;
    return 0;
}

int64_t recording_files_checked(void)
{
    return files_checked.load(std::memory_order_relaxed);
}

void recording_close(recording_reader_t* r)
{
    if (r == nullptr) {
        return;
    }
    free_reader_streams(r);
    av_frame_free(&r->frame);
    av_packet_free(&r->packet);
    std::free(r->path);
    delete r;
}
