// The replay camera (replay_backend in backend.h): a recording made by `quillet record`, or any
// FFV1 gray16le 256 x 384 video, played as a device. It lists one device, the recorded camera's
// ids, with the recorded camera's stream modes; a file that does not name them gets the thermal
// camera's usual four with the recorded mode third, where capture looks for it. Only the
// recorded mode streams. Each stream plays the recording from its first frame: paced, a frame
// is handed out no earlier than the recorded gap after the one before (a late fetch gets the
// next frame at once, so no frame is skipped; a recorded pause is waited out within the fetch,
// so it is never a failure, and one of more than max_gap_us is shortened to that, with a line;
// the capture's cancel function cuts the wait short for a stop); unpaced, at once. At the end
// every fetch answers IRUVC_ERR_ENDED, unless QUILLET_REPLAY_LOOP=1 starts the recording again.
//
// The whole file is checked once, when the camera library starts (recording_open), so a
// damaged or cut recording is refused before capture starts.
//
// A recording's measurement settings go with its frames: the capture asks, after each fetch,
// whether the settings changed at the frame just handed out (replay_frame_settings), and gets
// the recording's settings in force before and from that frame: its tag at the stream's first
// frame, a change of its settings track where one holds, the tag again when a loop starts over.
//
// Unpaced, a short recording (at most replay_keep_frames frames) is kept decoded in memory as
// its first pass plays, so that a loop or a restarted stream hands out copies.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "iruvc_log.h"
#include "recording.h"
#include "sdk_env.h"
#include "settings.h"

namespace {

using replay_clock = std::chrono::steady_clock;

// Unpaced, frames are decoded ahead by a few workers, each with a reader of its own: worker w of
// n decodes the stream's frames w, w + n, w + 2n, ..., so that n frames are decoded at once (an
// FFV1 frame of 16-bit samples takes milliseconds), and a fetch takes the next frame from its
// worker's slots. A file whose frames do not all stand alone (coded against the one before)
// has one worker, which decodes every frame in order.
//
// DESIGN. AHEAD_SLOTS slots a worker, guarded by the ahead's mutex; changed wakes both sides.
// Stream frame g belongs to worker g % n, slot (g / n) % AHEAD_SLOTS: a worker makes its frames
// in order and fills a slot only while it is EMPTY, so a slot holds the oldest frame not yet
// taken that maps to it. The worker decodes outside the lock (it alone touches its reader) and
// marks the slot READY, END or FAILED. The fetching thread waits on the slot of the frame it
// wants, takes the frame by swapping buffers, and marks the slot EMPTY. Two slots let a worker
// decode its next frame while the last one waits to be taken, so none of them idles. Stopping
// sets stop under the lock and joins every worker; a worker checks stop before each frame, so a
// join waits at most one frame's decoding.
enum { AHEAD_MAX_WORKERS = 4, AHEAD_SLOTS = 2 };

// Recordings of at most this many frames (50 MB decoded, 10 s at 25 frames a second) are kept
// decoded once played.
const uint64_t replay_keep_frames = 256;

enum ahead_state_t { AHEAD_EMPTY, AHEAD_READY, AHEAD_END, AHEAD_FAILED };

struct ahead_slot_t {
    ahead_state_t state = AHEAD_EMPTY; // under lock
    std::vector<uint16_t> frame;       // under lock
    int64_t time_us = 0;               // its time from the stream's start; under lock
};

struct ahead_worker_t {
    recording_reader_t* reader = nullptr; // the worker's alone, once it runs
    uint64_t position = 0;                // frames of the file the reader has passed
    uint64_t next = 0;                    // the stream index it makes next; under lock
    ahead_slot_t slots[AHEAD_SLOTS];
    std::thread thread;
};

struct replay_ahead_t {
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false; // under lock
    int count = 0;
    // Set before the workers start, then only read.
    uint64_t frames = 0;
    int loop = 0;
    int64_t cycle_us = 0; // one pass of the recording, the next pass starting after it
    ahead_worker_t workers[AHEAD_MAX_WORKERS];
};

struct replay_camera_t {
    std::string file; // the recording, as the camera name gives it
    bool paced = false;
    int loop = 0;
    recording_reader_t* reader = nullptr;
    recording_info_t info{};
    char name[64] = "";
    sim_mode_list_t modes{}; // what info_get reports
    int streamed_mode = 0;   // the recorded one among them

    bool open = false;
    bool streaming = false;
    bool ended = false;                  // the recording is used up (and does not loop)
    bool failed = false;                 // a frame could not be read: every fetch fails
    replay_clock::time_point last_due{}; // when the frame handed out last was due
    int64_t loop_offset_us = 0;          // added to the file's times after each loop
    int64_t last_time_us = 0;            // the time of the frame handed out last
    std::vector<uint16_t> pending;       // a frame read but not yet due (paced)
    replay_ahead_t* ahead = nullptr;     // unpaced streams, while they stream
    bool have_pending = false;
    int64_t pending_time_us = 0;
    uint64_t delivered = 0;
    // A short recording decoded, frame by frame as the first unpaced pass hands it out, with
    // each frame's time in the file; whole once every frame is in. Only the fetching thread.
    std::vector<std::vector<uint16_t>> kept;
    std::vector<int64_t> kept_time_us;
    uint64_t kept_count = 0; // frames 0 .. kept_count - 1 are in
    bool keep = false;       // the recording is short enough, and memory was there
    // The settings track (recording_settings_change), texts valid while reader is open, and the
    // number of frames delivered when the capture last asked about settings.
    std::vector<int64_t> change_frames;
    std::vector<const char*> change_texts;
    uint64_t settings_asked = 0;
    // Asked during a paced wait whether to give up (uvc_set_wait_cancel); the frame a long
    // pause was announced for, so that a wait cut short and taken up again says it once.
    uvc_wait_cancel_t cancel = nullptr;
    void* cancel_arg = nullptr;
    uint64_t pause_said = UINT64_MAX;
};

// A paced wait asks its cancel function this often.
const std::chrono::milliseconds cancel_poll(50);

// A replay camera: one instance per handle, made by init and freed by release. Written and
// read only inside the backend's functions, which the front calls one at a time under the
// handle's mutex.
replay_camera_t& replay(void* self)
{
    return *static_cast<replay_camera_t*>(self);
}

int64_t period_us(const replay_camera_t& c)
{
    return 1000000 / (c.info.fps > 0 ? c.info.fps : 25);
}

// a + b, held at the ends of int64_t: a file's timestamps are whatever its writer put there.
int64_t add_held(int64_t a, int64_t b)
{
    if (b > 0 && a > INT64_MAX - b) {
        return INT64_MAX;
    }
    if (b < 0 && a < INT64_MIN - b) {
        return INT64_MIN;
    }
    return a + b;
}

// a x b for a >= 0, b >= 0, held at INT64_MAX.
int64_t multiply_held(int64_t a, int64_t b)
{
    return (a != 0 && b > INT64_MAX / a) ? INT64_MAX : a * b;
}

// One pass of the recording: the next pass starts one frame interval after its last frame.
int64_t cycle_us(const replay_camera_t& c)
{
    return add_held(std::max<int64_t>(c.info.last_time_us, 0), period_us(c));
}

// The modes of the thermal camera, the third of them the one capture streams: what a recording
// that names no modes reports, with its own rate in the third.
const char* const usual_modes = "256x192@25,256x192@50,256x384@25,256x384@50";
const int usual_streamed = 2;

// The longest recorded gap a paced stream keeps (a longer one is shortened to this, with a line):
// a pause of seconds plays as recorded, a timestamp far off does not stall the stream.
const int64_t max_gap_us = 10000000;

// The modes to report: the recorded camera's list when the file names it and its entry at the
// recorded index is the recorded mode; otherwise that mode alone.
void choose_modes(replay_camera_t& c)
{
    char why[SIM_SETTING_WHY_SIZE];
    sim_mode_list_t named{};
    if (c.info.modes[0] != '\0' && parse_sim_modes(c.info.modes, &named, why, sizeof why) == 0 &&
        c.info.mode_index >= 0 && c.info.mode_index < named.count) {
        const sim_mode_t m = named.modes[c.info.mode_index];
        if (m.width == RECORDING_WIDTH && m.height == RECORDING_HEIGHT) {
            c.modes = named;
            c.streamed_mode = c.info.mode_index;
            c.info.fps = m.fps;
            return;
        }
    }
    parse_sim_modes(usual_modes, &c.modes, why, sizeof why);
    c.modes.modes[usual_streamed] = sim_mode_t{RECORDING_WIDTH, RECORDING_HEIGHT, c.info.fps};
    c.streamed_mode = usual_streamed;
}

void close_reader(replay_camera_t& c)
{
    recording_close(c.reader);
    c.reader = nullptr;
}

// Makes the frame of stream index g in the worker's own buffer: END past the end of a
// recording that does not loop.
ahead_state_t ahead_make(const replay_ahead_t* a, ahead_worker_t* w, uint64_t g,
                         std::vector<uint16_t>* buf, int64_t* time_us)
{
    if (!a->loop && g >= a->frames) {
        return AHEAD_END;
    }
    char why[RECORDING_WHY_SIZE] = "";
    const uint64_t p = g % a->frames;
    if (p < w->position) {
        if (recording_rewind(w->reader, why, sizeof why) < 0) {
            IRUVC_LOG(SDK_LOG_ERROR, "recording: %s", why);
            return AHEAD_FAILED;
        }
        w->position = 0;
    }
    while (w->position < p) {
        if (recording_skip(w->reader, why, sizeof why) <= 0) {
            IRUVC_LOG(SDK_LOG_ERROR, "recording: frame %llu is gone (%s)",
                      static_cast<unsigned long long>(w->position + 1), why);
            return AHEAD_FAILED;
        }
        w->position++;
    }
    int64_t t = 0;
    if (recording_read(w->reader, buf->data(), &t, why, sizeof why) <= 0) {
        IRUVC_LOG(SDK_LOG_ERROR, "recording: %s", why[0] != '\0' ? why : "it ended early");
        return AHEAD_FAILED;
    }
    w->position++;
    *time_us = add_held(multiply_held(static_cast<int64_t>(g / a->frames), a->cycle_us), t);
    return AHEAD_READY;
}

// The slot of stream frame g in its worker.
ahead_slot_t& ahead_slot(replay_ahead_t* a, uint64_t g)
{
    const uint64_t n = static_cast<uint64_t>(a->count);
    return a->workers[g % n].slots[(g / n) % AHEAD_SLOTS];
}

void ahead_loop(replay_ahead_t* a, ahead_worker_t* w)
{
    std::vector<uint16_t> buf(static_cast<size_t>(RECORDING_WIDTH) * RECORDING_HEIGHT);
    std::unique_lock<std::mutex> hold(a->lock);
    while (true) {
        a->changed.wait(hold,
                        [a, w] { return a->stop || ahead_slot(a, w->next).state == AHEAD_EMPTY; });
        if (a->stop) {
            return;
        }
        const uint64_t g = w->next;
        hold.unlock();
        int64_t time_us = 0;
        const ahead_state_t state = ahead_make(a, w, g, &buf, &time_us);
        hold.lock();
        ahead_slot_t& slot = ahead_slot(a, g);
        slot.frame.swap(buf);
        slot.time_us = time_us;
        slot.state = state;
        w->next = g + static_cast<uint64_t>(a->count);
        a->changed.notify_all();
        if (state != AHEAD_READY) {
            return; // the end or a failure: every later frame of this worker would be the same
        }
    }
}

void stop_ahead(replay_camera_t& c)
{
    replay_ahead_t* a = c.ahead;
    if (a == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(a->lock);
        a->stop = true;
    }
    a->changed.notify_all();
    for (int i = 0; i < a->count; i++) {
        if (a->workers[i].thread.joinable()) {
            a->workers[i].thread.join();
        }
        recording_close(a->workers[i].reader);
    }
    delete a;
    c.ahead = nullptr;
}

// Starts the workers of an unpaced stream; without them (no memory, no thread), fetches decode
// on their own thread.
void start_ahead(replay_camera_t& c)
{
    replay_ahead_t* a = new (std::nothrow) replay_ahead_t;
    if (a == nullptr) {
        return;
    }
    a->frames = static_cast<uint64_t>(c.info.frames);
    a->loop = c.loop;
    a->cycle_us = cycle_us(c);
    const unsigned cores = std::thread::hardware_concurrency();
    const int wanted = c.info.key_frames_only ? std::clamp(static_cast<int>(cores / 2), 1,
                                                           static_cast<int>(AHEAD_MAX_WORKERS))
                                              : 1;
    char why[RECORDING_WHY_SIZE] = "";
    for (int i = 0; i < wanted; i++) {
        ahead_worker_t& w = a->workers[i];
        // The file was checked whole when the camera started: a worker only reads it.
        if (recording_open_again(c.reader, &w.reader, why, sizeof why) < 0) {
            break;
        }
        w.next = static_cast<uint64_t>(i);
        a->count = i + 1;
    }
    if (a->count == 0) {
        delete a;
        return;
    }
    c.ahead = a;
    try {
        for (int i = 0; i < a->count; i++) {
            for (ahead_slot_t& slot : a->workers[i].slots) {
                slot.frame.resize(static_cast<size_t>(RECORDING_WIDTH) * RECORDING_HEIGHT);
            }
        }
        for (int i = 0; i < a->count; i++) {
            a->workers[i].thread = std::thread(ahead_loop, a, &a->workers[i]);
        }
    } catch (...) {
        stop_ahead(c);
    }
}

// Starts keeping a short recording as the first pass of an unpaced stream plays it.
void start_keeping(replay_camera_t& c)
{
    const uint64_t frames = static_cast<uint64_t>(c.info.frames);
    if (c.paced || c.keep || frames > replay_keep_frames) {
        return;
    }
    try {
        c.kept.assign(frames, std::vector<uint16_t>());
        c.kept_time_us.assign(frames, 0);
        c.kept_count = 0;
        c.keep = true;
    } catch (const std::bad_alloc&) {
        c.kept.clear();
    }
}

// Keeps frame g of the first pass, just taken into c.pending; frames must come in order.
void keep_frame(replay_camera_t& c, uint64_t g, int64_t time_us)
{
    if (!c.keep || g != c.kept_count || g >= c.kept.size()) {
        return;
    }
    try {
        c.kept[g] = c.pending;
        c.kept_time_us[g] = time_us;
        c.kept_count++;
    } catch (const std::bad_alloc&) {
        c.keep = false; // it plays on from the file, as a long recording does
        c.kept.clear();
        c.kept_time_us.clear();
        c.kept_count = 0;
    }
}

bool kept_whole(const replay_camera_t& c)
{
    return c.keep && c.kept_count == c.kept.size() && !c.kept.empty();
}

// The next frame of an unpaced stream from the recording kept in memory.
int kept_fetch(replay_camera_t& c, void* frame_buf, uint32_t frame_size)
{
    const uint64_t frames = c.kept.size();
    if (!c.loop && c.delivered >= frames) {
        IRUVC_LOG(SDK_LOG_DEBUG, "recording: its end, after %llu frames",
                  static_cast<unsigned long long>(c.delivered));
        c.ended = true;
        return IRUVC_ERR_ENDED;
    }
    const uint64_t p = c.delivered % frames;
    std::memcpy(frame_buf, c.kept[p].data(), frame_size);
    c.last_time_us = add_held(
        multiply_held(static_cast<int64_t>(c.delivered / frames), cycle_us(c)), c.kept_time_us[p]);
    c.delivered++;
    return 0;
}

// The next frame of an unpaced stream from the workers.
int ahead_fetch(replay_camera_t& c, void* frame_buf, uint32_t frame_size)
{
    replay_ahead_t* a = c.ahead;
    ahead_slot_t& slot = ahead_slot(a, c.delivered);
    ahead_state_t state;
    int64_t time_us = 0;
    {
        std::unique_lock<std::mutex> hold(a->lock);
        a->changed.wait(hold, [&slot] { return slot.state != AHEAD_EMPTY; });
        state = slot.state;
        if (state != AHEAD_READY) {
            c.ended = state == AHEAD_END;
            c.failed = !c.ended;
            if (c.ended) {
                IRUVC_LOG(SDK_LOG_DEBUG, "recording: its end, after %llu frames",
                          static_cast<unsigned long long>(c.delivered));
            }
            return c.ended ? IRUVC_ERR_ENDED : IRUVC_ERR_IO;
        }
        slot.frame.swap(c.pending);
        time_us = slot.time_us;
        slot.state = AHEAD_EMPTY;
    }
    a->changed.notify_all();
    std::memcpy(frame_buf, c.pending.data(), frame_size);
    c.last_time_us = time_us;
    keep_frame(c, c.delivered, time_us);
    c.delivered++;
    if (kept_whole(c)) {
        // Every frame is in memory: the workers have nothing left to do.
        stop_ahead(c);
    }
    return 0;
}

// Opens the recording into the fresh c.
int replay_setup(replay_camera_t& c, bool paced)
{
    char why[RECORDING_WHY_SIZE];
    std::string loop_text;
    const char* loop =
        sdk_env_read("QUILLET_REPLAY_LOOP", &loop_text) ? loop_text.c_str() : nullptr;
    if (parse_replay_loop(loop, &c.loop, why, sizeof why) < 0) {
        IRUVC_LOG(SDK_LOG_ERROR, "QUILLET_REPLAY_LOOP=\"%s\" refused: %s", loop, why);
        return IRUVC_ERR_SETTING;
    }
    const char* file = c.file.c_str();
    if (*file == '\0') {
        IRUVC_LOG(SDK_LOG_ERROR, "no recording named");
        return IRUVC_ERR_SETTING;
    }
    if (std::strlen("replay:") + std::strlen(file) >= IRUVC_PATH_BYTES) {
        // Its path in a listing would be cut, and a cut path names another file.
        IRUVC_LOG(SDK_LOG_ERROR, "recording \"%.60s...\" refused: a name of more than %d bytes",
                  file, IRUVC_PATH_BYTES - 8);
        return IRUVC_ERR_PARAM;
    }
    int rc = recording_open(file, &c.info, &c.reader, why, sizeof why);
    if (rc < 0) {
        // The camera name is well formed: it names a file that cannot be played, which the
        // line says; there is no such device to open.
        IRUVC_LOG(SDK_LOG_ERROR, "recording \"%s\" refused: %s", file, why);
        return rc == RECORDING_ERR_RESOURCES ? IRUVC_ERR_IO : IRUVC_ERR_NO_DEVICE;
    }
    try {
        c.pending.resize(static_cast<size_t>(RECORDING_WIDTH) * RECORDING_HEIGHT);
    } catch (const std::bad_alloc&) {
        close_reader(c);
        return IRUVC_ERR_IO;
    }
    try {
        for (int i = 0; i < c.info.settings_changes; i++) {
            int64_t frame = 0;
            const char* text = nullptr;
            if (recording_settings_change(c.reader, i, &frame, &text) == 0) {
                c.change_frames.push_back(frame);
                c.change_texts.push_back(text);
            }
        }
    } catch (const std::bad_alloc&) {
        close_reader(c);
        return IRUVC_ERR_IO;
    }
    choose_modes(c);
    std::snprintf(c.name, sizeof c.name, "Recording of %04x:%04x", c.info.vid, c.info.pid);
    c.paced = paced;
    IRUVC_LOG(SDK_LOG_DEBUG, "replay camera: %s, %lld frames at %d fps, %s%s", file,
              static_cast<long long>(c.info.frames), static_cast<int>(c.info.fps),
              paced ? "paced" : "unpaced", c.loop ? ", looping" : "");
    return 0;
}

int replay_init(const backend_target_t* target, void** self)
{
    replay_camera_t* made = new (std::nothrow) replay_camera_t();
    if (made == nullptr) {
        return IRUVC_ERR_IO;
    }
    int rc = 0;
    try {
        made->file = target->file != nullptr ? target->file : "";
    } catch (const std::bad_alloc&) {
        rc = IRUVC_ERR_IO;
    }
    if (rc == 0) {
        rc = replay_setup(*made, target->paced != 0);
    }
    if (rc < 0) {
        close_reader(*made);
        delete made;
        return rc;
    }
    *self = made;
    return rc;
}

bool is_the_device(const replay_camera_t& c, const dev_cfg_t* dev)
{
    return dev->vid == c.info.vid && dev->pid == c.info.pid;
}

int replay_list(void* self, dev_cfg_t* devs, std::vector<std::string>* paths, int cap)
{
    replay_camera_t& c = replay(self);
    if (cap < 1) {
        return 0;
    }
    devs[0].vid = c.info.vid;
    devs[0].pid = c.info.pid;
    devs[0].name = c.name;
    if (paths != nullptr) {
        paths->assign(1, "replay:" + c.file);
    }
    return 1;
}

int replay_device_path(void* self, const dev_cfg_t* dev, std::string* path)
{
    replay_camera_t& c = replay(self);
    if (!is_the_device(c, dev)) {
        return IRUVC_ERR_NO_DEVICE;
    }
    *path = "replay:" + c.file;
    return 0;
}

int replay_info_get(void* self, const dev_cfg_t* dev, camera_stream_info_t* modes, int cap)
{
    replay_camera_t& c = replay(self);
    if (!is_the_device(c, dev)) {
        return IRUVC_ERR_NO_DEVICE;
    }
    return fill_stream_modes(&c.modes, modes, cap);
}

int replay_open(void* self, const dev_cfg_t* dev)
{
    replay_camera_t& c = replay(self);
    if (!is_the_device(c, dev)) {
        return IRUVC_ERR_NO_DEVICE;
    }
    c.open = true;
    return 0;
}

int replay_stream_start(void* self, const camera_param_t* param)
{
    replay_camera_t& c = replay(self);
    if (param->stream_tag != static_cast<uint64_t>(c.streamed_mode) + 1 ||
        param->width != RECORDING_WIDTH || param->height != RECORDING_HEIGHT) {
        IRUVC_LOG(SDK_LOG_ERROR, "a recording streams only its own mode %d (%dx%d@%d)",
                  c.streamed_mode + 1, RECORDING_WIDTH, RECORDING_HEIGHT,
                  static_cast<int>(c.info.fps));
        return IRUVC_ERR_NOT_SUPPORTED;
    }
    char why[RECORDING_WHY_SIZE];
    if (recording_rewind(c.reader, why, sizeof why) < 0) {
        IRUVC_LOG(SDK_LOG_ERROR, "recording: %s", why);
        return IRUVC_ERR_IO;
    }
    c.streaming = true;
    c.ended = false;
    c.failed = false;
    c.have_pending = false;
    c.loop_offset_us = 0;
    c.last_time_us = 0;
    c.delivered = 0;
    c.settings_asked = 0;
    c.last_due = replay_clock::now();
    stop_ahead(c);
    if (!c.paced) {
        start_keeping(c);
        if (!kept_whole(c)) {
            start_ahead(c);
        }
    }
    return 0;
}

// Reads the next frame of the recording into c.pending, going round again when it loops.
int read_next(replay_camera_t& c)
{
    char why[RECORDING_WHY_SIZE];
    int64_t time_us = 0;
    int rc = recording_read(c.reader, c.pending.data(), &time_us, why, sizeof why);
    if (rc == 0 && c.loop) {
        // The next round starts one frame interval after the last frame.
        c.loop_offset_us = add_held(c.last_time_us, period_us(c));
        if (recording_rewind(c.reader, why, sizeof why) < 0) {
            IRUVC_LOG(SDK_LOG_ERROR, "recording: %s", why);
            return IRUVC_ERR_IO;
        }
        rc = recording_read(c.reader, c.pending.data(), &time_us, why, sizeof why);
    }
    if (rc < 0) {
        IRUVC_LOG(SDK_LOG_ERROR, "recording: %s", why);
        c.failed = true;
        return IRUVC_ERR_IO;
    }
    if (rc == 0) {
        IRUVC_LOG(SDK_LOG_DEBUG, "recording: its end, after %llu frames",
                  static_cast<unsigned long long>(c.delivered));
        c.ended = true;
        return IRUVC_ERR_ENDED;
    }
    c.pending_time_us = add_held(c.loop_offset_us, time_us);
    c.have_pending = true;
    return 0;
}

int replay_frame_get(void* self, void* frame_buf, uint32_t frame_size, uint32_t timeout_ms)
{
    replay_camera_t& c = replay(self);
    if (!c.streaming) {
        return IRUVC_ERR_STATE;
    }
    if (frame_size != RECORDING_WIDTH * RECORDING_HEIGHT * 2) {
        return IRUVC_ERR_PARAM;
    }
    if (c.ended) {
        return IRUVC_ERR_ENDED; // at once, every time: the source has no more frames
    }
    if (c.failed) {
        return IRUVC_ERR_IO;
    }
    if (c.ahead != nullptr) {
        return ahead_fetch(c, frame_buf, frame_size);
    }
    if (!c.paced && kept_whole(c)) {
        return kept_fetch(c, frame_buf, frame_size);
    }
    if (!c.have_pending) {
        int rc = read_next(c);
        if (rc < 0) {
            return rc;
        }
    }
    replay_clock::time_point due = c.last_due;
    if (c.paced) {
        // The recorded gap since the frame before. The fetch waits it out even past its own
        // time-out (timeout_ms is for a device that has stopped sending): the frame is there,
        // only not due yet. A longer gap than max_gap_us (a long pause, a timestamp far off)
        // is shortened to it.
        (void)timeout_ms;
        const int64_t recorded_us =
            c.delivered == 0 ? 0 : add_held(c.pending_time_us, -c.last_time_us);
        const int64_t gap_us = std::clamp<int64_t>(recorded_us, 0, max_gap_us);
        if (recorded_us > max_gap_us && c.pause_said != c.delivered) {
            c.pause_said = c.delivered;
            IRUVC_LOG(SDK_LOG_ERROR,
                      "recording: a pause of %.1f s after frame %llu plays as %lld s",
                      static_cast<double>(recorded_us) / 1e6,
                      static_cast<unsigned long long>(c.delivered),
                      static_cast<long long>(max_gap_us / 1000000));
        }
        due = c.last_due + std::chrono::microseconds(gap_us);
        for (replay_clock::time_point now = replay_clock::now(); now < due;
             now = replay_clock::now()) {
            if (c.cancel != nullptr && c.cancel(c.cancel_arg) != 0) {
                return IRUVC_ERR_TIMEOUT; // the frame stays pending, due as it was
            }
            std::this_thread::sleep_until(std::min(due, now + cancel_poll));
        }
    }
    c.last_due = due;
    std::memcpy(frame_buf, c.pending.data(), frame_size);
    c.have_pending = false;
    c.last_time_us = c.pending_time_us;
    c.delivered++;
    return 0;
}

// The recording's settings in force at frame p of the file: its last change at or before p,
// else the tag.
const char* settings_at(const replay_camera_t& c, int64_t p)
{
    const auto after = std::upper_bound(c.change_frames.begin(), c.change_frames.end(), p);
    if (after == c.change_frames.begin()) {
        return c.info.measurement;
    }
    return c.change_texts[static_cast<size_t>(after - c.change_frames.begin() - 1)];
}

int replay_stream_close(void* self)
{
    replay_camera_t& c = replay(self);
    if (!c.streaming) {
        return IRUVC_ERR_STATE;
    }
    stop_ahead(c);
    c.streaming = false;
    return 0;
}

void replay_close(void* self)
{
    replay_camera_t& c = replay(self);
    stop_ahead(c);
    c.streaming = false;
    c.open = false;
}

void replay_release(void* self)
{
    replay_camera_t& c = replay(self);
    stop_ahead(c);
    close_reader(c);
    delete &c;
}

int replay_command(void* self, const uvc_command_t*)
{
    // A recording holds frames only: there is no device to move a shutter or zoom.
    return replay(self).open ? IRUVC_ERR_NOT_SUPPORTED : IRUVC_ERR_STATE;
}

} // namespace

void replay_set_wait_cancel(void* self, uvc_wait_cancel_t fn, void* arg)
{
    replay_camera_t& c = replay(self);
    c.cancel = fn;
    c.cancel_arg = arg;
}

int replay_frame_settings(void* self, const char** before, const char** after)
{
    replay_camera_t& c = replay(self);
    if (!c.streaming || c.delivered == 0 || c.delivered == c.settings_asked || c.info.frames <= 0 ||
        (c.info.measurement[0] == '\0' && c.change_frames.empty())) {
        return 0; // a recording without settings says nothing about them
    }
    c.settings_asked = c.delivered;
    const uint64_t frames = static_cast<uint64_t>(c.info.frames);
    const int64_t p = static_cast<int64_t>((c.delivered - 1) % frames);
    if (c.delivered == 1) {
        *before = nullptr;
        *after = settings_at(c, 0);
        return 1;
    }
    // Frame p follows frame p - 1 of the file, or the last one when a loop starts over.
    const char* was = settings_at(c, p > 0 ? p - 1 : static_cast<int64_t>(frames) - 1);
    const char* now = settings_at(c, p);
    if (was == now || std::strcmp(was, now) == 0) {
        return 0;
    }
    *before = was;
    *after = now;
    return 1;
}

namespace {

// A recording's identity is its path: it is the same device as long as it is the same file.
const uvc_backend_t replay_paced_backend = {
    "replay",       replay_init,         replay_list,        replay_device_path,  replay_info_get,
    replay_open,    replay_stream_start, replay_frame_get,   replay_stream_close, replay_close,
    replay_release, replay_command,      replay_device_path,
};

const uvc_backend_t replay_fast_backend = {
    "replay-fast",  replay_init,         replay_list,        replay_device_path,  replay_info_get,
    replay_open,    replay_stream_start, replay_frame_get,   replay_stream_close, replay_close,
    replay_release, replay_command,      replay_device_path,
};

} // namespace

const uvc_backend_t* replay_backend(int paced)
{
    return paced ? &replay_paced_backend : &replay_fast_backend;
}
