/*
 * Replaces the entry points of Media Foundation with a table of functions that a test can script.
 * Enumeration hands out activation objects, one of these makes a source, and the reader made on
 * that source answers reads from its own thread with the events of the script, then with endless
 * frames if a width is set. Everything meets in one fake_world_t: tests write the script and
 * failures into it, and the fakes write their counts. Call fake_mf_reset first, then fetch the
 * world and fill it. With real_reader set, the system's own reader runs on a scripted source
 * instead. Attribute stores, types and most buffers are real ones.
 */
#include "mf_fakes.h"

#include <mferror.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "mf_media_source.h"

namespace {

// The world that all fakes work on, fetched anew through fake_mf in most methods. The pointer is
// swapped without a lock, so a reset belongs between tests, when no reader thread is at work.
fake_world_t* world_ptr = new fake_world_t();

// What every fake object shares: a reference count that deletes at zero.
#define FAKE_REFCOUNT                                                                              \
    std::atomic<ULONG> refs{1};                                                                    \
    STDMETHODIMP_(ULONG) AddRef() override                                                         \
    {                                                                                              \
        return refs.fetch_add(1) + 1;                                                              \
    }                                                                                              \
    STDMETHODIMP_(ULONG) Release() override                                                        \
    {                                                                                              \
        ULONG left = refs.fetch_sub(1) - 1;                                                        \
        if (left == 0) {                                                                           \
            delete this;                                                                           \
        }                                                                                          \
        return left;                                                                               \
    }

// ---- An activation object: its attributes are a real attribute store -------------------

struct fake_activate_t : public IMFActivate {
    // The count starts at one, and that reference belongs to whoever called new: fake_enum passes
    // it on in its array, ActivateObject gives it back once QueryInterface has added the caller's.
    FAKE_REFCOUNT
    IMFAttributes* a = nullptr;
    // Index into the world's cameras, looked up only on activation, so the list must not shrink or
    // change order between enumeration and activation.
    size_t camera = 0;

    fake_activate_t(size_t index) : camera(index)
    {
        // The 4 is only the initial room; the store grows when more attributes are set.
        MFCreateAttributes(&a, 4);
        // Raised here and lowered in the destructor, so a count above zero after capture means
        // that a reference was kept. The sources and readers are counted in the same way.
        fake_mf().activates_alive++;
    }
    virtual ~fake_activate_t()
    {
        a->Release();
        fake_mf().activates_alive--;
    }
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        // The three interfaces form one line of inheritance, so the same pointer serves for each
        // of them.
        if (iid == IID_IUnknown || iid == IID_IMFAttributes || iid == IID_IMFActivate) {
            *out = static_cast<IMFActivate*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP ActivateObject(REFIID iid, void** out) override;
    // Succeeds without touching the source: a shutdown asked for here does not show in
    // sources_shut_down, which counts only calls on the source itself.
    STDMETHODIMP ShutdownObject() override
    {
        return S_OK;
    }
    STDMETHODIMP DetachObject() override
    {
        return S_OK;
    }
    // IMFAttributes, forwarded to the real store.
    STDMETHODIMP GetItem(REFGUID k, PROPVARIANT* v) override
    {
        return a->GetItem(k, v);
    }
    STDMETHODIMP GetItemType(REFGUID k, MF_ATTRIBUTE_TYPE* t) override
    {
        return a->GetItemType(k, t);
    }
    STDMETHODIMP CompareItem(REFGUID k, REFPROPVARIANT v, WINBOOL* r) override
    {
        return a->CompareItem(k, v, r);
    }
    STDMETHODIMP Compare(IMFAttributes* t, MF_ATTRIBUTES_MATCH_TYPE m, WINBOOL* r) override
    {
        return a->Compare(t, m, r);
    }
    STDMETHODIMP GetUINT32(REFGUID k, UINT32* v) override
    {
        return a->GetUINT32(k, v);
    }
    STDMETHODIMP GetUINT64(REFGUID k, UINT64* v) override
    {
        return a->GetUINT64(k, v);
    }
    STDMETHODIMP GetDouble(REFGUID k, double* v) override
    {
        return a->GetDouble(k, v);
    }
    STDMETHODIMP GetGUID(REFGUID k, GUID* v) override
    {
        return a->GetGUID(k, v);
    }
    STDMETHODIMP GetStringLength(REFGUID k, UINT32* n) override
    {
        return a->GetStringLength(k, n);
    }
    STDMETHODIMP GetString(REFGUID k, LPWSTR v, UINT32 s, UINT32* n) override
    {
        return a->GetString(k, v, s, n);
    }
    // The string comes from the real store, so the caller frees it with CoTaskMemFree just as with
    // a real activation object.
    STDMETHODIMP GetAllocatedString(REFGUID k, LPWSTR* v, UINT32* n) override
    {
        return a->GetAllocatedString(k, v, n);
    }
    STDMETHODIMP GetBlobSize(REFGUID k, UINT32* n) override
    {
        return a->GetBlobSize(k, n);
    }
    STDMETHODIMP GetBlob(REFGUID k, UINT8* b, UINT32 s, UINT32* n) override
    {
        return a->GetBlob(k, b, s, n);
    }
    STDMETHODIMP GetAllocatedBlob(REFGUID k, UINT8** b, UINT32* n) override
    {
        return a->GetAllocatedBlob(k, b, n);
    }
    STDMETHODIMP GetUnknown(REFGUID k, REFIID i, LPVOID* v) override
    {
        return a->GetUnknown(k, i, v);
    }
    STDMETHODIMP SetItem(REFGUID k, REFPROPVARIANT v) override
    {
        return a->SetItem(k, v);
    }
    STDMETHODIMP DeleteItem(REFGUID k) override
    {
        return a->DeleteItem(k);
    }
    STDMETHODIMP DeleteAllItems() override
    {
        return a->DeleteAllItems();
    }
    STDMETHODIMP SetUINT32(REFGUID k, UINT32 v) override
    {
        return a->SetUINT32(k, v);
    }
    STDMETHODIMP SetUINT64(REFGUID k, UINT64 v) override
    {
        return a->SetUINT64(k, v);
    }
    STDMETHODIMP SetDouble(REFGUID k, double v) override
    {
        return a->SetDouble(k, v);
    }
    STDMETHODIMP SetGUID(REFGUID k, REFGUID v) override
    {
        return a->SetGUID(k, v);
    }
    STDMETHODIMP SetString(REFGUID k, LPCWSTR v) override
    {
        return a->SetString(k, v);
    }
    STDMETHODIMP SetBlob(REFGUID k, const UINT8* b, UINT32 s) override
    {
        return a->SetBlob(k, b, s);
    }
    STDMETHODIMP SetUnknown(REFGUID k, IUnknown* u) override
    {
        return a->SetUnknown(k, u);
    }
    STDMETHODIMP LockStore() override
    {
        return a->LockStore();
    }
    STDMETHODIMP UnlockStore() override
    {
        return a->UnlockStore();
    }
    STDMETHODIMP GetCount(UINT32* n) override
    {
        return a->GetCount(n);
    }
    STDMETHODIMP GetItemByIndex(UINT32 i, GUID* k, PROPVARIANT* v) override
    {
        return a->GetItemByIndex(i, k, v);
    }
    STDMETHODIMP CopyAllItems(IMFAttributes* d) override
    {
        return a->CopyAllItems(d);
    }
};

// ---- A media source: nothing but its shutdown is used -----------------------------------

struct fake_source_t : public IMFMediaSource {
    FAKE_REFCOUNT
    size_t camera = 0;

    fake_source_t(size_t index) : camera(index)
    {
        fake_mf().sources_alive++;
    }
    virtual ~fake_source_t()
    {
        fake_mf().sources_alive--;
    }
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IMFMediaEventGenerator || iid == IID_IMFMediaSource) {
            *out = static_cast<IMFMediaSource*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The event methods and Start refuse, so this source cannot feed the system's reader.
    // ActivateObject makes a different one when real_reader is set.
    STDMETHODIMP GetEvent(DWORD, IMFMediaEvent**) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback*, IUnknown*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP QueueEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetCharacteristics(DWORD* c) override
    {
        *c = MFMEDIASOURCE_IS_LIVE;
        return S_OK;
    }
    STDMETHODIMP CreatePresentationDescriptor(IMFPresentationDescriptor**) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP Start(IMFPresentationDescriptor*, const GUID*, const PROPVARIANT*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP Stop() override
    {
        return S_OK;
    }
    STDMETHODIMP Pause() override
    {
        return S_OK;
    }
    STDMETHODIMP Shutdown() override
    {
        // Counts calls and not sources: shutting the same source down twice adds two.
        fake_mf().sources_shut_down++;
        return S_OK;
    }
};

// Defined down here because it needs the complete fake_source_t. A failing activate_hr of the
// camera is returned before anything is made, so no source is counted.
HRESULT fake_activate_t::ActivateObject(REFIID iid, void** out)
{
    fake_world_t& w = fake_mf();
    HRESULT hr = w.cameras[camera].activate_hr;
    if (FAILED(hr)) {
        return hr;
    }
    if (w.real_reader) {
        // The camera's types and the world's source_samples go into this source, and the script is
        // not used: with the real reader, frames come from the source and not from fake_reader_t.
        IMFMediaSource* media = fake_media_source(w.cameras[camera].types, w.source_samples);
        hr = media->QueryInterface(iid, out);
        media->Release();
        return hr;
    }
    fake_source_t* source = new fake_source_t(camera);
    hr = source->QueryInterface(iid, out);
    // The count goes 1 on new, 2 on QueryInterface, and back to 1, the caller's. If the interface
    // was refused it goes from 1 to 0 and the source is deleted here.
    source->Release();
    return hr;
}

// ---- The scripted source reader ---------------------------------------------------------

struct fake_reader_t : public IMFSourceReader {
    FAKE_REFCOUNT
    IMFMediaSource* source = nullptr;
    // Holds the reference that fake_create_reader got from the attributes, and the destructor
    // releases it. When it is null no thread is started and ReadSample refuses.
    IMFSourceReaderCallback* callback = nullptr;
    // The native types with a reference of the reader's own on each, taken from the camera when
    // the reader is made; later changes to the camera's list are not seen.
    std::vector<IMFMediaType*> types;

    // Under lock, between the callers and the reader's thread; wake is notified on changes.
    std::mutex lock;
    std::condition_variable wake;
    // Reads asked for and not yet taken up by the thread. ReadSample raises it, run lowers it and
    // Flush sets it to zero.
    int outstanding = 0;
    // A count and not a flag, so that two calls to Flush get two calls to OnFlush.
    int flushes_asked = 0;
    // Position in the script. A flush leaves it alone: cancelled reads use up no event, and the
    // next read goes on where the script stood.
    size_t next_event = 0;
    // The value of all pixels in the next endless frame, starting from the camera's endless_base.
    // It is cut to 16 bits when used, so 65535 is followed by 0.
    uint32_t endless_count = 0;
    IMFMediaType* switched = nullptr; // the type of the last FAKE_TYPE_CHANGE; not owned
    bool quit = false;
    std::thread thread;

    fake_reader_t(IMFMediaSource* s, IMFSourceReaderCallback* cb, size_t camera)
        : source(s), callback(cb)
    {
        endless_count = fake_mf().cameras[camera].endless_base;
        source->AddRef();
        for (IMFMediaType* t : fake_mf().cameras[camera].types) {
            t->AddRef();
            types.push_back(t);
        }
        fake_mf().readers_alive++;
        // The thread starts last, when the fields it reads are filled in.
        if (callback != nullptr) {
            thread = std::thread([this] { run(); });
        }
    }
    // Waits for the reader's thread, so the last Release must not come from inside OnReadSample or
    // OnFlush: the thread would then be joining itself.
    virtual ~fake_reader_t()
    {
        {
            // The inner block gives the lock back before the join. The thread needs it to wake up,
            // see quit and return.
            std::lock_guard<std::mutex> hold(lock);
            quit = true;
            wake.notify_all();
        }
        if (thread.joinable()) {
            thread.join();
        }
        for (IMFMediaType* t : types) {
            t->Release();
        }
        // Only after the join, since until then the thread may still be inside a call on this
        // object.
        if (callback != nullptr) {
            callback->Release();
        }
        source->Release();
        fake_mf().readers_alive--;
    }

    // Called with the lock held. Once the script is used up and no endless width is set there is
    // nothing to deliver, and a read simply stays pending, as with a camera that has gone quiet.
    bool have_event()
    {
        fake_world_t& w = fake_mf();
        return next_event < w.script.size() || w.endless_width != 0;
    }

    // The reader's thread. Each round serves one thing, in the order quit, flush, read. The lock
    // is let go around each callback, because a callback may call ReadSample or Flush, which take
    // the same lock, and std::mutex cannot be locked twice by one thread.
    void run()
    {
        fake_world_t& w = fake_mf();
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            // The limit is the test's to change without a word to the reader: looked at again
            // every few milliseconds.
            const auto ready = [this, &w] {
                // A negative limit means none. With a limit of 3, events go out while delivered is
                // 0, 1 or 2; after that reads stay pending until the test raises the limit, while
                // flushes are still answered.
                const int limit = w.deliver_limit.load();
                return quit || flushes_asked > 0 ||
                       (outstanding > 0 && have_event() &&
                        (limit < 0 || w.delivered.load() < limit));
            };
            while (!ready()) {
                wake.wait_for(hold, std::chrono::milliseconds(2));
            }
            if (quit) {
                return;
            }
            if (flushes_asked > 0) {
                flushes_asked--;
                // The request is used up but OnFlush is not called, which lets a test see what the
                // caller does when the answer does not come.
                if (w.flush_never) {
                    continue;
                }
                // Holds the answer back for flush_delay_ms. The wait gives up the lock, so other
                // calls go on meanwhile, and it returns true early only when the reader is being
                // destroyed.
                if (wake.wait_for(hold, std::chrono::milliseconds(w.flush_delay_ms),
                                  [this] { return quit; })) {
                    return;
                }
                hold.unlock();
                callback->OnFlush(0);
                hold.lock();
                continue;
            }
            // Lowered before the callback, so a read asked for from inside it takes the count from
            // 0 to 1 and not to 2. max_outstanding would otherwise report two reads for a caller
            // that keeps one.
            outstanding--;
            fake_event_t e{FAKE_TICK, nullptr, S_OK};
            IMFSample* made = nullptr;
            if (next_event < w.script.size()) {
                // Copies the pointers without adding a reference: samples and types in the script
                // stay the world's until fake_mf_reset.
                e = w.script[next_event++];
            } else {
                // Belongs to this round alone, which is why it is kept in made and released below;
                // a script's sample must not be.
                made = fake_sample_uniform(w.endless_width, w.endless_height,
                                           static_cast<uint16_t>(endless_count++));
                e = fake_event_t{FAKE_SAMPLE, made, S_OK};
            }
            hold.unlock();
            const DWORD index = 0;
            switch (e.kind) {
            case FAKE_SAMPLE:
                // The sample is only lent for the length of the call. A callback that wants to
                // keep it has to add a reference.
                callback->OnReadSample(S_OK, index, 0, 0, e.sample);
                break;
            case FAKE_TICK:
                callback->OnReadSample(S_OK, index, MF_SOURCE_READERF_STREAMTICK, 0, nullptr);
                break;
            case FAKE_FAILURE:
                // A failure in both places, the status and the flag. FAKE_ERROR_FLAG below reports
                // success with the flag set, so it catches a caller that looks at the status
                // alone.
                callback->OnReadSample(e.hr, index, MF_SOURCE_READERF_ERROR, 0, nullptr);
                break;
            case FAKE_ERROR_FLAG:
                callback->OnReadSample(S_OK, index, MF_SOURCE_READERF_ERROR, 0, nullptr);
                break;
            case FAKE_END:
                callback->OnReadSample(S_OK, index, MF_SOURCE_READERF_ENDOFSTREAM, 0, nullptr);
                break;
            case FAKE_TYPE_CHANGE:
                // The new type is stored before the callback, so that GetCurrentMediaType called
                // from inside it already returns the new one. The lock must be free again by then,
                // as that method takes it.
                hold.lock();
                switched = e.type;
                hold.unlock();
                callback->OnReadSample(S_OK, index, MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED, 0,
                                       e.sample);
                break;
            }
            if (made != nullptr) {
                made->Release();
            }
            // Counted once the callback has returned, and for every kind of event, not just
            // samples. Answers to a flush are not counted.
            w.delivered++;
            hold.lock();
        }
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IMFSourceReader) {
            *out = static_cast<IMFSourceReader*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP GetStreamSelection(DWORD, WINBOOL* s) override
    {
        *s = TRUE;
        return S_OK;
    }
    STDMETHODIMP SetStreamSelection(DWORD, WINBOOL) override
    {
        return S_OK;
    }
    STDMETHODIMP GetNativeMediaType(DWORD index, DWORD type_index, IMFMediaType** type) override
    {
        // The video stream can be named by its index or by the constant for the first one. Other
        // numbers are refused.
        if (index != 0 && index != static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM)) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        // This is how a caller finds the end of the list: with the seven types of
        // fake_thermal_camera, index 7 is the first to be refused.
        if (type_index >= types.size()) {
            return MF_E_NO_MORE_TYPES;
        }
        *type = types[type_index];
        (*type)->AddRef();
        return S_OK;
    }
    STDMETHODIMP GetCurrentMediaType(DWORD, IMFMediaType** type) override
    {
        std::lock_guard<std::mutex> hold(lock);
        // A type change from the script wins over the type that was set. With neither there is no
        // current type and the call fails.
        IMFMediaType* now = switched != nullptr ? switched : fake_mf().current_type.load();
        if (now == nullptr) {
            return MF_E_INVALIDREQUEST;
        }
        now->AddRef();
        *type = now;
        return S_OK;
    }
    STDMETHODIMP SetCurrentMediaType(DWORD, DWORD*, IMFMediaType* type) override
    {
        for (IMFMediaType* t : types) {
            // Compares pointers and not contents, so only an object obtained from
            // GetNativeMediaType is accepted; a copy with equal attributes is refused.
            // current_type takes no reference and relies on the camera's.
            if (t == type) {
                fake_mf().current_type = type;
                return S_OK;
            }
        }
        return MF_E_INVALIDMEDIATYPE;
    }
    STDMETHODIMP SetCurrentPosition(REFGUID, REFPROPVARIANT) override
    {
        return E_NOTIMPL;
    }
    // Returns at once and leaves the output parameters alone; the frame arrives later through
    // OnReadSample on the reader's thread.
    STDMETHODIMP ReadSample(DWORD, DWORD, DWORD*, DWORD*, LONGLONG*, IMFSample**) override
    {
        fake_world_t& w = fake_mf();
        if (callback == nullptr) {
            return E_NOTIMPL; // the backend only ever reads asynchronously
        }
        int n = ++w.reads;
        // Reads count from 1: a value of 1 refuses the first, 3 lets two through and refuses the
        // rest, 0 refuses none. A refused read is in reads but never becomes outstanding, so it
        // gets no callback.
        if (w.refuse_read_from != 0 && n >= w.refuse_read_from) {
            return MF_E_INVALIDREQUEST;
        }
        std::lock_guard<std::mutex> hold(lock);
        outstanding++;
        int seen = w.max_outstanding.load();
        // Raises the maximum without ever lowering it. If the exchange fails, seen is loaded with
        // the present value and the test is made again.
        while (outstanding > seen && !w.max_outstanding.compare_exchange_weak(seen, outstanding)) {
        }
        wake.notify_all();
        return S_OK;
    }
    STDMETHODIMP Flush(DWORD) override
    {
        fake_mf().flushes++;
        std::lock_guard<std::mutex> hold(lock);
        // The cancelled reads get no OnReadSample. One whose callback has already begun still
        // completes before OnFlush, since both come from the same thread.
        outstanding = 0; // pending reads are cancelled
        flushes_asked++;
        wake.notify_all();
        return S_OK;
    }
    STDMETHODIMP GetServiceForStream(DWORD, REFGUID, REFIID, void**) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetPresentationAttribute(DWORD, REFGUID, PROPVARIANT*) override
    {
        return E_NOTIMPL;
    }
};

// ---- A 2D buffer with a pitch of our choosing -------------------------------------------

struct fake_pitch_buffer_t : public IMFMediaBuffer, public IMF2DBuffer {
    // Both bases bring their own IUnknown, but the one pair of AddRef and Release overrides both,
    // so references through either interface share a single count.
    FAKE_REFCOUNT
    std::vector<BYTE> data; // the memory, unless it is guarded
    BYTE* base = nullptr;   // its first byte
    size_t size = 0;
    void* region = nullptr; // guarded: the pages, the last one not readable
    uint32_t width;
    uint32_t height;
    // Bytes from one row of the picture to the next. Negative when the rows lie bottom up in
    // memory.
    LONG pitch;

    fake_pitch_buffer_t(uint32_t w, uint32_t h, LONG p, bool guarded = false)
        : width(w), height(h), pitch(p)
    {
        const size_t magnitude = static_cast<size_t>(p < 0 ? -p : p);
        if (!guarded) {
            // One row's worth of pixels more than the rows need: 256x384 with a pitch of 512 gives
            // 196608 + 512 = 197120 bytes, and that is also the length that Lock reports.
            data.resize(magnitude * h + w * 2);
            base = data.data();
            size = data.size();
            return;
        }
        size = magnitude * h;
        // Access rights apply to whole pages, so the size is rounded up to pages and one more is
        // added as the guard.
        const size_t page = 4096;
        const size_t pages = (size + page - 1) / page;
        region =
            VirtualAlloc(nullptr, (pages + 1) * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        DWORD was = 0;
        // The call fails without a place to put the old protection, which is not used afterwards.
        VirtualProtect(static_cast<BYTE*>(region) + pages * page, page, PAGE_NOACCESS, &was);
        // Puts the end of the data right against the guard page. For 256x196 with a pitch of 512
        // the size is 100352, which takes 25 pages or 102400 bytes, so the data starts 2048 bytes
        // in. Reading one byte past the end then faults.
        base = static_cast<BYTE*>(region) + pages * page - size;
    }
    virtual ~fake_pitch_buffer_t()
    {
        if (region != nullptr) {
            // MEM_RELEASE requires a size of 0 and frees the entire region, guard page included.
            VirtualFree(region, 0, MEM_RELEASE);
        }
    }
    // The address of the picture's top row. With a pitch of -512 and 192 rows it lies 512 * 191 =
    // 97792 bytes after base, and each further row is 512 bytes lower.
    BYTE* scan0()
    {
        return pitch < 0 ? base + static_cast<size_t>(-pitch) * (height - 1) : base;
    }
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        // The two interfaces sit at different addresses in the object, so each needs its own cast.
        // IUnknown is given through the same base each time, because COM compares that pointer to
        // tell objects apart.
        if (iid == IID_IUnknown || iid == IID_IMFMediaBuffer) {
            *out = static_cast<IMFMediaBuffer*>(this);
        } else if (iid == IID_IMF2DBuffer) {
            *out = static_cast<IMF2DBuffer*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // Gives the lowest address and the full size with any padding, and says nothing of the pitch.
    // With a negative pitch the first bytes are the bottom row; only Lock2D leads to the top one.
    STDMETHODIMP Lock(BYTE** b, DWORD* max, DWORD* cur) override
    {
        *b = base;
        if (max != nullptr) {
            *max = static_cast<DWORD>(size);
        }
        if (cur != nullptr) {
            *cur = static_cast<DWORD>(size);
        }
        return S_OK;
    }
    STDMETHODIMP Unlock() override
    {
        return S_OK;
    }
    STDMETHODIMP GetCurrentLength(DWORD* n) override
    {
        *n = static_cast<DWORD>(size);
        return S_OK;
    }
    STDMETHODIMP SetCurrentLength(DWORD) override
    {
        return S_OK;
    }
    STDMETHODIMP GetMaxLength(DWORD* n) override
    {
        *n = static_cast<DWORD>(size);
        return S_OK;
    }
    STDMETHODIMP Lock2D(BYTE** s, LONG* p) override
    {
        *s = scan0();
        *p = pitch;
        return S_OK;
    }
    STDMETHODIMP Unlock2D() override
    {
        return S_OK;
    }
    STDMETHODIMP GetScanline0AndPitch(BYTE** s, LONG* p) override
    {
        return Lock2D(s, p);
    }
    // True only when rows follow each other without padding, top row first: 512 for a width of
    // 256. A negative pitch turns into a very large unsigned number and so compares unequal.
    STDMETHODIMP IsContiguousFormat(WINBOOL* c) override
    {
        *c = static_cast<uint32_t>(pitch) == width * 2;
        return S_OK;
    }
    // The size without padding, 256 * 2 * 192 = 98304 for a 256x192 picture, whatever the pitch
    // is.
    STDMETHODIMP GetContiguousLength(DWORD* n) override
    {
        *n = width * 2 * height;
        return S_OK;
    }
    // Refused, so a caller has to copy the rows itself by way of Lock2D and the pitch.
    STDMETHODIMP ContiguousCopyTo(BYTE*, DWORD) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP ContiguousCopyFrom(const BYTE*, DWORD) override
    {
        return E_NOTIMPL;
    }
};

// ---- The table ----------------------------------------------------------------------------

HRESULT WINAPI fake_startup(ULONG version, DWORD flags)
{
    // Counts the call and then starts the real platform, which supplies the attribute stores,
    // types and samples used by the fakes. The count goes up even if MFStartup fails.
    fake_mf().startups++;
    return MFStartup(version, flags);
}

HRESULT WINAPI fake_shutdown(void)
{
    // Passed on as well, since each successful MFStartup needs its own MFShutdown. A test can
    // compare the two counts.
    fake_mf().shutdowns++;
    return MFShutdown();
}

HRESULT WINAPI fake_create_attributes(IMFAttributes** attributes, UINT32 size)
{
    return MFCreateAttributes(attributes, size);
}

HRESULT WINAPI fake_enum(IMFAttributes* attributes, IMFActivate*** sources, UINT32* count)
{
    fake_world_t& w = fake_mf();
    w.enumerations++;
    *sources = nullptr;
    *count = 0;
    GUID type = GUID_NULL;
    // Like the real call, it needs to be told which kind of device to list; anything but video
    // capture is refused. Such a call has already been added to enumerations.
    if (FAILED(attributes->GetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, &type)) ||
        type != MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID) {
        return E_INVALIDARG;
    }
    if (FAILED(w.enum_hr)) {
        return w.enum_hr;
    }
    // No camera is a success with a count of 0 and a null array, so there is nothing for the
    // caller to free and arrays_given stays as it is.
    if (w.cameras.empty()) {
        return S_OK;
    }
    // From the COM allocator, because the caller frees the array with CoTaskMemFree. It also has
    // to release every activation object in it, used or not.
    auto array =
        static_cast<IMFActivate**>(CoTaskMemAlloc(sizeof(IMFActivate*) * w.cameras.size()));
    for (size_t i = 0; i < w.cameras.size(); ++i) {
        fake_activate_t* a = new fake_activate_t(i);
        a->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                     w.cameras[i].link.c_str());
        a->SetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, w.cameras[i].name.c_str());
        array[i] = a;
    }
    // The number of arrays the caller has to free, counted only when one is really handed out.
    w.arrays_given++;
    *sources = array;
    *count = static_cast<UINT32>(w.cameras.size());
    return S_OK;
}

HRESULT WINAPI fake_create_reader(IMFMediaSource* source, IMFAttributes* attributes,
                                  IMFSourceReader** reader)
{
    fake_world_t& w = fake_mf();
    *reader = nullptr;
    if (FAILED(w.create_reader_hr)) {
        return w.create_reader_hr;
    }
    UINT32 converters = 0;
    // Records what the caller asked for: -1 if the attribute was not given, otherwise its value.
    // The fake reader does no conversion in either case.
    w.converters_disabled =
        attributes != nullptr &&
                SUCCEEDED(attributes->GetUINT32(MF_READWRITE_DISABLE_CONVERTERS, &converters))
            ? static_cast<int>(converters)
            : -1;
    IMFSourceReaderCallback* callback = nullptr;
    if (attributes != nullptr) {
        // GetUnknown adds a reference to the callback. It either passes to fake_reader_t or is
        // released below.
        attributes->GetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, IID_IMFSourceReaderCallback,
                               reinterpret_cast<void**>(&callback));
    }
    w.had_callback = callback != nullptr;
    if (w.real_reader) {
        // The system's reader takes the callback from the attributes by itself, so the reference
        // fetched here would be one too many.
        if (callback != nullptr) {
            callback->Release();
        }
        return MFCreateSourceReaderFromMediaSource(source, attributes, reader);
    }
    // An unchecked cast: the source must come from ActivateObject with real_reader off. Changing
    // that switch between activation and this call would make the cast wrong.
    fake_source_t* fake = static_cast<fake_source_t*>(source);
    *reader = new fake_reader_t(source, callback, fake->camera);
    return S_OK;
}

const mf_api_t fake_api = {fake_startup, fake_shutdown, fake_create_attributes, fake_enum,
                           fake_create_reader};

// A plain function pointer cannot carry a value, so uniform reads it from here. One per thread,
// because a reader's thread makes endless frames while the test's thread may be making its own
// samples.
thread_local uint16_t uniform_value = 0;

uint16_t uniform(uint32_t, uint32_t)
{
    return uniform_value;
}

// Writes each value low byte first: 4000 is 0x0FA0 and becomes A0 0F. Only the width * 2 bytes of
// each row are touched, so padding keeps what it held.
void fill_rows(BYTE* scan0, LONG pitch, uint32_t width, uint32_t height,
               uint16_t (*value)(uint32_t, uint32_t))
{
    for (uint32_t r = 0; r < height; ++r) {
        // The cast keeps the product signed. Row 1 with a pitch of -512 would otherwise be
        // computed unsigned, as 4294966784, and point far outside the buffer.
        BYTE* row = scan0 + static_cast<ptrdiff_t>(r) * pitch;
        for (uint32_t c = 0; c < width; ++c) {
            uint16_t v = value(r, c);
            row[2 * c] = static_cast<BYTE>(v & 0xff);
            row[2 * c + 1] = static_cast<BYTE>(v >> 8);
        }
    }
}

// Takes over the caller's reference to the buffer. AddBuffer adds the sample's own, so after the
// release here the buffer lives exactly as long as something holds the sample or the buffer
// itself.
IMFSample* sample_of(IMFMediaBuffer* buffer)
{
    IMFSample* sample = nullptr;
    MFCreateSample(&sample);
    sample->AddBuffer(buffer);
    buffer->Release();
    return sample;
}

} // namespace

// The reference stays with the world it was taken from. After fake_mf_reset it names the old one,
// so fetch it again.
fake_world_t& fake_mf(void)
{
    return *world_ptr;
}

// Gives back the references that the world owns, on the cameras' types, the source samples and the
// script, and starts an empty world with counts at their initial values. Samples and types put
// into those lists become the world's, so a test must not release them itself.
void fake_mf_reset(void)
{
    fake_world_t* old = world_ptr;
    for (fake_camera_t& c : old->cameras) {
        for (IMFMediaType* t : c.types) {
            t->Release();
        }
    }
    for (IMFSample* s : old->source_samples) {
        s->Release();
    }
    for (fake_event_t& e : old->script) {
        // Two separate tests, as a type change may carry both a sample and a type.
        if (e.sample != nullptr) {
            e.sample->Release();
        }
        if (e.type != nullptr) {
            e.type->Release();
        }
    }
    // The old world is kept: an object of an earlier test still counted against it would
    // otherwise write to freed memory.
    world_ptr = new fake_world_t();
}

const mf_api_t* fake_mf_api(void)
{
    return &fake_api;
}

// The caller owns the type returned. The rate is a fraction, so 25 frames a second is num 25 and
// den 1.
IMFMediaType* fake_media_type(const GUID& subtype, uint32_t width, uint32_t height, uint32_t num,
                              uint32_t den)
{
    IMFMediaType* type = nullptr;
    MFCreateMediaType(&type);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    MFSetAttributeSize(type, MF_MT_FRAME_SIZE, width, height);
    MFSetAttributeRatio(type, MF_MT_FRAME_RATE, num, den);
    return type;
}

fake_camera_t fake_thermal_camera(const wchar_t* link)
{
    fake_camera_t c;
    c.link = link;
    c.name = L"USB Camera";
    // The order matters to users of this list: mf_capture_host erases index 5, the one at 50
    // frames a second. The compressed type comes first and NV12 in between, so picking a type by
    // position alone would land on the wrong format.
    c.types = {fake_media_type(MFVideoFormat_MJPG, 256, 384, 25, 1),
               fake_media_type(MFVideoFormat_YUY2, 256, 192, 25, 1),
               fake_media_type(MFVideoFormat_NV12, 256, 192, 25, 1),
               fake_media_type(MFVideoFormat_YUY2, 256, 196, 25, 1),
               fake_media_type(MFVideoFormat_YUY2, 256, 384, 25, 1),
               fake_media_type(MFVideoFormat_YUY2, 256, 384, 50, 1),
               fake_media_type(MFVideoFormat_YUY2, 256, 392, 25, 1)};
    return c;
}

IMFSample* fake_sample_2d(uint32_t width, uint32_t height, uint16_t (*value)(uint32_t, uint32_t))
{
    IMFMediaBuffer* buffer = nullptr;
    // FALSE asks for rows from the top down. Media Foundation chooses the pitch, which may be
    // larger than width * 2, so the rows are filled with what Lock2D reports.
    if (FAILED(MFCreate2DMediaBuffer(width, height, MFVideoFormat_YUY2.Data1, FALSE, &buffer))) {
        return nullptr;
    }
    IMF2DBuffer* two_d = nullptr;
    buffer->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(&two_d));
    BYTE* scan0 = nullptr;
    LONG pitch = 0;
    two_d->Lock2D(&scan0, &pitch);
    fill_rows(scan0, pitch, width, height, value);
    two_d->Unlock2D();
    two_d->Release();
    return sample_of(buffer);
}

// A flat buffer whose claimed length can differ from its contents. Length 0 means stride * height,
// 98304 for a stride of 512 and 192 rows; 1000 would give a frame cut short at 1000 bytes.
IMFSample* fake_sample_1d(uint32_t width, uint32_t height, uint32_t stride, uint32_t length,
                          uint16_t (*value)(uint32_t, uint32_t))
{
    const DWORD full = stride * height;
    const DWORD size = length != 0 ? length : full;
    IMFMediaBuffer* buffer = nullptr;
    // Room for the larger of the two, because every row is written even when the length claimed is
    // shorter.
    MFCreateMemoryBuffer(std::max(size, full), &buffer);
    BYTE* data = nullptr;
    buffer->Lock(&data, nullptr, nullptr);
    // Marks whatever the rows do not cover. Padding mistaken for pixels then reads as 0xEEEE, or
    // 61166, and shows up in a comparison.
    std::memset(data, 0xEE, std::max(size, full));
    fill_rows(data, static_cast<LONG>(stride), width, height, value);
    buffer->Unlock();
    // A new memory buffer has a current length of 0, so without this the sample would look empty.
    buffer->SetCurrentLength(size);
    return sample_of(buffer);
}

// For layouts that Media Foundation would not choose: wide padding or rows from the bottom up. The
// size of the pitch must be at least width * 2, or the rows would overlap.
IMFSample* fake_sample_pitch(uint32_t width, uint32_t height, int32_t pitch,
                             uint16_t (*value)(uint32_t, uint32_t))
{
    fake_pitch_buffer_t* buffer = new fake_pitch_buffer_t(width, height, pitch);
    std::memset(buffer->base, 0xEE, buffer->size);
    fill_rows(buffer->scan0(), pitch, width, height, value);
    return sample_of(static_cast<IMFMediaBuffer*>(buffer));
}

// The same layout with an unreadable page right after the last byte, so a copy that reads too far
// crashes the test at that point and does not pass unnoticed.
IMFSample* fake_sample_guarded(uint32_t width, uint32_t height, int32_t pitch,
                               uint16_t (*value)(uint32_t, uint32_t))
{
    fake_pitch_buffer_t* buffer = new fake_pitch_buffer_t(width, height, pitch, true);
    std::memset(buffer->base, 0xEE, buffer->size);
    fill_rows(buffer->scan0(), pitch, width, height, value);
    return sample_of(static_cast<IMFMediaBuffer*>(buffer));
}

IMFSample* fake_sample_uniform(uint32_t width, uint32_t height, uint16_t v)
{
    // Must be set on the thread that makes the sample. The rows are filled before fake_sample_2d
    // returns, so a later change of the value does not alter this sample.
    uniform_value = v;
    return fake_sample_2d(width, height, uniform);
}
