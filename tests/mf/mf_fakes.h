// A fake Media Foundation for the camera backend's tests, built from Media Foundation's own
// media types, samples and buffers: a fake enumeration that lists activation objects, a fake
// media source, and a scripted source reader that calls its callback from a thread of its
// own. fake_mf_api() is the table the backend is given (mf_set_api).
//
// One fake world per process, reset by fake_mf_reset(); configure it before the backend's
// init, read what it observed afterwards.
#ifndef QUILLET_TESTS_MF_FAKES_H
#define QUILLET_TESTS_MF_FAKES_H

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "mf/mf_api.h"

// A camera of the fake enumeration.
struct fake_camera_t {
    std::wstring link;
    std::wstring name;
    std::vector<IMFMediaType*> types; // its native types, one reference each owned by the world
    HRESULT activate_hr = S_OK;       // what ActivateObject answers
    uint16_t endless_base = 0;        // its endless frames count from here: two cameras differ
};

// What the scripted reader hands to its callback, one event per ReadSample.
enum fake_event_kind_t {
    FAKE_SAMPLE,     // sample (one reference owned by the script)
    FAKE_TICK,       // a stream tick without a sample
    FAKE_FAILURE,    // status hr, with the error flag
    FAKE_ERROR_FLAG, // status S_OK, the error flag alone
    FAKE_END,        // end of stream
    FAKE_TYPE_CHANGE // sample, after the reader switched to type (the current type changed flag)
};

struct fake_event_t {
    fake_event_kind_t kind;
    IMFSample* sample;
    HRESULT hr;
    IMFMediaType* type = nullptr; // FAKE_TYPE_CHANGE: one reference owned by the script
};

struct fake_world_t {
    std::vector<fake_camera_t> cameras;
    HRESULT enum_hr = S_OK;
    HRESULT create_reader_hr = S_OK;

    // The reader's script: consumed one event per read; once it is used up, further reads stay
    // outstanding (a stalled camera) unless endless_width is set, when every read gets a new
    // frame of endless_width x endless_height whose samples are all the frame's number (from
    // its camera's endless_base). Each reader plays the script from its start.
    std::vector<fake_event_t> script;
    uint32_t endless_width = 0;
    uint32_t endless_height = 0;
    int refuse_read_from = 0; // ReadSample calls from this one on (1-based) fail; 0 never
    // Readers hold further events while this many have been delivered in the world (-1: no
    // limit); raise it at any time to let them on.
    std::atomic<int> deliver_limit{-1};
    int flush_delay_ms = 0;   // OnFlush comes this much after Flush
    bool flush_never = false; // OnFlush never comes

    // Media Foundation's own source reader over a media source of ours (mf_media_source.h),
    // which hands out source_samples (one reference each owned by the world) in place of the
    // script.
    bool real_reader = false;
    std::vector<IMFSample*> source_samples;

    // Observed. Counts of live objects (made minus destroyed), for leak checks.
    std::atomic<int> activates_alive{0};
    std::atomic<int> sources_alive{0};
    std::atomic<int> sources_shut_down{0};
    std::atomic<int> readers_alive{0};
    std::atomic<int> arrays_given{0};
    std::atomic<int> enumerations{0};
    std::atomic<int> startups{0};
    std::atomic<int> shutdowns{0};
    // Of the last reader made.
    std::atomic<int> converters_disabled{-1}; // MF_READWRITE_DISABLE_CONVERTERS, -1 if unset
    std::atomic<bool> had_callback{false};
    std::atomic<IMFMediaType*> current_type{nullptr}; // the object SetCurrentMediaType got
    std::atomic<int> reads{0};                        // ReadSample calls
    std::atomic<int> max_outstanding{0};              // most reads outstanding at once
    std::atomic<int> delivered{0};                    // callbacks made
    std::atomic<int> flushes{0};
    std::atomic<int> reads_after_release{0}; // ReadSample calls once the reader was released
};

// The world; reset it before each test.
fake_world_t& fake_mf(void);

// Releases every object the world holds, stops every reader thread, and starts afresh.
void fake_mf_reset(void);

// The table to give the backend: real MFStartup, MFShutdown and MFCreateAttributes (counted),
// the fake enumeration and the fake reader.
const mf_api_t* fake_mf_api(void);

// A native type made with MFCreateMediaType: video, the subtype, frame size and rate num/den.
IMFMediaType* fake_media_type(const GUID& subtype, uint32_t width, uint32_t height, uint32_t num,
                              uint32_t den);

// The thermal camera's link and native types: MJPG 256x384, YUY2 256x192@25, NV12 256x192,
// YUY2 256x196@25, 256x384@25, 256x384@50, 256x392@25 (types[4] is 256x384@25).
fake_camera_t fake_thermal_camera(const wchar_t* link);

// Samples of width x height 16-bit values, row r column c holding value(r, c):
// in a 2D buffer made by MFCreate2DMediaBuffer (its own pitch);
IMFSample* fake_sample_2d(uint32_t width, uint32_t height, uint16_t (*value)(uint32_t, uint32_t));
// in a 1D buffer made by MFCreateMemoryBuffer, rows stride bytes apart, length bytes in all
// (0: exactly stride x height);
IMFSample* fake_sample_1d(uint32_t width, uint32_t height, uint32_t stride, uint32_t length,
                          uint16_t (*value)(uint32_t, uint32_t));
// in a 2D buffer of our own with the given pitch (Media Foundation chooses the pitch of its
// own 2D buffers).
IMFSample* fake_sample_pitch(uint32_t width, uint32_t height, int32_t pitch,
                             uint16_t (*value)(uint32_t, uint32_t));

// in a 2D buffer of our own with the given pitch whose memory, exactly pitch x height bytes,
// ends where a page no one may read begins: a copy that reads past it ends the process.
IMFSample* fake_sample_guarded(uint32_t width, uint32_t height, int32_t pitch,
                               uint16_t (*value)(uint32_t, uint32_t));

// A sample whose every value is v (a 2D buffer of Media Foundation's).
IMFSample* fake_sample_uniform(uint32_t width, uint32_t height, uint16_t v);

#endif
