// quillet.dll as a host loads it: found by name and by ordinal, exporting nothing else,
// importing only Windows' own libraries, and writing nothing before Init.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "windows_support.h"

namespace {

// Loads the DLL once into the test process and checks it from two sides: through GetProcAddress,
// as a host would, and by reading the export and import tables straight from the mapped image. The
// tests share that one module handle and leave no other state behind. No test here calls Init,
// which the ExpData test depends on, since a DLL initialised earlier in the same process would no
// longer be in the state it checks.
typedef void(init_fn)(void);
typedef void(exp_data_fn)(void**, void**);

HMODULE load_quillet()
{
    // The static local makes the load happen on the first call only. A failed load is kept as null
    // too, so each test asserts the handle before using it.
    static HMODULE dll = LoadLibraryW(native_path(QUILLET_DLL).c_str());
    return dll;
}

// A module handle is the address at which the image is mapped, so the headers can be read in
// place: the DOS header's e_lfanew leads to the NT headers, whose optional header holds the
// directories. The addresses found there are offsets from that same base, not pointers.
const IMAGE_DATA_DIRECTORY& directory(HMODULE dll, int entry)
{
    auto base = reinterpret_cast<const uint8_t*>(dll);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return nt->OptionalHeader.DataDirectory[entry];
}

FARPROC by_ordinal(HMODULE dll, WORD ordinal)
{
    // GetProcAddress takes its second argument as an ordinal when only the low 16 bits are set, so
    // the number travels in the pointer itself.
    return GetProcAddress(dll, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal)));
}

TEST(WindowsDll, ExportsExpDataAtOneInitAtTwoTheHostInterfaceAfterAndNothingElse)
{
    HMODULE dll = load_quillet();
    ASSERT_NE(nullptr, dll) << "LoadLibraryW " << QUILLET_DLL << ": error " << GetLastError();
    // Position gives the ordinal: index 0 is ordinal 1. Hosts may link by number, so a new export
    // goes at the end; inserting or reordering shifts the ordinals after it and fails the
    // comparison below.
    const char* const by_number[] = {"ExpData",
                                     "Init",
                                     "quillet_start",
                                     "quillet_wait_frame",
                                     "quillet_stop",
                                     "quillet_status",
                                     "quillet_error_text",
                                     "quillet_list_devices",
                                     "quillet_open",
                                     "quillet_camera_wait_frame",
                                     "quillet_camera_status",
                                     "quillet_camera_stop",
                                     "quillet_close",
                                     "quillet_measurement_defaults",
                                     "quillet_set_measurement",
                                     "quillet_camera_set_measurement",
                                     "quillet_set_regions",
                                     "quillet_camera_set_regions",
                                     "quillet_region_defaults",
                                     "quillet_set_settings",
                                     "quillet_camera_set_settings",
                                     "quillet_wait_devices",
                                     "quillet_region_defaults_sized"};
    const WORD count = static_cast<WORD>(sizeof by_number / sizeof by_number[0]);
    std::vector<std::string> by_name;
    for (WORD ordinal = 1; ordinal <= count; ordinal++) {
        const char* name = by_number[ordinal - 1];
        // A null entry stands for a gap in the numbering: the ordinal must resolve to nothing, and
        // it stays out of by_name, so it counts towards NumberOfFunctions but not NumberOfNames.
        if (name == nullptr) {
            EXPECT_EQ(nullptr, by_ordinal(dll, ordinal)) << "ordinal " << ordinal;
            continue;
        }
        by_name.push_back(name);
        FARPROC named = GetProcAddress(dll, name);
        ASSERT_NE(nullptr, named) << name;
        EXPECT_EQ(named, by_ordinal(dll, ordinal)) << name;
    }
    // With 23 entries in the table, ordinal 24 must not resolve.
    EXPECT_EQ(nullptr, by_ordinal(dll, static_cast<WORD>(count + 1)));

    const IMAGE_DATA_DIRECTORY& entry = directory(dll, IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(0u, entry.VirtualAddress);
    auto base = reinterpret_cast<const uint8_t*>(dll);
    auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    EXPECT_EQ(1u, exports->Base);
    // Together with the name count below, this catches an export added to the DLL but not to the
    // list, which the lookups above would miss.
    EXPECT_EQ(count, exports->NumberOfFunctions);
    ASSERT_EQ(by_name.size(), exports->NumberOfNames);
    // The name table is sorted, capitals first.
    std::sort(by_name.begin(), by_name.end());
    auto names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (size_t i = 0; i < by_name.size(); i++) {
        EXPECT_STREQ(by_name[i].c_str(), reinterpret_cast<const char*>(base + names[i]));
    }
}

TEST(WindowsDll, ImportsOnlyWindowsOwnLibraries)
{
    HMODULE dll = load_quillet();
    ASSERT_NE(nullptr, dll);
    const IMAGE_DATA_DIRECTORY& entry = directory(dll, IMAGE_DIRECTORY_ENTRY_IMPORT);
    auto base = reinterpret_cast<const uint8_t*>(dll);
    std::vector<std::string> imported;
    // The import table carries no count; a descriptor whose Name is zero ends it.
    for (auto d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + entry.VirtualAddress);
         d->Name != 0; d++) {
        std::string name = reinterpret_cast<const char*>(base + d->Name);
        for (auto& c : name) {
            // DLL names are case-insensitive on Windows and may be stored in either case, so they
            // are lowered before comparing.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        imported.push_back(name);
    }
    EXPECT_FALSE(imported.empty());
    std::string all;
    for (const auto& name : imported) {
        all += name + " ";
    }
    // the compiler's runtime (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) and the image
    // libraries (OpenCV, libpng, zlib1) are linked in; none may be needed beside the DLL
    for (const auto& name : imported) {
        // compare yields 0 when the first three characters are "lib", so this one check rejects
        // libstdc++-6.dll and libpng alike.
        EXPECT_NE(0u, name.compare(0, 3, "lib")) << all;
        EXPECT_EQ(std::string::npos, name.find("opencv")) << all;
        EXPECT_NE("zlib1.dll", name) << all;
        // FFmpeg, for recordings, is linked in too
        for (const char* ffmpeg : {"avcodec", "avformat", "avutil"}) {
            EXPECT_EQ(std::string::npos, name.find(ffmpeg)) << all;
        }
    }
    EXPECT_NE(std::string::npos, all.find("kernel32.dll")) << all;
    // Media Foundation is loaded at run time, so the DLL still loads where it is missing
    for (const char* mf : {"mfplat.dll", "mf.dll", "mfreadwrite.dll"}) {
        // Whole names are compared here, unlike the substring searches above.
        EXPECT_EQ(imported.end(), std::find(imported.begin(), imported.end(), mf)) << all;
    }
}

TEST(WindowsDll, ExpDataBeforeInitWritesNothing)
{
    HMODULE dll = load_quillet();
    ASSERT_NE(nullptr, dll);
    auto exp_data =
        reinterpret_cast<exp_data_fn*>(reinterpret_cast<void*>(GetProcAddress(dll, "ExpData")));
    ASSERT_NE(nullptr, exp_data);
    // The 64 extra bytes past each buffer show an overrun as well as a write inside it. The two
    // fill values differ, so neither buffer's pattern can pass for the other's.
    std::vector<uint8_t> picture(147456 + 64, 0xA5);
    std::vector<uint8_t> temperature(98304 + 64, 0x5A);
    void* picture_ptr = picture.data();
    void* temperature_ptr = temperature.data();
    for (int i = 0; i < 3; i++) {
        exp_data(&picture_ptr, &temperature_ptr);
    }
    EXPECT_EQ(picture.data(), picture_ptr);
    EXPECT_EQ(temperature.data(), temperature_ptr);
    EXPECT_EQ(std::vector<uint8_t>(picture.size(), 0xA5), picture);
    EXPECT_EQ(std::vector<uint8_t>(temperature.size(), 0x5A), temperature);
}

} // namespace
