#include "capture/capture.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <pthread.h>

#include "capture/camera_open.h"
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

// Set by the first Init; a second Init in the same process starts nothing, since capture owns
// process-wide state (the frame semaphores, the published frame, the export buffers).
std::atomic<bool> init_called{false};

// Written by the capture thread as it starts and returns; read by test hosts.
std::atomic<int> current_capture_state{CAPTURE_NOT_STARTED};

// Waits for one character on standard input; the end of input (or none at all) ends the wait.
void wait_for_character(void)
{
    char c = 0;
    while (true) {
        int got = platform_stdin_read(&c, 1, 1000);
        if (got != 0) {
            return;
        }
    }
}

// Starts a thread with default attributes; reports a failure, which the caller handles.
bool start_thread(pthread_t* tid, void* (*routine)(void*), void* arg, const char* name)
{
    int rst = pthread_create(tid, nullptr, routine, arg);
    if (rst != 0) {
        out_printf("pthread_create %s:%d\n", name, rst);
        return false;
    }
    return true;
}

}  // namespace

void print_library_versions(void)
{
    const char* lines[5] = {banner, irproc_version(), irparse_version(), irtemp_version(),
                            libiruvc_version()};
    for (const char* line : lines) {
        out_line(line != nullptr ? line : "");
    }
    const char* path = platform_version_file_path();
    FILE* file = std::fopen(path, "wb");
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

void* capture_main(void* arg)
{
    (void)arg;
    current_capture_state.store(CAPTURE_RUNNING);
    print_library_versions();
    set_library_log_level(1);
    int ir_product_type = 2;
    export_buffers_allocate();

    stream_frame_info_t stream_frame_info;
    std::memset(&stream_frame_info, 0, sizeof stream_frame_info);

    if (ir_camera_open(&stream_frame_info.camera_param, ir_product_type) < 0) {
        out_line("ir camera open failed!\n");
        wait_for_character();
        current_capture_state.store(CAPTURE_FINISHED);
        return nullptr;
    }
    // Without its buffers the stream would be cut into nowhere; that is a failed start.
    if (setup_stream_frame_info(&stream_frame_info, ir_product_type) < 0 ||
        ir_camera_stream_on(&stream_frame_info) < 0) {
        out_line("ir camera stream on failed!\n");
        // The camera stays open; the buffers and semaphores of a stream that never ran are
        // given back, since the record that owns them ends with this routine.
        release_frame_buffers(&stream_frame_info);
        close_frame_semaphores();
        wait_for_character();
        current_capture_state.store(CAPTURE_FINISHED);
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
    bool stream_started = start_thread(&tid_stream, stream_thread, &stream_frame_info, "stream");
    if (!stream_started) {
        // The acquisition runs on this thread instead: the stream still ends in order.
        stream_thread(&stream_frame_info);
    }
    bool cmd_started = start_thread(&tid_cmd, cmd_thread, nullptr, "cmd");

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
    out_line("EXIT");
    wait_for_character();
    current_capture_state.store(CAPTURE_FINISHED);
    return nullptr;
}

QUILLET_EXPORT void Init(void)
{
    if (init_called.exchange(true)) {
        return;
    }
    pthread_t tid_init;
    if (pthread_create(&tid_init, nullptr, capture_main, nullptr) != 0) {
        init_called.store(false);  // nothing started: a later Init may try again
        return;
    }
    // Nothing joins the capture thread: it gives its resources back itself when it ends.
    pthread_detach(tid_init);
}
