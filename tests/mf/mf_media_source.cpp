/*
 * Plays a live camera with one video stream to a source reader, driven through Media Foundation's
 * event queues. The constructor builds the presentation from the given types. Start then announces
 * the stream on the source's queue and reports both as started, and from there each RequestSample
 * takes the next sample from the source and queues it as MEMediaSample on the stream's own queue.
 * The sample list and the position in it sit in the source, under its lock. Shutdown ends the
 * supply and closes both queues.
 */
#include "mf_media_source.h"

#include <mfapi.h>
#include <mferror.h>

#include <atomic>
#include <mutex>

#include "mf_fakes.h"

namespace {

struct fake_media_stream_t;

// Deletes itself when the last reference goes. It holds a counted reference to its stream, while
// the stream points back without one, so the two form no cycle that would keep both alive.
struct fake_media_source_t : public IMFMediaSource {
    std::atomic<ULONG> refs{1};
    IMFMediaEventQueue* queue = nullptr;
    IMFPresentationDescriptor* descriptor = nullptr;
    IMFStreamDescriptor* stream_descriptor = nullptr;
    fake_media_stream_t* stream = nullptr; // made at the first Start

    // Under lock, between the reader's threads.
    std::mutex lock;
    // One reference each, from the constructor to the destructor. Handing a sample out only moves
    // next; the list keeps its entry.
    std::vector<IMFSample*> samples;
    size_t next = 0;
    // Set by Shutdown and never cleared: from then on take() answers null even if samples are
    // left.
    bool shut_down = false;

    fake_media_source_t(const std::vector<IMFMediaType*>& types,
                        const std::vector<IMFSample*>& given);
    virtual ~fake_media_source_t();

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        // One pointer serves all three ids, because IMFMediaSource derives from
        // IMFMediaEventGenerator and that from IUnknown.
        if (iid == IID_IUnknown || iid == IID_IMFMediaEventGenerator || iid == IID_IMFMediaSource) {
            *out = static_cast<IMFMediaSource*>(this);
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
        // fetch_sub gives the count before the subtraction, hence the - 1. The result is kept in a
        // local because refs no longer exists once the object has deleted itself.
        ULONG left = refs.fetch_sub(1) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override
    {
        return queue->GetEvent(flags, event);
    }
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override
    {
        return queue->BeginGetEvent(callback, state);
    }
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override
    {
        return queue->EndGetEvent(result, event);
    }
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID ext, HRESULT hr,
                            const PROPVARIANT* value) override
    {
        return queue->QueueEventParamVar(type, ext, hr, value);
    }
    STDMETHODIMP GetCharacteristics(DWORD* c) override
    {
        *c = MFMEDIASOURCE_IS_LIVE;
        return S_OK;
    }
    STDMETHODIMP CreatePresentationDescriptor(IMFPresentationDescriptor** out) override
    {
        // The copy has its own stream selection, so a caller that deselects the stream does not
        // change what the next caller gets. The stream descriptor inside is shared, not copied.
        return descriptor->Clone(out);
    }
    STDMETHODIMP Start(IMFPresentationDescriptor*, const GUID*, const PROPVARIANT*) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override
    {
        return MF_E_INVALID_STATE_TRANSITION;
    }
    STDMETHODIMP Shutdown() override;

    // The next sample, with one reference for the caller; null when they are used up.
    IMFSample* take()
    {
        // The test and the step forward happen under one lock, so two requests at once cannot get
        // the same sample. With two samples, next goes 0, 1, 2 and the third call answers null.
        std::lock_guard<std::mutex> hold(lock);
        if (shut_down || next >= samples.size()) {
            return nullptr;
        }
        IMFSample* s = samples[next++];
        s->AddRef();
        return s;
    }
};

// Has a queue of its own because a reader listens to the stream and to the source separately. The
// source must still be alive when RequestSample, GetMediaSource or GetStreamDescriptor is called,
// since all three go through the uncounted pointer.
struct fake_media_stream_t : public IMFMediaStream {
    std::atomic<ULONG> refs{1};
    IMFMediaEventQueue* queue = nullptr;
    fake_media_source_t* source = nullptr; // not owned: the source owns the stream

    fake_media_stream_t(fake_media_source_t* s) : source(s)
    {
        MFCreateEventQueue(&queue);
    }
    virtual ~fake_media_stream_t()
    {
        queue->Release();
    }
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IMFMediaEventGenerator || iid == IID_IMFMediaStream) {
            *out = static_cast<IMFMediaStream*>(this);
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
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override
    {
        return queue->GetEvent(flags, event);
    }
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override
    {
        return queue->BeginGetEvent(callback, state);
    }
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override
    {
        return queue->EndGetEvent(result, event);
    }
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID ext, HRESULT hr,
                            const PROPVARIANT* value) override
    {
        return queue->QueueEventParamVar(type, ext, hr, value);
    }
    STDMETHODIMP GetMediaSource(IMFMediaSource** out) override
    {
        *out = source;
        source->AddRef();
        return S_OK;
    }
    STDMETHODIMP GetStreamDescriptor(IMFStreamDescriptor** out) override
    {
        *out = source->stream_descriptor;
        (*out)->AddRef();
        return S_OK;
    }
    STDMETHODIMP RequestSample(IUnknown* token) override
    {
        IMFSample* sample = source->take();
        if (sample == nullptr) {
            return S_OK; // a stalled camera: the request is never answered
        }
        // The token tells the requester which request a sample answers, so it has to travel on the
        // sample as an attribute. A request without one leaves the sample's attributes alone.
        if (token != nullptr) {
            sample->SetUnknown(MFSampleExtension_Token, token);
        }
        HRESULT hr = queue->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample);
        // The queued event holds its own reference, so the one from take() is given back whether
        // or not queueing worked.
        sample->Release();
        return hr;
    }
};

// types needs at least one entry: the first becomes the stream's current type.
fake_media_source_t::fake_media_source_t(const std::vector<IMFMediaType*>& types,
                                         const std::vector<IMFSample*>& given)
    : samples(given)
{
    for (IMFSample* s : samples) {
        s->AddRef();
    }
    MFCreateEventQueue(&queue);
    // A copy, since MFCreateStreamDescriptor wants a pointer to changeable entries and types is
    // const.
    std::vector<IMFMediaType*> list(types);
    MFCreateStreamDescriptor(0, static_cast<DWORD>(list.size()), list.data(), &stream_descriptor);
    IMFMediaTypeHandler* handler = nullptr;
    stream_descriptor->GetMediaTypeHandler(&handler);
    handler->SetCurrentMediaType(list[0]);
    handler->Release();
    MFCreatePresentationDescriptor(1, &stream_descriptor, &descriptor);
    // Selected before anyone clones the descriptor, so each clone starts with the stream chosen.
    descriptor->SelectStream(0);
    fake_mf().sources_alive++;
}

fake_media_source_t::~fake_media_source_t()
{
    for (IMFSample* s : samples) {
        s->Release();
    }
    if (stream != nullptr) {
        stream->Release();
    }
    descriptor->Release();
    stream_descriptor->Release();
    queue->Release();
    fake_mf().sources_alive--;
}

HRESULT fake_media_source_t::Start(IMFPresentationDescriptor*, const GUID*, const PROPVARIANT*)
{
    // The stream is made once and kept. A later Start announces the same object as updated, not
    // new, and goes on at next without rewinding the samples.
    bool fresh = stream == nullptr;
    if (fresh) {
        stream = new fake_media_stream_t(this);
    }
    queue->QueueEventParamUnk(fresh ? MENewStream : MEUpdatedStream, GUID_NULL, S_OK,
                              static_cast<IMFMediaStream*>(stream));
    PROPVARIANT empty;
    PropVariantInit(&empty);
    // Queued after the stream's announcement, so a reader knows the stream by the time it hears
    // that the source runs. The empty value carries no start time.
    queue->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, &empty);
    stream->queue->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, &empty);
    return S_OK;
}

HRESULT fake_media_source_t::Stop()
{
    PROPVARIANT empty;
    PropVariantInit(&empty);
    // There is no stream to tell if Stop comes before the first Start.
    if (stream != nullptr) {
        stream->queue->QueueEventParamVar(MEStreamStopped, GUID_NULL, S_OK, &empty);
    }
    queue->QueueEventParamVar(MESourceStopped, GUID_NULL, S_OK, &empty);
    return S_OK;
}

HRESULT fake_media_source_t::Shutdown()
{
    {
        // Held for the flag alone and released before the queues are shut down, so take() on
        // another thread never waits for that.
        std::lock_guard<std::mutex> hold(lock);
        shut_down = true;
    }
    fake_mf().sources_shut_down++;
    if (stream != nullptr) {
        stream->queue->Shutdown();
    }
    queue->Shutdown();
    return S_OK;
}

} // namespace

IMFMediaSource* fake_media_source(const std::vector<IMFMediaType*>& types,
                                  const std::vector<IMFSample*>& samples)
{
    return new fake_media_source_t(types, samples);
}
