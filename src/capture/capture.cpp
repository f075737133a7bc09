#include "capture/capture.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <pthread.h>

#include "capture/camera_open.h"
#include "capture/session.h"
#include "capture/stream.h"
#include "capture/version.h"
#include "console/console.h"
#include "export/export.h"
#include "pipeline/display_thread.h"
#include "pipeline/stream_thread.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "sdk/irparse.h"
#include "sdk/irprocess.h"
#include "sdk/irtemp.h"
#include "sdk/iruvc.h"
#include "temperature/temperature_thread.h"
#include "quillet.h"

namespace {

const char* const banner = "quillet " QUILLET_VERSION;

// Written by the capture thread as it starts and returns; read by test hosts.
std::atomic<int> current_capture_state{CAPTURE_NOT_STARTED};

// Waits for one character on standard input; the end of input (or none at all) ends the wait,
// and so does a stop of the capture.
void wait_for_character(void)
{
    char c = 0;
    while (!session_stop_requested()) {
        int got = platform_stdin_read(&c, 1, 1000);
        if (got != 0) {
            return;
        }
    }
}

// Starts a thread with default attributes; reports a failure, which the caller handles.
bool start_thread(pthread_t* tid, void* (*routine)(void*), void* arg, const char* name)
{
    int rst = platform_thread_start(tid, routine, arg);
    if (rst != 0) {
        out_printf("pthread_create %s:%d\n", name, rst);
        return false;
    }
    return true;
}

// The end of a capture that never streamed: the camera library is given back, so that the
// next start initialises it afresh.
void end_failed_start(const capture_config_t& config, int code)
{
    session_start_failed(code);
    uvc_camera_release();
    if (config.classic) {
        wait_for_character();
    }
    current_capture_state.store(CAPTURE_FINISHED);
    session_capture_left();
}

}  // namespace

void print_library_versions(bool write_file)
{
    const char* lines[5] = {banner, irproc_version(), irparse_version(), irtemp_version(),
                            libiruvc_version()};
    for (const char* line : lines) {
        out_line(line != nullptr ? line : "");
    }
    if (!write_file) {
        return;
    }
    const char* path = platform_version_file_path();
    // Not inherited by a child the host starts meanwhile (close-on-exec, or not inheritable).
#if defined(_WIN32)
    FILE* file = std::fopen(path, "wbN");
#else
    FILE* file = std::fopen(path, "wbe");
#endif
    if (file == nullptr) {
        // The five lines are on standard output already; capture goes on without the file.
        out_printf("cannot write %s: %s\n", path, std::strerror(errno));
        return;
    }
    for (const char* line : lines) {
        std::fputs(line != nullptr ? line : "", file);
        std::fputc('\n', file);
    }
    std::fclose(file);
}

void set_library_log_level(int level)
{
    int mapped = (level == 0 || level == 1) ? level : 2;
    iruvc_log_register(mapped);
    irtemp_log_register(mapped);
    irproc_log_register(mapped);
    irparse_log_register(mapped);
}

int ir_camera_close(void)
{
    int rst = 0;
    if (is_streaming.load()) {
        rst = uvc_camera_stream_close();
        if (rst < 0) {
            return rst;
        }
        is_streaming.store(false);
    }
    uvc_camera_close();
    uvc_camera_release();
    return rst;
}

capture_state_t capture_state(void)
{
    return static_cast<capture_state_t>(current_capture_state.load());
}

void capture_state_starting(void)
{
    current_capture_state.store(CAPTURE_RUNNING);
}

void* capture_main(void* arg)
{
    static const capture_config_t classic_config;
    const capture_config_t& config =
        arg != nullptr ? *static_cast<const capture_config_t*>(arg) : classic_config;
    current_capture_state.store(CAPTURE_RUNNING);
    print_library_versions(config.version_file);
    set_library_log_level(1);
    int ir_product_type = CAPTURE_PRODUCT_TYPE;
    export_buffers_allocate();
    stream_set_budget(config.classic, config.frame_budget);
    display_set_closes_windows(config.classic);

    stream_frame_info_t stream_frame_info;
    std::memset(&stream_frame_info, 0, sizeof stream_frame_info);

    int rst = ir_camera_open(&stream_frame_info.camera_param, ir_product_type,
                             config.camera_given ? config.camera.c_str() : nullptr);
    if (rst < 0) {
        out_line("ir camera open failed!\n");
        end_failed_start(config, rst);
        return nullptr;
    }
    // Without its buffers the stream would be cut into nowhere; that is a failed start.
    rst = setup_stream_frame_info(&stream_frame_info, ir_product_type);
    if (rst >= 0) {
        rst = ir_camera_stream_on(&stream_frame_info);
    }
    if (rst < 0) {
        out_line("ir camera stream on failed!\n");
        // The buffers and semaphores of a stream that never ran are given back, since the record
        // that owns them ends with this routine; the camera is closed with the library.
        release_frame_buffers(&stream_frame_info);
        close_frame_semaphores();
        end_failed_start(config, rst);
        return nullptr;
    }
    cmd_init();

    // The acquisition thread releases the frame buffers once both consumers have left their
    // loops; a consumer that cannot be started is counted out at once, and the stream is ended
    // before it begins, since a missing consumer would never release its done semaphore.
    pthread_t tid_display, tid_temperature, tid_stream, tid_cmd;
    consumers_expect(2);
    bool display_started = start_thread(&tid_display, display_thread, &stream_frame_info, "display");
    bool temperature_started =
        start_thread(&tid_temperature, temperature_thread, &stream_frame_info, "temperature");
    if (!display_started || !temperature_started) {
        is_streaming.store(false);
        if (!display_started) {
            consumer_leave();
        }
        if (!temperature_started) {
            consumer_leave();
        }
    }
    session_streaming();
    bool stream_started = start_thread(&tid_stream, stream_thread, &stream_frame_info, "stream");
    if (!stream_started) {
        // The acquisition runs on this thread instead: the stream still ends in order.
        stream_thread(&stream_frame_info);
    }
    bool cmd_started = config.console && start_thread(&tid_cmd, cmd_thread, nullptr, "cmd");

    if (display_started) {
        pthread_join(tid_display, nullptr);
    }
    if (temperature_started) {
        pthread_join(tid_temperature, nullptr);
    }
    if (stream_started) {
        pthread_join(tid_stream, nullptr);
    }
    // The console never blocks in a read (it waits for input with a time-out), so once asked
    // to stop it ends within one wait; joining it keeps its exit line before "EXIT" and leaves
    // no reader of standard input behind the final wait.
    if (cmd_started) {
        cmd_request_stop();
        pthread_join(tid_cmd, nullptr);
    }
    close_frame_semaphores();
    uvc_camera_close();
    // A failed stream close leaves the frame buffers allocated, since the library may still
    // be filling them; once the camera is closed nothing can, and the record that owns them
    // ends with this routine.
    release_frame_buffers(&stream_frame_info);
    // Given back whole, so that the next start initialises the library afresh.
    uvc_camera_release();
    out_line("EXIT");
    if (config.classic) {
        wait_for_character();
    }
    current_capture_state.store(CAPTURE_FINISHED);
    session_capture_left();
    return nullptr;
}

QUILLET_EXPORT void Init(void)
{
    session_start_classic();
}
