// A media source of our own for wine's real source reader to drive: one video stream whose
// native types are a camera's, handing out the given samples one per request. With it the
// backend runs over Media Foundation's own reader, which shows the bytes come through it
// untouched with converters off.
#ifndef QUILLET_TESTS_MF_MEDIA_SOURCE_H
#define QUILLET_TESTS_MF_MEDIA_SOURCE_H

#include <windows.h>

#include <mfidl.h>

#include <vector>

// A source with one reference the caller owns; types and samples get a reference each. Once
// the samples are used up, further requests wait (a stalled camera). Counted in
// fake_mf().sources_alive and sources_shut_down.
IMFMediaSource* fake_media_source(const std::vector<IMFMediaType*>& types,
                                  const std::vector<IMFSample*>& samples);

#endif
