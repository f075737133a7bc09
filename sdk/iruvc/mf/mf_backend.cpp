// The Media Foundation camera: a real UVC camera on Windows through Windows' own driver.
//
// Devices are the video-capture sources of MFEnumDeviceSources, found by the USB ids in their
// symbolic links. A stream is a source reader over the activated source, with converters off
// (the bytes arrive as the camera sent them) and an asynchronous callback: exactly one read is
// outstanding at any time, asked for at the start and again in every callback. The callback
// copies each picture row by row into memory of its own and leaves it in a one-slot box, from
// which uvc_frame_get takes the newest one.
//
// DESIGN. Media Foundation is only ever called on the backend's own worker thread, which
// enters the multithreaded COM apartment and starts Media Foundation for the library: the
// host's threads and their apartments are never touched. Every entry point but frame_get
// hands its work to that thread and waits for it (run_on_worker). The thread lives while a
// camera is open; with none open it starts for a call and ends with it, so a host that lists
// and never releases keeps no thread of ours. frame_get only waits on the box. The callback runs on
// Media Foundation's threads; callback->gate orders it against the worker's start and stop of a
// stream: once stop_reading has cleared armed under the gate, a callback that still arrives does
// nothing, and close clears the reader pointer, so nothing of the backend is used after close
// returns. The callback object itself is reference-counted and outlives the reader that holds it.
//
// The camera's command protocol (its vendor extension unit) is not known to us, so device
// commands answer IRUVC_ERR_NOT_SUPPORTED instead of pretending to work.
#include "backend.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include "iruvc_log.h"
#include "mf/mf_api.h"
#include "mf/mf_parts.h"

namespace {

// The stream start waits this long for the first frame (or the error that a camera busy in
// another program, or blocked by the privacy setting, gives at the first read).
const uint32_t first_frame_wait_ms = 5000;

// Close waits this long for the reader to confirm its flush; a reader that never does is
// released all the same (its late calls find the callback disarmed).
const uint32_t flush_wait_ms = 2000;

// More native types than this are not read: a device cannot have that many modes.
const DWORD max_native_types = 4096;

const DWORD video_stream = static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM);

// What a failed call means, as one line in line (at most size bytes) and a code.
int describe_hr(const char* what, HRESULT hr, char* line, size_t size)
{
    const unsigned long value = static_cast<unsigned long>(hr);
    if (hr == E_ACCESSDENIED) {
        std::snprintf(line, size,
                      "%s: access denied (E_ACCESSDENIED): Windows' camera privacy setting "
                      "blocks it; allow \"Let desktop apps access your camera\" in Settings > "
                      "Privacy & security > Camera",
                      what);
        return IRUVC_ERR_ACCESS;
    }
    if (hr == MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED) {
        std::snprintf(line, size,
                      "%s: the camera was unplugged or stopped working "
                      "(MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED)",
                      what);
        return IRUVC_ERR_NO_DEVICE;
    }
    if (hr == MF_E_SHUTDOWN) {
        // The source was shut down under the reader: Windows does so when the camera goes.
        std::snprintf(line, size, "%s: the camera's source was shut down (MF_E_SHUTDOWN)", what);
        return IRUVC_ERR_NO_DEVICE;
    }
    if (hr == MF_E_VIDEO_RECORDING_DEVICE_PREEMPTED || hr == MF_E_HW_MFT_FAILED_START_STREAMING ||
        hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)) {
        std::snprintf(line, size, "%s: the camera is in use by another program (0x%08lx)", what,
                      value);
        return IRUVC_ERR_IO;
    }
    std::snprintf(line, size, "%s failed: HRESULT 0x%08lx", what, value);
    return IRUVC_ERR_IO;
}

int report_hr(const char* what, HRESULT hr)
{
    char line[320];
    int code = describe_hr(what, hr, line, sizeof line);
    IRUVC_LOG(SDK_LOG_ERROR, "%s", line);
    return code;
}

// The source reader's callback. A COM object has to be a class with a vtable; this is the
// backend's only one, and it holds no more than the reader's calls need.
struct mf_callback_t : public IMFSourceReaderCallback {
    std::atomic<ULONG> refs{1};

    // Every member below is read and written under gate: by the reader's calls (Media
    // Foundation's threads) and by the worker thread as it starts and stops the stream.
    std::mutex gate;
    std::condition_variable flushed; // notified when flushes grows
    unsigned flushes = 0;
    IMFSourceReader* reader = nullptr; // not owned; null once the device is closed
    mf_frame_box_t* box = nullptr;     // the camera's; used only while armed
    bool armed = false;                // a stream runs: frames are kept and reads re-armed
    uint32_t fourcc = 0;               // the negotiated type's
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t stride = 0;
    std::vector<uint8_t> spare; // the frame being copied; swapped into the box when whole
    // The reader has switched to another type than the negotiated one: every sample is a failed
    // fetch that says what arrives, until it switches back.
    bool changed = false;
    char changed_why[160] = "";

    // Reads the type the reader now delivers, after it said the type changed.
    void note_type_change()
    {
        IMFMediaType* type = nullptr;
        mf_mode_t now{};
        const bool known = SUCCEEDED(reader->GetCurrentMediaType(video_stream, &type)) &&
                           type != nullptr && mf_mode_of(type, &now);
        if (type != nullptr) {
            type->Release();
        }
        changed = !known || now.fourcc != fourcc || now.width != width || now.height != height;
        if (!changed) {
            return;
        }
        const char* expected = reinterpret_cast<const char*>(&fourcc);
        if (!known) {
            std::snprintf(changed_why, sizeof changed_why,
                          "frames of a format that is not raw 16-bit video, after a change of "
                          "format mid-stream (the stream is %ux%u %.4s)",
                          width, height, expected);
        } else {
            std::snprintf(changed_why, sizeof changed_why,
                          "frames of %ux%u %.4s after a change of format mid-stream (the stream "
                          "is %ux%u %.4s)",
                          now.width, now.height, reinterpret_cast<const char*>(&now.fourcc), width,
                          height, expected);
        }
    }

    virtual ~mf_callback_t() = default;

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (iid == IID_IUnknown || iid == IID_IMFSourceReaderCallback) {
            *out = static_cast<IMFSourceReaderCallback*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    STDMETHODIMP_(ULONG) AddRef() override
    {
        return refs.fetch_add(1) + 1;
    }

    STDMETHODIMP_(ULONG) Release() override
    {
        ULONG left = refs.fetch_sub(1) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    STDMETHODIMP OnReadSample(HRESULT status, DWORD stream_index, DWORD flags, LONGLONG time,
                              IMFSample* sample) override
    {
        (void)stream_index;
        (void)time;
        char line[320] = "";
        {
            std::lock_guard<std::mutex> hold(gate);
            if (!armed || reader == nullptr) {
                return S_OK;
            }
            if (FAILED(status) || (flags & MF_SOURCE_READERF_ERROR) != 0) {
                armed = false;
                int code = FAILED(status)
                               ? describe_hr("reading a frame", status, line, sizeof line)
                               : (std::snprintf(line, sizeof line,
                                                "reading a frame: the camera reported an error"),
                                  IRUVC_ERR_IO);
                mf_box_fail(box, code);
            } else if ((flags & MF_SOURCE_READERF_ENDOFSTREAM) != 0) {
                armed = false;
                std::snprintf(line, sizeof line, "reading a frame: the camera ended its stream");
                mf_box_fail(box, IRUVC_ERR_NO_DEVICE);
            } else {
                if ((flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) != 0) {
                    note_type_change();
                }
                // A stream tick (a gap in the stream) comes without a sample: only re-armed.
                if (sample != nullptr && changed) {
                    mf_box_put_error(box, IRUVC_ERR_IO, changed_why);
                } else if (sample != nullptr) {
                    char why[160] = "";
                    int rc = mf_copy_sample(sample, width, height, stride, spare.data(), why,
                                            sizeof why);
                    if (rc == 0) {
                        mf_box_put(box, &spare);
                    } else {
                        mf_box_put_error(box, rc, why);
                    }
                }
                HRESULT again =
                    reader->ReadSample(video_stream, 0, nullptr, nullptr, nullptr, nullptr);
                if (FAILED(again)) {
                    armed = false;
                    mf_box_fail(box,
                                describe_hr("asking for the next frame", again, line, sizeof line));
                }
            }
        }
        if (line[0] != '\0') {
            IRUVC_LOG(SDK_LOG_ERROR, "%s", line);
        }
        return S_OK;
    }

    STDMETHODIMP OnFlush(DWORD stream_index) override
    {
        (void)stream_index;
        std::lock_guard<std::mutex> hold(gate);
        flushes++;
        flushed.notify_all();
        return S_OK;
    }

    STDMETHODIMP OnEvent(DWORD stream_index, IMFMediaEvent* event) override
    {
        (void)stream_index;
        (void)event;
        return S_OK;
    }
};

struct mf_device_t {
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string link;
    const char* name = nullptr; // interned in names
};

// The backend's state. Read and written only on the worker thread, whose jobs run one at a
// time; the box and the callback's members have their own locks.
struct mf_state_t {
    const mf_api_t* api = nullptr;      // null: Media Foundation is not there; nothing is listed
    bool started = false;               // MFStartup succeeded: MFShutdown is owed
    std::deque<std::string> names;      // every name handed out, kept until release
    std::deque<std::string> name_links; // the link each of names belongs to
    std::vector<mf_device_t> devices;   // the last listing

    IMFActivate* activate = nullptr; // the open device, all four owned
    IMFMediaSource* source = nullptr;
    IMFSourceReader* reader = nullptr;
    mf_callback_t* callback = nullptr;
    std::string open_link;
    bool streaming = false;
};

// ---- The worker thread ------------------------------------------------------------------

// One job at a time. calls serialises the callers, and is held for a whole call: the thread's
// start, the job, and its end. The other members are read and written under lock by the
// caller and the worker, and wake is notified on every change.
struct mf_worker_t {
    std::mutex calls;
    std::mutex lock;
    std::condition_variable wake;
    std::function<int()>* job = nullptr;
    bool job_done = false;
    int job_result = 0;
    bool quit = false;
    std::thread thread;   // under calls
    bool running = false; // under calls
};

// One Media Foundation camera: an instance per handle, made by init and freed by release, with
// a worker thread, a state and a newest-frame box of its own, so that several sources stream at
// once. The box is used by fetches (under the handle's lock) and by the callback while it is
// armed; close disarms it first, so the box is never used after release.
struct mf_camera_t {
    mf_state_t state;
    mf_worker_t worker;
    mf_frame_box_t box;
    // Set by the first device command after init, so that "not supported" is said once a
    // session. Written and read by whichever thread issues commands; atomic, nothing else
    // depends on it.
    std::atomic<bool> command_warned{false};
};

mf_camera_t& camera(void* self)
{
    return *static_cast<mf_camera_t*>(self);
}

void worker_main(mf_worker_t* w)
{
    mf_worker_t& worker = *w;
    // Our own thread: its apartment is ours to choose, and ends with it.
    HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock<std::mutex> hold(worker.lock);
    for (;;) {
        worker.wake.wait(hold, [&worker] { return worker.quit || worker.job != nullptr; });
        if (worker.job == nullptr) {
            break;
        }
        std::function<int()>* job = worker.job;
        worker.job = nullptr;
        hold.unlock();
        int result = (*job)();
        hold.lock();
        worker.job_result = result;
        worker.job_done = true;
        worker.wake.notify_all();
    }
    hold.unlock();
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
}

// Under calls.
bool start_worker_locked(mf_worker_t& worker)
{
    {
        std::lock_guard<std::mutex> hold(worker.lock);
        worker.quit = false;
        worker.job = nullptr;
    }
    try {
        worker.thread = std::thread(worker_main, &worker);
    } catch (const std::system_error&) {
        return false;
    }
    worker.running = true;
    return true;
}

// Under calls.
void stop_worker_locked(mf_worker_t& worker)
{
    {
        std::lock_guard<std::mutex> hold(worker.lock);
        worker.quit = true;
        worker.wake.notify_all();
    }
    worker.thread.join();
    worker.running = false;
}

// ---- On the worker thread ---------------------------------------------------------------

std::string utf8_of(const wchar_t* text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) {
        return std::string();
    }
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::string string_attribute(IMFAttributes* attributes, const GUID& key)
{
    WCHAR* text = nullptr;
    UINT32 length = 0;
    if (FAILED(attributes->GetAllocatedString(key, &text, &length)) || text == nullptr) {
        return std::string();
    }
    std::string out = utf8_of(text);
    CoTaskMemFree(text);
    return out;
}

// One name text for each link: two cameras of one kind have names of their own, so a dev_cfg_t
// always says which of them it stands for.
const char* intern_name(mf_state_t& state, const std::string& name, const std::string& link)
{
    for (size_t i = 0; i < state.names.size(); ++i) {
        if (state.names[i] == name && state.name_links[i] == link) {
            return state.names[i].c_str();
        }
    }
    state.names.push_back(name);
    state.name_links.push_back(link);
    return state.names.back().c_str();
}

// Lists the video-capture sources into *out. With want not empty, the activation object of
// that link is also handed out in *found (one reference, the caller's). Every other object
// and the array are released on every path.
int enumerate(mf_state_t& state, std::vector<mf_device_t>* out, const std::string& want,
              IMFActivate** found)
{
    out->clear();
    IMFAttributes* attributes = nullptr;
    HRESULT hr = state.api->create_attributes(&attributes, 1);
    if (SUCCEEDED(hr)) {
        hr = attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                                 MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    }
    IMFActivate** sources = nullptr;
    UINT32 count = 0;
    if (SUCCEEDED(hr)) {
        hr = state.api->enum_device_sources(attributes, &sources, &count);
    }
    if (attributes != nullptr) {
        attributes->Release();
    }
    if (FAILED(hr)) {
        count = 0; // what a failed call left in the array is not ours to walk
    }
    for (UINT32 i = 0; i < count; ++i) {
        if (sources[i] == nullptr) {
            continue;
        }
        mf_device_t d;
        d.link =
            string_attribute(sources[i], MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK);
        mf_usb_ids(d.link, &d.vid, &d.pid);
        std::string name = string_attribute(sources[i], MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME);
        d.name = intern_name(state, name.empty() ? "USB camera" : name, d.link);
        if (found != nullptr && *found == nullptr && !want.empty() && d.link == want) {
            sources[i]->AddRef();
            *found = sources[i];
        }
        out->push_back(d);
        sources[i]->Release();
    }
    if (sources != nullptr) {
        CoTaskMemFree(sources);
    }
    if (FAILED(hr)) {
        return report_hr("listing cameras (MFEnumDeviceSources)", hr);
    }
    return 0;
}

// The listed device a dev_cfg_t stands for: the same name pointer first, then the same ids and
// name text (the first listed of two identical cameras).
const mf_device_t* find_device(const mf_state_t& state, const dev_cfg_t* dev, bool quiet = false)
{
    for (const mf_device_t& d : state.devices) {
        if (d.name == dev->name && d.vid == dev->vid && d.pid == dev->pid) {
            return &d;
        }
    }
    for (const mf_device_t& d : state.devices) {
        if (d.vid == dev->vid && d.pid == dev->pid && dev->name != nullptr &&
            std::strcmp(d.name, dev->name) == 0) {
            return &d;
        }
    }
    if (!quiet) {
        IRUVC_LOG(SDK_LOG_ERROR, "device %04x:%04x was not listed", static_cast<unsigned>(dev->vid),
                  static_cast<unsigned>(dev->pid));
    }
    return nullptr;
}

// A device opened for reading: activated from a fresh enumeration (the listing's objects are
// all released), with a source reader made with converters off.
struct mf_opened_t {
    IMFActivate* activate = nullptr;
    IMFMediaSource* source = nullptr;
    IMFSourceReader* reader = nullptr;
};

void close_opened(mf_opened_t* o)
{
    if (o->reader != nullptr) {
        o->reader->Release();
    }
    if (o->source != nullptr) {
        o->source->Shutdown();
        o->source->Release();
    }
    if (o->activate != nullptr) {
        o->activate->ShutdownObject();
        o->activate->Release();
    }
    *o = mf_opened_t();
}

int open_device(mf_state_t& state, const mf_device_t& d, mf_callback_t* callback, mf_opened_t* o)
{
    std::vector<mf_device_t> now;
    int rc = enumerate(state, &now, d.link, &o->activate);
    if (rc < 0) {
        return rc;
    }
    if (o->activate == nullptr) {
        IRUVC_LOG(SDK_LOG_ERROR, "camera %04x:%04x (%s) is gone", d.vid, d.pid, d.name);
        return IRUVC_ERR_NO_DEVICE;
    }
    HRESULT hr =
        o->activate->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(&o->source));
    if (FAILED(hr) || o->source == nullptr) {
        o->source = nullptr;
        close_opened(o);
        return report_hr("opening the camera", FAILED(hr) ? hr : E_POINTER);
    }
    IMFAttributes* attributes = nullptr;
    hr = state.api->create_attributes(&attributes, 2);
    if (SUCCEEDED(hr)) {
        // The bytes must arrive as the camera sent them: no colour conversion, no byte swap.
        hr = attributes->SetUINT32(MF_READWRITE_DISABLE_CONVERTERS, TRUE);
    }
    if (SUCCEEDED(hr) && callback != nullptr) {
        hr = attributes->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, callback);
    }
    if (SUCCEEDED(hr)) {
        hr = state.api->create_source_reader(o->source, attributes, &o->reader);
    }
    if (attributes != nullptr) {
        attributes->Release();
    }
    if (FAILED(hr) || o->reader == nullptr) {
        o->reader = nullptr;
        close_opened(o);
        return report_hr("making a source reader for the camera", FAILED(hr) ? hr : E_POINTER);
    }
    return 0;
}

// The native media types of the reader's video stream that are modes, in their order.
int read_natives(IMFSourceReader* reader, std::vector<mf_mode_t>* natives)
{
    natives->clear();
    for (DWORD i = 0; i < max_native_types; ++i) {
        IMFMediaType* type = nullptr;
        HRESULT hr = reader->GetNativeMediaType(video_stream, i, &type);
        if (hr == MF_E_NO_MORE_TYPES) {
            break;
        }
        if (FAILED(hr) || type == nullptr) {
            return report_hr("reading the camera's modes", FAILED(hr) ? hr : E_POINTER);
        }
        mf_mode_t mode;
        if (mf_mode_of(type, &mode)) {
            natives->push_back(mode);
        }
        type->Release();
    }
    return 0;
}

// The native type of the mode a stream asks for (one reference, the caller's) and its default
// stride; null when the device has no such mode (*error set when reading the types failed).
IMFMediaType* find_native(IMFSourceReader* reader, const camera_param_t* p, int32_t* stride,
                          int* error)
{
    *error = 0;
    const uint32_t fourcc = static_cast<uint32_t>(p->stream_tag);
    for (DWORD i = 0; i < max_native_types; ++i) {
        IMFMediaType* type = nullptr;
        HRESULT hr = reader->GetNativeMediaType(video_stream, i, &type);
        if (hr == MF_E_NO_MORE_TYPES) {
            break;
        }
        if (FAILED(hr) || type == nullptr) {
            *error = report_hr("reading the camera's modes", FAILED(hr) ? hr : E_POINTER);
            return nullptr;
        }
        mf_mode_t m;
        if (mf_mode_of(type, &m) && m.fourcc == fourcc && m.width == p->width &&
            m.height == p->height && (p->fps <= 0 || m.fps == p->fps)) {
            *stride = static_cast<int32_t>(MFGetAttributeUINT32(type, MF_MT_DEFAULT_STRIDE, 0));
            return type;
        }
        type->Release();
    }
    return nullptr;
}

// Disarms the callback and flushes the reader, waiting a bounded time for OnFlush.
void stop_reading(mf_state_t& state)
{
    mf_callback_t* cb = state.callback;
    unsigned before;
    {
        std::lock_guard<std::mutex> hold(cb->gate);
        cb->armed = false;
        before = cb->flushes;
    }
    HRESULT hr = state.reader->Flush(MF_SOURCE_READER_ALL_STREAMS);
    bool confirmed = true;
    if (SUCCEEDED(hr)) {
        std::unique_lock<std::mutex> hold(cb->gate);
        confirmed = cb->flushed.wait_for(hold, std::chrono::milliseconds(flush_wait_ms),
                                         [cb, before] { return cb->flushes != before; });
    }
    if (FAILED(hr)) {
        IRUVC_LOG(SDK_LOG_DEBUG, "flushing the reader failed: HRESULT 0x%08lx",
                  static_cast<unsigned long>(hr));
    } else if (!confirmed) {
        IRUVC_LOG(SDK_LOG_DEBUG, "the reader did not confirm its flush within %u ms",
                  flush_wait_ms);
    }
}

void close_device(mf_camera_t& c)
{
    mf_state_t& state = c.state;
    if (state.reader == nullptr) {
        return;
    }
    if (state.streaming) {
        stop_reading(state);
        mf_box_close(&c.box);
        state.streaming = false;
    }
    {
        std::lock_guard<std::mutex> hold(state.callback->gate);
        state.callback->reader = nullptr;
        state.callback->armed = false;
    }
    mf_opened_t o;
    o.activate = state.activate;
    o.source = state.source;
    o.reader = state.reader;
    close_opened(&o);
    state.callback->Release();
    state.activate = nullptr;
    state.source = nullptr;
    state.reader = nullptr;
    state.callback = nullptr;
    state.open_link.clear();
}

int init_job(mf_state_t& state)
{
    const mf_api_t* api = mf_installed_api();
    char why[160] = "";
    if (api == nullptr) {
        api = mf_real_api(why, sizeof why);
    }
    if (api == nullptr) {
        IRUVC_LOG(SDK_LOG_ERROR,
                  "Media Foundation is not available on this Windows (%s): no camera can be "
                  "listed; Windows N editions get it with the Media Feature Pack",
                  why);
        return 0;
    }
    HRESULT hr = api->startup(MF_VERSION, MFSTARTUP_LITE);
    if (FAILED(hr)) {
        report_hr("starting Media Foundation (MFStartup)", hr);
        return 0;
    }
    state.api = api;
    state.started = true;
    return 0;
}

int release_job(mf_camera_t& c)
{
    mf_state_t& state = c.state;
    close_device(c);
    state.devices.clear();
    state.names.clear();
    if (state.started) {
        state.api->shutdown();
    }
    state.started = false;
    state.api = nullptr;
    return 0;
}

// Runs job on the worker thread, starting the thread and Media Foundation first if need be.
// While a camera is open they stay; with none open, both end with the call, so that no thread
// of the library is left behind a host that never calls uvc_camera_release.
int run_on_worker(mf_camera_t& c, std::function<int()> job)
{
    mf_worker_t& worker = c.worker;
    mf_state_t& state = c.state;
    std::lock_guard<std::mutex> call(worker.calls);
    if (!worker.running && !start_worker_locked(worker)) {
        IRUVC_LOG(SDK_LOG_ERROR, "cannot start the Media Foundation thread");
        return IRUVC_ERR_IO;
    }
    bool keep = false; // written by the worker before it reports the job done
    std::function<int()> whole = [&job, &keep, &state] {
        if (state.api != nullptr && !state.started) {
            HRESULT hr = state.api->startup(MF_VERSION, MFSTARTUP_LITE);
            if (FAILED(hr)) {
                return report_hr("starting Media Foundation (MFStartup)", hr);
            }
            state.started = true;
        }
        int rc = job();
        keep = state.reader != nullptr;
        if (!keep && state.started) {
            state.api->shutdown();
            state.started = false;
        }
        return rc;
    };
    int result;
    {
        std::unique_lock<std::mutex> hold(worker.lock);
        worker.job = &whole;
        worker.job_done = false;
        worker.wake.notify_all();
        worker.wake.wait(hold, [&worker] { return worker.job_done; });
        result = worker.job_result;
    }
    if (!keep) {
        stop_worker_locked(worker);
    }
    return result;
}

// ---- The backend's functions ------------------------------------------------------------

int mf_init(const backend_target_t*, void** self)
{
    mf_camera_t* c = new (std::nothrow) mf_camera_t();
    if (c == nullptr) {
        return IRUVC_ERR_IO;
    }
    int rc = run_on_worker(*c, [c] { return init_job(c->state); });
    if (rc < 0) {
        delete c;
        return rc;
    }
    *self = c;
    return rc;
}

std::string path_of(const mf_device_t& d)
{
    return "mf:" + d.link;
}

int mf_list(void* self, dev_cfg_t* devs, std::vector<std::string>* paths, int cap)
{
    if (devs == nullptr || cap < 0) {
        return IRUVC_ERR_PARAM;
    }
    mf_camera_t& c = camera(self);
    int count = run_on_worker(c, [&c, devs, cap] {
        mf_state_t& state = c.state;
        state.devices.clear();
        if (state.api == nullptr) {
            return 0;
        }
        std::vector<mf_device_t> all;
        int rc = enumerate(state, &all, std::string(), nullptr);
        if (rc < 0) {
            return rc;
        }
        for (const mf_device_t& d : all) {
            if (static_cast<int>(state.devices.size()) >= cap) {
                break;
            }
            state.devices.push_back(d);
        }
        int n = static_cast<int>(state.devices.size());
        for (int i = 0; i < n; ++i) {
            devs[i].vid = state.devices[i].vid;
            devs[i].pid = state.devices[i].pid;
            devs[i].name = state.devices[i].name;
        }
        return n;
    });
    // The listing is the worker's only while it runs a job; the job is done now.
    if (count >= 0 && paths != nullptr) {
        paths->clear();
        for (int i = 0; i < count; ++i) {
            paths->push_back(path_of(c.state.devices[static_cast<size_t>(i)]));
        }
    }
    return count;
}

int mf_device_path(void* self, const dev_cfg_t* dev, std::string* path)
{
    const mf_device_t* d = find_device(camera(self).state, dev, true);
    if (d == nullptr) {
        return IRUVC_ERR_NO_DEVICE;
    }
    *path = path_of(*d);
    return 0;
}

int mf_info_get(void* self, const dev_cfg_t* dev, camera_stream_info_t* modes, int cap)
{
    if (dev == nullptr || modes == nullptr || cap < 0) {
        return IRUVC_ERR_PARAM;
    }
    mf_camera_t& c = camera(self);
    return run_on_worker(c, [&c, dev, modes, cap] {
        mf_state_t& state = c.state;
        const mf_device_t* d = find_device(state, dev);
        if (d == nullptr) {
            return static_cast<int>(IRUVC_ERR_NO_DEVICE);
        }
        std::vector<mf_mode_t> natives;
        int rc;
        if (state.reader != nullptr && d->link == state.open_link) {
            rc = read_natives(state.reader, &natives);
        } else {
            mf_opened_t o;
            rc = open_device(state, *d, nullptr, &o);
            if (rc >= 0) {
                rc = read_natives(o.reader, &natives);
                close_opened(&o);
            }
        }
        if (rc < 0) {
            return rc;
        }
        return mf_group_modes(natives, modes, cap);
    });
}

int mf_open(void* self, const dev_cfg_t* dev)
{
    if (dev == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    mf_camera_t& c = camera(self);
    return run_on_worker(c, [&c, dev] {
        mf_state_t& state = c.state;
        if (state.reader != nullptr) {
            IRUVC_LOG(SDK_LOG_ERROR, "a camera is open already");
            return static_cast<int>(IRUVC_ERR_STATE);
        }
        const mf_device_t* d = find_device(state, dev);
        if (d == nullptr) {
            return static_cast<int>(IRUVC_ERR_NO_DEVICE);
        }
        mf_callback_t* callback = new (std::nothrow) mf_callback_t();
        if (callback == nullptr) {
            return static_cast<int>(IRUVC_ERR_IO);
        }
        mf_opened_t o;
        int rc = open_device(state, *d, callback, &o);
        if (rc < 0) {
            callback->Release();
            return rc;
        }
        {
            std::lock_guard<std::mutex> hold(callback->gate);
            callback->reader = o.reader;
            callback->box = &c.box;
        }
        state.activate = o.activate;
        state.source = o.source;
        state.reader = o.reader;
        state.callback = callback;
        state.open_link = d->link;
        return 0;
    });
}

int mf_stream_start(void* self, const camera_param_t* param)
{
    if (param == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    mf_camera_t& c = camera(self);
    return run_on_worker(c, [&c, param] {
        mf_state_t& state = c.state;
        mf_frame_box_t* box = &c.box;
        if (state.reader == nullptr || state.streaming) {
            return static_cast<int>(IRUVC_ERR_STATE);
        }
        if ((param->stream_tag & (0xffull << 56)) != mf_tag_marker) {
            IRUVC_LOG(SDK_LOG_ERROR, "stream tag %#llx is not a mode this camera reported",
                      static_cast<unsigned long long>(param->stream_tag));
            return static_cast<int>(IRUVC_ERR_PARAM);
        }
        int32_t stride = 0;
        int error = 0;
        IMFMediaType* type = find_native(state.reader, param, &stride, &error);
        if (type == nullptr) {
            if (error < 0) {
                return error;
            }
            IRUVC_LOG(SDK_LOG_ERROR, "the camera has no %ux%u mode at %d frames a second",
                      param->width, param->height, param->fps);
            return static_cast<int>(IRUVC_ERR_PARAM);
        }
        // The native type object itself: a type of our own making could be matched loosely.
        HRESULT hr = state.reader->SetCurrentMediaType(video_stream, nullptr, type);
        type->Release();
        if (FAILED(hr)) {
            return report_hr("choosing the camera's mode", hr);
        }
        mf_box_open(box, param->frame_size);
        mf_callback_t* cb = state.callback;
        {
            std::lock_guard<std::mutex> hold(cb->gate);
            cb->fourcc = static_cast<uint32_t>(param->stream_tag);
            cb->width = param->width;
            cb->height = param->height;
            cb->stride = stride;
            cb->changed = false;
            cb->spare.assign(param->frame_size, 0);
            cb->armed = true;
            hr = state.reader->ReadSample(video_stream, 0, nullptr, nullptr, nullptr, nullptr);
            if (FAILED(hr)) {
                cb->armed = false;
            }
        }
        if (FAILED(hr)) {
            mf_box_close(box);
            return report_hr("asking for the first frame", hr);
        }
        // A camera in use elsewhere, or blocked by the privacy setting, opens fine and fails
        // only here; the callback has said why.
        int rc = mf_box_wait_first(box, first_frame_wait_ms);
        if (rc < 0) {
            if (rc == IRUVC_ERR_TIMEOUT) {
                IRUVC_LOG(SDK_LOG_ERROR, "no first frame from the camera within %u ms",
                          first_frame_wait_ms);
            }
            stop_reading(state);
            mf_box_close(box);
            return rc;
        }
        state.streaming = true;
        return 0;
    });
}

int mf_frame_get(void* self, void* frame_buf, uint32_t frame_size, uint32_t timeout_ms)
{
    if (frame_buf == nullptr || frame_size == 0) {
        return IRUVC_ERR_PARAM;
    }
    char why[200] = "";
    int rc = mf_box_take(&camera(self).box, frame_buf, frame_size, timeout_ms, why, sizeof why);
    if (rc < 0 && why[0] != '\0') {
        IRUVC_LOG(SDK_LOG_ERROR, "the camera sent %s", why);
    } else if (rc == IRUVC_ERR_TIMEOUT) {
        IRUVC_LOG(SDK_LOG_DEBUG, "no frame from the camera within %u ms", timeout_ms);
    }
    return rc;
}

int mf_stream_close(void* self)
{
    mf_camera_t& c = camera(self);
    return run_on_worker(c, [&c] {
        if (!c.state.streaming) {
            return static_cast<int>(IRUVC_ERR_STATE);
        }
        stop_reading(c.state);
        mf_box_close(&c.box);
        c.state.streaming = false;
        return 0;
    });
}

void mf_close(void* self)
{
    mf_camera_t& c = camera(self);
    run_on_worker(c, [&c] {
        close_device(c);
        return 0;
    });
}

void mf_release(void* self)
{
    mf_camera_t* c = &camera(self);
    run_on_worker(*c, [c] { return release_job(*c); });
    delete c;
}

int mf_command(void* self, const uvc_command_t* cmd)
{
    (void)cmd;
    return backend_command_not_supported(&camera(self).command_warned, "a Media Foundation camera");
}

// A camera's identity is its symbolic link, which names its serial, or else its USB port: it
// stays the same while the camera is unplugged.
const uvc_backend_t backend = {"media-foundation", mf_init,  mf_list,         mf_device_path,
                               mf_info_get,        mf_open,  mf_stream_start, mf_frame_get,
                               mf_stream_close,    mf_close, mf_release,      mf_command,
                               mf_device_path};

} // namespace

const uvc_backend_t* mf_backend(void)
{
    return &backend;
}
