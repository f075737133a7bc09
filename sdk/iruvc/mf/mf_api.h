// The seam between the Media Foundation camera and Windows: every Media Foundation function the
// backend calls goes through an mf_api_t table. The real table is filled at run time from
// mfplat.dll, mf.dll and mfreadwrite.dll (LoadLibrary and GetProcAddress), so that quillet.dll
// imports none of them and still loads on Windows editions without Media Foundation. A test
// installs its own table (fake devices behind a fake enumeration, a scripted source reader)
// before it calls the library.
//
// The functions behave like the ones they stand for: an HRESULT, objects handed out with one
// reference the caller owns.
#ifndef QUILLET_SDK_IRUVC_MF_API_H
#define QUILLET_SDK_IRUVC_MF_API_H

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

typedef struct mf_api_t {
    HRESULT(WINAPI* startup)(ULONG version, DWORD flags); // MFStartup
    HRESULT(WINAPI* shutdown)(void);                      // MFShutdown
    HRESULT(WINAPI* create_attributes)(IMFAttributes** attributes, UINT32 size);
    // MFEnumDeviceSources: an array of activation objects, freed with CoTaskMemFree.
    HRESULT(WINAPI* enum_device_sources)
    (IMFAttributes* attributes, IMFActivate*** sources, UINT32* count);
    // MFCreateSourceReaderFromMediaSource.
    HRESULT(WINAPI* create_source_reader)
    (IMFMediaSource* source, IMFAttributes* attributes, IMFSourceReader** reader);
} mf_api_t;

// Loads the three DLLs once and fills the real table; returns null, and writes into why (at
// most why_size bytes) which DLL or function is missing, where Media Foundation is absent.
const mf_api_t* mf_real_api(char* why, size_t why_size);

// Installs the table the backend uses from its next uvc_camera_init on; null restores the real
// one. The table must outlive its use.
void mf_set_api(const mf_api_t* api);

// The table a test installed, or null for the real one.
const mf_api_t* mf_installed_api(void);

#endif
