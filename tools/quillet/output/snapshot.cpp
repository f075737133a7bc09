/*
 * Checks that a folder can take files, then writes a snapshot's files into it. Each snapshot is
 * encoded in memory and written one file at a time: the oriented picture, the raw temperature
 * frame, and the CSV if wanted. The first failure ends the sequence, and files already written
 * stay in the folder.
 */
#include "output/snapshot.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "output/frame.h"
#include "output/out_files.h"
#include "output/png_write.h"

int prepare_output_folder(const std::string& folder, std::string* error)
{
    // With an error code passed in, these filesystem calls report failure through it instead of
    // throwing.
    std::error_code ec;
    std::filesystem::path path(folder);
    if (!std::filesystem::is_directory(path, ec)) {
        std::filesystem::create_directories(path, ec);
        if (ec) {
            *error = ec.message();
            return -1;
        }
        if (!std::filesystem::is_directory(path, ec)) {
            *error = "not a folder";
            return -1;
        }
    }
    // Only a real write shows that the folder takes files, since an existing one may be read-only.
    // The probe is empty and is removed again.
    std::string probe = (path / ".quillet-write-test").string();
    if (write_file_replacing(probe, std::vector<uint8_t>(), error) != 0) {
        return -1;
    }
    std::remove(probe.c_str());
    return 0;
}

namespace {

std::string frame_path(const std::string& folder, int snapshot, const char* suffix)
{
    char name[64];
    // Padded to at least four digits: snapshot 7 with "-raw.png" gives frame-0007-raw.png, and
    // 12345 simply runs wider.
    std::snprintf(name, sizeof name, "frame-%04d%s", snapshot, suffix);
    return (std::filesystem::path(folder) / name).string();
}

} // namespace

int write_snapshot(const std::string& folder, int snapshot, bool csv, const uint8_t* picture,
                   const view_orientation_t& orientation, const uint16_t* temperature,
                   std::string* error, const float* celsius)
{
    std::vector<uint8_t> shown;
    int width = 0;
    int height = 0;
    // The size comes back from the turn, as a quarter turn swaps width and height. Only the
    // picture is oriented; the raw frame and the CSV keep the sensor's layout.
    view_orient_exported(picture, orientation, &shown, &width, &height);
    std::vector<uint8_t> png;
    if (png_encode_bgr8(shown.data(), width, height, &png) != 0) {
        *error = "cannot encode the picture";
        return -1;
    }
    if (write_new_file(frame_path(folder, snapshot, ".png"), png, error) != 0) {
        return -1;
    }
    if (png_encode_gray16(temperature, camera_columns, camera_rows, &png) != 0) {
        *error = "cannot encode the temperature frame";
        return -1;
    }
    if (write_new_file(frame_path(folder, snapshot, "-raw.png"), png, error) != 0) {
        return -1;
    }
    if (csv) {
        std::string text = celsius != nullptr ? celsius_csv(celsius) : frame_csv(temperature);
        std::vector<uint8_t> bytes(text.begin(), text.end());
        if (write_new_file(frame_path(folder, snapshot, ".csv"), bytes, error) != 0) {
            return -1;
        }
    }
    return 0;
}
