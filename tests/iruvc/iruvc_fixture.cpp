/*
 * Gives the libiruvc tests their shared plumbing: environment settings, redirection of standard
 * output or error into a temporary file, and a simulated camera brought up to streaming. IruvcTest
 * releases the library and clears the settings around a test, then selects sim-fast. A test can
 * then call start_sim_stream, which goes through open_sim_camera, and read frames with fetch_frame
 * into the buffer that celsius_at looks at.
 */
#include "iruvc_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#define dup _dup
#define dup2 _dup2
#define fileno _fileno
#define close _close
#else
#include <unistd.h>
#endif

namespace {

// IruvcTest clears exactly these names, so a test that sets another, such as QUILLET_SIM_FAULTS_2,
// has to remove it itself.
const char* const all_settings[] = {
    "QUILLET_CAMERA",    "QUILLET_SIM_SCENE",  "QUILLET_SIM_DEVICES",
    "QUILLET_SIM_MODES", "QUILLET_SIM_FAULTS", "QUILLET_SIM_TRACE",
    "QUILLET_SIM_FAULTS_1", "QUILLET_SIM_TRACE_1",
};

// A temporary file, deleted when closed. Windows' tmpfile names its files in the drive's root from
// a counter of the process, so test programs running side by side take the same names and one
// of them fails; GetTempFileName makes a file of its own name at once.
FILE* temporary_file()
{
#if defined(_WIN32)
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof folder, folder);
    // GetTempPathA returns the size it needs when the buffer is too small, so a length above the
    // buffer's size counts as failure.
    if (length == 0 || length > sizeof folder || GetTempFileNameA(folder, "fdc", 0, name) == 0) {
        return nullptr;
    }
    return std::fopen(name, "w+bD"); // D: deleted when the last descriptor is closed
#else
    return std::tmpfile();
#endif
}

} // namespace

void set_setting(const char* name, const char* value)
{
#if defined(_WIN32)
    // An empty value would remove the variable there; the tests that need one run on POSIX.
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

void fd_capture_begin(fd_capture_t* capture, int fd)
{
    // Text still buffered from before the capture goes to the old target; flushed later, it would
    // land in the temporary file.
    std::fflush(fd == 1 ? stdout : stderr);
    capture->fd = fd;
    capture->file = temporary_file();
    ASSERT_NE(capture->file, nullptr);
    // The duplicate keeps the old target open, since dup2 below closes what fd referred to.
    capture->saved = dup(fd);
    ASSERT_GE(capture->saved, 0);
    ASSERT_GE(dup2(fileno(capture->file), fd), 0);
}

std::string fd_capture_end(fd_capture_t* capture)
{
    // Flushed while fd still leads to the temporary file; after the switch back, the last text
    // would be missing from the result.
    std::fflush(capture->fd == 1 ? stdout : stderr);
    dup2(capture->saved, capture->fd);
    close(capture->saved);
    std::string text;
    // The redirected descriptor shared the file's position, which now stands behind the text, so
    // reading has to start over.
    std::rewind(capture->file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, capture->file)) > 0) {
        text.append(buf, n);
    }
    std::fclose(capture->file);
    capture->file = nullptr;
    return text;
}

int open_sim_camera(sim_stream_t* s, int mode_index, const char** failed_call)
{
    std::memset(s->devs, 0, sizeof s->devs);
    std::memset(s->modes, 0, sizeof s->modes);
    std::memset(&s->param, 0, sizeof s->param);
    int rc = uvc_camera_init();
    if (rc < 0) {
        *failed_call = "init";
        return rc;
    }
    rc = uvc_camera_list(s->devs);
    if (rc < 0) {
        *failed_call = "list";
        return rc;
    }
    if (rc == 0) {
        *failed_call = "list (no device)";
        return IRUVC_ERR_NO_DEVICE;
    }
    rc = uvc_camera_info_get(s->devs[0], s->modes);
    if (rc < 0) {
        *failed_call = "info_get";
        return rc;
    }
    rc = uvc_camera_open(s->devs[0]);
    if (rc < 0) {
        *failed_call = "open";
        return rc;
    }
    // mode_index must name an entry that the listing filled. For 256x384 the frame size is 256 *
    // 384 * 2 = 196608 bytes, held as 98304 two-byte samples.
    const camera_stream_info_t& m = s->modes[mode_index];
    s->param.dev_cfg = s->devs[0];
    s->param.stream_tag = m.stream_tag;
    s->param.width = m.width;
    s->param.height = m.height;
    s->param.frame_size = m.width * m.height * 2;
    s->param.fps = m.fps[0];
    s->param.timeout_ms = 1000;
    s->frame.assign(static_cast<size_t>(m.width) * m.height, 0);
    return 0;
}

void start_sim_stream(sim_stream_t* s, int mode_index)
{
    const char* failed = "";
    ASSERT_EQ(open_sim_camera(s, mode_index, &failed), 0) << failed;
    ASSERT_EQ(uvc_camera_stream_start(s->param, nullptr), 0);
    ASSERT_EQ(vdcmd_init(), 0);
}

int fetch_frame(sim_stream_t* s)
{
    return uvc_frame_get(s->frame.data());
}

double celsius_at(const sim_stream_t& s, uint32_t x, uint32_t y)
{
    // Raw samples count sixteenths of a kelvin: 4770 / 16.0 - 273.15 is 24.975. With 384 rows top
    // is 192, so y = 0 reads row 192.
    const uint32_t top = s.param.height / 2;
    return s.frame[static_cast<size_t>(top + y) * s.param.width + x] / 16.0 - 273.15;
}

void IruvcTest::SetUp()
{
    uvc_camera_release();
    for (const char* name : all_settings) {
        set_setting(name, nullptr);
    }
    // Has to follow the loop, which clears QUILLET_CAMERA too.
    set_setting("QUILLET_CAMERA", "sim-fast");
}

void IruvcTest::TearDown()
{
    uvc_camera_release();
    for (const char* name : all_settings) {
        set_setting(name, nullptr);
    }
}
