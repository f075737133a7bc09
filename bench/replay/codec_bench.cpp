// Lossless codecs for recordings: what each of libavcodec's codecs that keep 16-bit grey costs
// to encode one 256 x 384 camera frame (processor time), how many bytes it makes, what decoding
// a frame costs on one thread, and whether it keeps the guarantees of a recording: every sample
// back bit for bit (through Matroska, read back by libavformat and by the ffmpeg program), and a
// damaged frame found rather than shown. Two scenes: the simulated room, and 16-bit noise (every
// bit random, so a codec that keeps fewer than 16 bits cannot hide it).
//
// After the benchmarks a table gives every figure as a ratio to FFV1 as recordings have always
// been written (level 3, 4 slices, small contexts, range coder with a custom state table, slice
// CRCs), measured in the same run.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "sim_scene.h"

namespace {

const int width = 256;
const int height = 384;
const size_t frame_samples = static_cast<size_t>(width) * height;
const int scene_frames = 50;
const int damaged_frames = 20; // frames of each scene damaged, one byte each

// One codec with its settings. options are the encoder's own (key=value:key=value).
struct codec_case_t {
    const char* label;
    const char* encoder;
    AVPixelFormat pix_fmt; // the 16-bit grey layout the encoder takes
    const char* options;
    // The writer keeps a CRC-32 of each frame beside it (as recordings in FFVHUFF do): its cost
    // is in the encode time, and a reader checks it before decoding.
    bool frame_crc = false;
};

const codec_case_t codec_cases[] = {
    // FFV1's coder 1 is its range coder with a custom state table (as coder 2); -2 takes the
    // default table. Golomb-Rice (0) is the encoder's own choice only up to 8 bits.
    {"ffv1 L3 4sl ctx0 range-tab crc (now)", "ffv1", AV_PIX_FMT_GRAY16LE,
     "level=3:slices=4:context=0:coder=1:slicecrc=1"},
    {"ffv1 L3 4sl ctx0 range-def crc", "ffv1", AV_PIX_FMT_GRAY16LE,
     "level=3:slices=4:context=0:coder=-2:slicecrc=1"},
    {"ffv1 L3 4sl ctx0 golomb crc", "ffv1", AV_PIX_FMT_GRAY16LE,
     "level=3:slices=4:context=0:coder=0:slicecrc=1"},
    {"ffv1 L3 4sl ctx1 range-tab crc", "ffv1", AV_PIX_FMT_GRAY16LE,
     "level=3:slices=4:context=1:coder=1:slicecrc=1"},
    {"ffv1 L3 16sl ctx0 range-tab crc", "ffv1", AV_PIX_FMT_GRAY16LE,
     "level=3:slices=16:context=0:coder=1:slicecrc=1"},
    {"ffv1 L3 4sl ctx0 range-tab nocrc", "ffv1", AV_PIX_FMT_GRAY16LE,
     "level=3:slices=4:context=0:coder=1:slicecrc=0"},
    {"ffv1 L1 ctx0 range-tab", "ffv1", AV_PIX_FMT_GRAY16LE, "level=1:context=0:coder=1"},
    {"ffv1 L1 ctx0 range-def", "ffv1", AV_PIX_FMT_GRAY16LE, "level=1:context=0:coder=-2"},
    {"ffv1 L1 ctx0 golomb", "ffv1", AV_PIX_FMT_GRAY16LE, "level=1:context=0:coder=0"},
    {"ffvhuff left", "ffvhuff", AV_PIX_FMT_GRAY16LE, "pred=left"},
    {"ffvhuff left + frame CRC (record)", "ffvhuff", AV_PIX_FMT_GRAY16LE, "pred=left", true},
    {"ffvhuff median", "ffvhuff", AV_PIX_FMT_GRAY16LE, "pred=median"},
    {"ffvhuff median ctx", "ffvhuff", AV_PIX_FMT_GRAY16LE, "pred=median:context=1"},
    {"png none z0", "png", AV_PIX_FMT_GRAY16BE, "pred=none:compression_level=0"},
    {"png none z1", "png", AV_PIX_FMT_GRAY16BE, "pred=none:compression_level=1"},
    {"png up z1", "png", AV_PIX_FMT_GRAY16BE, "pred=up:compression_level=1"},
    {"png paeth z1", "png", AV_PIX_FMT_GRAY16BE, "pred=paeth:compression_level=1"},
    {"png paeth z6", "png", AV_PIX_FMT_GRAY16BE, "pred=paeth"},
    {"jpegls", "jpegls", AV_PIX_FMT_GRAY16LE, ""},
    {"jpeg2000 dwt53", "jpeg2000", AV_PIX_FMT_GRAY16LE, "pred=dwt53"},
    {"openjpeg lossless", "libopenjpeg", AV_PIX_FMT_GRAY16LE, ""},
    {"jpeg-xl d0 e1", "libjxl", AV_PIX_FMT_GRAY16LE, "distance=0:effort=1"},
    {"tiff deflate", "tiff", AV_PIX_FMT_GRAY16LE, "compression_algo=deflate"},
    {"tiff lzw", "tiff", AV_PIX_FMT_GRAY16LE, "compression_algo=lzw"},
    {"sgi rle", "sgi", AV_PIX_FMT_GRAY16BE, "rle=1"},
    {"raw (no compression)", "rawvideo", AV_PIX_FMT_GRAY16LE, ""},
};
const int case_count = static_cast<int>(sizeof codec_cases / sizeof codec_cases[0]);

const char* const scene_names[] = {"room", "noise"};

typedef std::vector<uint16_t> frame_t;
typedef std::vector<uint8_t> packet_t;

// What one codec does with one scene, found before the timings.
struct case_result_t {
    bool opens = false;            // the encoder takes the settings
    std::string why;               // when it does not, or what went wrong later
    std::string note;              // a setting the encoder changed
    std::vector<packet_t> packets; // one a frame, as the encoder made them
    bool in_matroska = false;      // the Matroska writer takes the stream
    bool libav_exact = false;      // decoded back from the file, every sample equal
    bool ffmpeg_exact = false;     // the ffmpeg program's gray16le output, every sample equal
    int detected = 0;              // damaged frames refused (decoder error or a checksum)
    int wrong_silently = 0;        // damaged frames decoded into other samples without a word
};

std::vector<frame_t> scene_frames_of(int scene)
{
    std::vector<frame_t> frames(scene_frames, frame_t(frame_samples));
    if (scene == 0) {
        sim_scene_t room{};
        sim_scene_prepare(&room, SIM_SCENE_ROOM, width, height);
        for (int i = 0; i < scene_frames; i++) {
            sim_scene_render(&room, static_cast<uint64_t>(i), frames[i].data());
        }
        sim_scene_free(&room);
    } else {
        uint64_t x = 0x9e3779b97f4a7c15u;
        for (auto& f : frames) {
            for (auto& s : f) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                s = static_cast<uint16_t>(x >> 24);
            }
        }
    }
    return frames;
}

const std::vector<frame_t>& scene(int s)
{
    static std::vector<frame_t> scenes[2] = {scene_frames_of(0), scene_frames_of(1)};
    return scenes[s];
}

// An encoder for the case, or null with the reason.
AVCodecContext* open_encoder(const codec_case_t& c, bool global_header, std::string* why)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(c.encoder);
    if (codec == nullptr) {
        *why = "no encoder";
        return nullptr;
    }
    AVCodecContext* e = avcodec_alloc_context3(codec);
    e->width = width;
    e->height = height;
    e->pix_fmt = c.pix_fmt;
    e->time_base = AVRational{1, 1000};
    e->framerate = AVRational{25, 1};
    e->gop_size = 1;
    e->thread_count = 1;
    if (global_header) {
        e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    AVDictionary* options = nullptr;
    av_dict_parse_string(&options, c.options, "=", ":", 0);
    const int rc = avcodec_open2(e, codec, &options);
    const AVDictionaryEntry* left = av_dict_get(options, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (rc < 0 || left != nullptr) {
        char text[AV_ERROR_MAX_STRING_SIZE] = "";
        av_strerror(rc, text, sizeof text);
        *why = left != nullptr ? std::string("no option ") + left->key : std::string(text);
        av_dict_free(&options);
        avcodec_free_context(&e);
        return nullptr;
    }
    av_dict_free(&options);
    return e;
}

AVCodecContext* open_decoder(AVCodecID id, AVPixelFormat pix_fmt, const uint8_t* extradata,
                             int extradata_size, bool strict = false)
{
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr) {
        return nullptr;
    }
    AVCodecContext* d = avcodec_alloc_context3(codec);
    d->width = width;
    d->height = height;
    d->pix_fmt = pix_fmt; // only raw video needs it
    d->thread_count = 1;
    // strict: every check the decoder has, and an error for what it finds (some decoders then
    // refuse what they merely warn about otherwise, as TIFF's tags it does not know).
    d->err_recognition = AV_EF_CRCCHECK;
    if (strict) {
        d->err_recognition |= AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    }
    if (extradata_size > 0) {
        d->extradata =
            static_cast<uint8_t*>(av_mallocz(extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(d->extradata, extradata, extradata_size);
        d->extradata_size = extradata_size;
    }
    if (avcodec_open2(d, codec, nullptr) < 0) {
        avcodec_free_context(&d);
    }
    return d;
}

// The source frame in the encoder's layout.
void fill_frame(AVFrame* f, const frame_t& src, AVPixelFormat fmt)
{
    for (int y = 0; y < height; y++) {
        uint16_t* row =
            reinterpret_cast<uint16_t*>(f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0]);
        const uint16_t* in = src.data() + static_cast<size_t>(y) * width;
        if (fmt == AV_PIX_FMT_GRAY16BE) {
            for (int x = 0; x < width; x++) {
                AV_WB16(row + x, in[x]);
            }
        } else {
            std::memcpy(row, in, width * sizeof(uint16_t));
        }
    }
}

// A decoded frame's samples; false when it is not 16-bit grey of the frame's size.
bool frame_samples_of(const AVFrame* f, frame_t* out)
{
    if (f->width != width || f->height != height ||
        (f->format != AV_PIX_FMT_GRAY16LE && f->format != AV_PIX_FMT_GRAY16BE)) {
        return false;
    }
    out->resize(frame_samples);
    for (int y = 0; y < height; y++) {
        const uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
        for (int x = 0; x < width; x++) {
            (*out)[static_cast<size_t>(y) * width + x] = static_cast<uint16_t>(
                f->format == AV_PIX_FMT_GRAY16BE ? AV_RB16(row + 2 * x) : AV_RL16(row + 2 * x));
        }
    }
    return true;
}

// Sends a packet (null: the end) and takes every frame given back.
int decode_packet(AVCodecContext* d, AVPacket* p, AVFrame* f, std::vector<frame_t>* out,
                  bool* flagged)
{
    int rc = avcodec_send_packet(d, p);
    if (rc < 0 && rc != AVERROR_EOF) {
        return rc;
    }
    while ((rc = avcodec_receive_frame(d, f)) >= 0) {
        frame_t samples;
        if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            *flagged = true;
        }
        if (!frame_samples_of(f, &samples)) {
            *flagged = true;
        }
        out->push_back(samples);
        av_frame_unref(f);
    }
    return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF ? 0 : rc;
}

// The standard CRC-32 of a frame's bytes.
uint32_t frame_crc(const uint8_t* data, size_t size)
{
    return av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), UINT32_MAX, data, size) ^ UINT32_MAX;
}

// FFV1 version 3's slice footers (size, error status, CRC parity), walked back from the end of
// the frame: what the recording reader checks, since the decoder hides a bad slice.
bool ffv1_slices_intact(const packet_t& p)
{
    const uint8_t* start = p.data();
    const uint8_t* at = p.data() + p.size();
    const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE);
    while (at > start) {
        if (at - start < 8) {
            return false;
        }
        const int64_t size = static_cast<int64_t>(AV_RB24(at - 8)) + 8;
        if (size > at - start) {
            return false;
        }
        at -= size;
        if (av_crc(table, 0, at, static_cast<size_t>(size)) != 0) {
            return false;
        }
    }
    return !p.empty();
}

std::string temp_path(const char* what)
{
    const char* base = std::getenv("TMPDIR");
    char name[128];
    std::snprintf(name, sizeof name, "/quillet-codec-bench-%d-%s.mkv", static_cast<int>(getpid()),
                  what);
    return std::string(base != nullptr ? base : "/tmp") + name;
}

// Writes the packets as a Matroska video; false when the writer refuses the stream.
bool write_matroska(const std::string& path, const AVCodecContext* e,
                    const std::vector<packet_t>& packets)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, "matroska", path.c_str()) < 0) {
        return false;
    }
    AVStream* st = avformat_new_stream(fmt, nullptr);
    avcodec_parameters_from_context(st->codecpar, e);
    st->time_base = AVRational{1, 1000};
    bool ok = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
              avformat_write_header(fmt, nullptr) >= 0;
    AVPacket* p = av_packet_alloc();
    for (size_t i = 0; ok && i < packets.size(); i++) {
        av_new_packet(p, static_cast<int>(packets[i].size()));
        std::memcpy(p->data, packets[i].data(), packets[i].size());
        p->pts = p->dts = static_cast<int64_t>(i) * 40;
        p->flags |= AV_PKT_FLAG_KEY;
        p->stream_index = 0;
        ok = av_write_frame(fmt, p) >= 0;
        av_packet_unref(p);
    }
    if (ok) {
        ok = av_write_trailer(fmt) >= 0;
    }
    av_packet_free(&p);
    if (fmt->pb != nullptr) {
        avio_closep(&fmt->pb);
    }
    avformat_free_context(fmt);
    return ok;
}

// Reads the file back through libavformat and the codec's decoder.
bool matroska_exact(const std::string& path, const std::vector<frame_t>& frames)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    bool ok = avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams == 1;
    AVCodecContext* d = nullptr;
    if (ok) {
        const AVCodecParameters* par = fmt->streams[0]->codecpar;
        d = open_decoder(par->codec_id, static_cast<AVPixelFormat>(par->format), par->extradata,
                         par->extradata_size);
        ok = d != nullptr;
    }
    std::vector<frame_t> out;
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    bool flagged = false;
    while (ok && av_read_frame(fmt, p) >= 0) {
        ok = decode_packet(d, p, f, &out, &flagged) >= 0;
        av_packet_unref(p);
    }
    if (ok) {
        ok = decode_packet(d, nullptr, f, &out, &flagged) >= 0;
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&d);
    avformat_close_input(&fmt);
    return ok && !flagged && out == frames;
}

// The ffmpeg program's reading of the file, as 16-bit little-endian grey.
bool ffmpeg_exact(const std::string& path, const std::vector<frame_t>& frames)
{
    const std::string command = "/usr/bin/ffmpeg -nostdin -v quiet -i '" + path +
                                "' -f rawvideo -pix_fmt gray16le - 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    bool ok = true;
    frame_t got(frame_samples);
    for (const auto& want : frames) {
        if (std::fread(got.data(), sizeof(uint16_t), frame_samples, pipe) != frame_samples) {
            ok = false;
            break;
        }
        for (size_t i = 0; i < frame_samples; i++) {
            got[i] = static_cast<uint16_t>(AV_RL16(&got[i]));
        }
        ok = ok && got == want;
    }
    char extra = 0;
    ok = ok && std::fread(&extra, 1, 1, pipe) == 0;
    return pclose(pipe) == 0 && ok;
}

// Decodes one packet with a decoder of its own: 1 when it gives one whole frame without a
// complaint (into *out), 0 when the decoder refuses or flags it, -1 with no decoder.
int decode_alone(const AVCodecContext* e, const packet_t& data, bool strict, frame_t* out)
{
    AVCodecContext* d =
        open_decoder(e->codec_id, e->pix_fmt, e->extradata, e->extradata_size, strict);
    if (d == nullptr) {
        return -1;
    }
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    av_new_packet(p, static_cast<int>(data.size()));
    std::memcpy(p->data, data.data(), data.size());
    p->flags |= AV_PKT_FLAG_KEY;
    std::vector<frame_t> frames;
    bool flagged = false;
    int rc = decode_packet(d, p, f, &frames, &flagged);
    if (rc >= 0) {
        rc = decode_packet(d, nullptr, f, &frames, &flagged);
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&d);
    if (rc < 0 || flagged || frames.size() != 1) {
        return 0;
    }
    *out = frames[0];
    return 1;
}

// Damages one byte of each of the first frames (at a place that moves through the frame) and
// decodes it alone: refused by the decoder or by a checksum, or decoded wrong without a word.
// With the decoder's strict checks where the undamaged frame passes them, else its usual ones;
// detected is -1 when the undamaged frame does not decode alone.
void check_damage(const codec_case_t& c, const AVCodecContext* e,
                  const std::vector<frame_t>& frames, case_result_t* r)
{
    frame_t clean;
    bool strict = true;
    if (decode_alone(e, r->packets[0], strict, &clean) != 1 || clean != frames[0]) {
        strict = false;
        if (decode_alone(e, r->packets[0], strict, &clean) != 1 || clean != frames[0]) {
            r->detected = -1;
            return;
        }
    }
    const bool ffv1_crc = std::strcmp(c.encoder, "ffv1") == 0 &&
                          std::strstr(c.options, "level=3") != nullptr &&
                          std::strstr(c.options, "slicecrc=1") != nullptr;
    for (int i = 0; i < damaged_frames && i < static_cast<int>(r->packets.size()); i++) {
        packet_t bad = r->packets[i];
        const size_t at = bad.size() * static_cast<size_t>(i + 1) / (damaged_frames + 1);
        bad[at] ^= static_cast<uint8_t>(1u << (i % 8));
        frame_t out;
        const bool crc_differs =
            c.frame_crc && frame_crc(bad.data(), bad.size()) !=
                               frame_crc(r->packets[i].data(), r->packets[i].size());
        if (crc_differs || (ffv1_crc && !ffv1_slices_intact(bad)) ||
            decode_alone(e, bad, strict, &out) != 1) {
            r->detected++;
        } else if (out != frames[i]) {
            r->wrong_silently++;
        }
    }
}

// Encodes a scene once with the case and checks what a recording needs of it.
case_result_t examine(const codec_case_t& c, int s)
{
    case_result_t r;
    AVCodecContext* e = open_encoder(c, true, &r.why);
    if (e == nullptr) {
        return r;
    }
    r.opens = true;
    // The coder FFV1 takes in the end: above 8 bits it turns Golomb-Rice into its range coder.
    int64_t coder = 0;
    if (std::strcmp(c.encoder, "ffv1") == 0 &&
        av_opt_get_int(e->priv_data, "coder", 0, &coder) >= 0) {
        r.note = coder == 0   ? "coder: golomb"
                 : coder == 1 ? "coder: range-def"
                              : "coder: range-tab";
    }
    const auto& frames = scene(s);
    AVFrame* f = av_frame_alloc();
    f->width = width;
    f->height = height;
    f->format = c.pix_fmt;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    for (size_t i = 0; i <= frames.size(); i++) {
        if (i < frames.size()) {
            av_frame_make_writable(f);
            fill_frame(f, frames[i], c.pix_fmt);
            f->pts = static_cast<int64_t>(i) * 40;
        }
        if (avcodec_send_frame(e, i < frames.size() ? f : nullptr) < 0) {
            r.why = "the encoder refused a frame";
            break;
        }
        while (avcodec_receive_packet(e, p) >= 0) {
            r.packets.emplace_back(p->data, p->data + p->size);
            av_packet_unref(p);
        }
    }
    av_packet_free(&p);
    av_frame_free(&f);
    if (r.packets.size() == frames.size()) {
        const std::string path = temp_path(scene_names[s]);
        r.in_matroska = write_matroska(path, e, r.packets);
        if (r.in_matroska) {
            r.libav_exact = matroska_exact(path, frames);
            r.ffmpeg_exact = ffmpeg_exact(path, frames);
        }
        std::remove(path.c_str());
        check_damage(c, e, frames, &r);
    } else if (r.why.empty()) {
        r.why = "not one packet a frame";
    }
    avcodec_free_context(&e);
    return r;
}

case_result_t results[sizeof codec_cases / sizeof codec_cases[0]][2];

// One frame encoded, processor time (the codecs run on one thread).
void BM_encode(benchmark::State& state, int c, int s)
{
    const codec_case_t& cc = codec_cases[c];
    std::string why;
    AVCodecContext* e = open_encoder(cc, true, &why);
    if (e == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    const auto& frames = scene(s);
    AVFrame* f = av_frame_alloc();
    f->width = width;
    f->height = height;
    f->format = cc.pix_fmt;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    int64_t bytes = 0;
    int64_t i = 0;
    for (auto _ : state) {
        av_frame_make_writable(f);
        fill_frame(f, frames[static_cast<size_t>(i) % frames.size()], cc.pix_fmt);
        f->pts = i++ * 40;
        if (avcodec_send_frame(e, f) < 0) {
            state.SkipWithError("the encoder refused a frame");
            break;
        }
        while (avcodec_receive_packet(e, p) >= 0) {
            bytes += p->size;
            if (cc.frame_crc) {
                benchmark::DoNotOptimize(frame_crc(p->data, static_cast<size_t>(p->size)));
                bytes += 12; // its block addition
            }
            av_packet_unref(p);
        }
    }
    state.counters["bytes_per_frame"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&e);
}

// One frame decoded on one thread, from the packets the encoder made.
void BM_decode(benchmark::State& state, int c, int s)
{
    const case_result_t& r = results[c][s];
    if (r.packets.empty()) {
        state.SkipWithError("nothing encoded");
        return;
    }
    std::string why;
    AVCodecContext* e = open_encoder(codec_cases[c], true, &why);
    AVCodecContext* d = e != nullptr
                            ? open_decoder(e->codec_id, e->pix_fmt, e->extradata, e->extradata_size)
                            : nullptr;
    avcodec_free_context(&e);
    if (d == nullptr) {
        state.SkipWithError("no decoder");
        return;
    }
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    size_t i = 0;
    for (auto _ : state) {
        const packet_t& data = r.packets[i++ % r.packets.size()];
        av_new_packet(p, static_cast<int>(data.size()));
        std::memcpy(p->data, data.data(), data.size());
        p->flags |= AV_PKT_FLAG_KEY;
        if (avcodec_send_packet(d, p) < 0 || avcodec_receive_frame(d, f) < 0) {
            state.SkipWithError("a frame did not decode");
            break;
        }
        benchmark::DoNotOptimize(f->data[0]);
        av_frame_unref(f);
        av_packet_unref(p);
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&d);
}

// Keeps each run's processor time and bytes for the table.
struct timing_t {
    double encode_us = -1;
    double decode_us = -1;
    double bytes = -1;
};
std::map<std::string, timing_t> timings;

class table_reporter_t : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            const std::string name = run.benchmark_name();
            // A time in a unit is seconds times the unit's multiplier.
            const double us = run.GetAdjustedCPUTime() *
                              benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                              benchmark::GetTimeUnitMultiplier(run.time_unit);
            // "encode/<codec>/<scene>/process_time"
            const size_t slash = name.find('/');
            const size_t tail = name.rfind("/process_time");
            const std::string key = name.substr(slash + 1, tail - slash - 1);
            if (name.rfind("encode", 0) == 0) {
                timings[key].encode_us = us;
                auto it = run.counters.find("bytes_per_frame");
                if (it != run.counters.end()) {
                    timings[key].bytes = it->second.value;
                }
            } else {
                timings[key].decode_us = us;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

std::string key_of(int c, int s)
{
    return std::string(codec_cases[c].label) + "/" + scene_names[s];
}

// "ratio (value unit)", or "-" where a run was left out or failed.
void ratio_text(char* out, size_t size, double value, double reference, const char* unit)
{
    if (value < 0 || reference <= 0) {
        std::snprintf(out, size, "-");
        return;
    }
    std::snprintf(out, size, "%.2f (%.0f%s)", value / reference, value, unit);
}

void print_table()
{
    std::printf("\nEvery figure as a ratio to %s on the same scene, same run (absolute in ()).\n"
                "encode and decode: processor time a frame, one thread; round trip: Matroska "
                "read back by libavformat / by the ffmpeg program, bit for bit; damage: of %d "
                "frames with one byte changed, how many were refused / decoded wrong silently.\n\n",
                codec_cases[0].label, damaged_frames);
    std::printf("%-36s %-5s %-16s %-17s %-16s %-10s %-9s %s\n", "codec", "scene", "encode", "bytes",
                "decode", "round trip", "damage", "note");
    for (int s = 0; s < 2; s++) {
        const timing_t ref = timings[key_of(0, s)];
        for (int c = 0; c < case_count; c++) {
            const case_result_t& r = results[c][s];
            if (!r.opens) {
                std::printf("%-36s %-5s refused: %s\n", codec_cases[c].label, scene_names[s],
                            r.why.c_str());
                continue;
            }
            const timing_t t = timings[key_of(c, s)];
            char enc[40];
            char bytes[40];
            char dec[40];
            ratio_text(enc, sizeof enc, t.encode_us, ref.encode_us, "us");
            ratio_text(bytes, sizeof bytes, t.bytes, ref.bytes, "B");
            ratio_text(dec, sizeof dec, t.decode_us, ref.decode_us, "us");
            char trip[24];
            std::snprintf(trip, sizeof trip, "%s", !r.in_matroska ? "no mkv" : "");
            if (r.in_matroska) {
                std::snprintf(trip, sizeof trip, "%s/%s", r.libav_exact ? "yes" : "NO",
                              r.ffmpeg_exact ? "yes" : "NO");
            }
            char damage[24] = "undecodable alone";
            if (r.detected >= 0) {
                std::snprintf(damage, sizeof damage, "%d/%d", r.detected, r.wrong_silently);
            }
            std::printf("%-36s %-5s %-16s %-17s %-16s %-10s %-9s %s\n", codec_cases[c].label,
                        scene_names[s], enc, bytes, dec, trip, damage, r.note.c_str());
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    av_log_set_level(AV_LOG_QUIET);
    // A codec library of its own (JPEG XL's) reports every damaged frame on standard error.
    std::fflush(stderr);
    const int saved_stderr = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    for (int c = 0; c < case_count; c++) {
        for (int s = 0; s < 2; s++) {
            results[c][s] = examine(codec_cases[c], s);
            if (!results[c][s].opens) {
                continue;
            }
            const std::string key = key_of(c, s);
            benchmark::RegisterBenchmark(("encode/" + key).c_str(), BM_encode, c, s)
                ->Unit(benchmark::kMicrosecond)
                ->MeasureProcessCPUTime();
            benchmark::RegisterBenchmark(("decode/" + key).c_str(), BM_decode, c, s)
                ->Unit(benchmark::kMicrosecond)
                ->MeasureProcessCPUTime();
        }
    }
    dup2(saved_stderr, 2);
    close(saved_stderr);
    close(null_fd);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    table_reporter_t reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_table();
    return 0;
}
