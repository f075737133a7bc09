#include "capture/capture.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <pthread.h>

#include "capture/camera_open.h"
#include "capture/session.h"
#include "capture/version.h"
#include "console/console.h"
#include "export/export.h"
#include "pipeline/display_thread.h"
#include "pipeline/stream_thread.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "quillet.h"
#include "sdk/irparse.h"
#include "sdk/irprocess.h"
#include "sdk/irtemp.h"
#include "sdk/iruvc.h"
#include "stream/camera_link.h"
#include "stream/capture_record.h"
#include "stream/stream.h"
#include "temperature/temperature_thread.h"

namespace {

const char* const banner = "quillet " QUILLET_VERSION;

// Waits for one character on standard input; the end of input (or none at all) ends the wait,
// and so does a stop of the capture.
void wait_for_character(capture_t* c)
{
    char ch = 0;
    while (!c->stream_stop_requested.load()) {
        int got = platform_stdin_read(&ch, 1, 1000);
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
void end_failed_start(capture_t* c, int code)
{
    capture_report_start_failed(c, code);
    camera_link_release(c);
    if (c->config.classic) {
        wait_for_character(c);
    }
    capture_report_left(c);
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

int ir_camera_close(capture_t* c)
{
    int rst = 0;
    if (c->is_streaming.load()) {
        rst = camera_link_stream_close(c);
        if (rst < 0) {
            return rst;
        }
        c->is_streaming.store(false);
    }
    camera_link_close(c);
    camera_link_release(c);
    return rst;
}

capture_state_t capture_state(void)
{
    capture_t* c = capture_default();
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->phase == PHASE_NEVER) {
        return CAPTURE_NOT_STARTED;
    }
    return c->left ? CAPTURE_FINISHED : CAPTURE_RUNNING;
}

void* capture_main(void* arg)
{
    capture_t* c = arg != nullptr ? static_cast<capture_t*>(arg) : capture_default();
    const capture_config_t& config = c->config;
    out_thread_quiet(config.handle);
    // The version lines and the log level are the default camera's: a camera of quillet_open
    // prints nothing and leaves the libraries' settings as they are.
    if (!config.handle) {
        print_library_versions(config.version_file);
        set_library_log_level(1);
    }
    int ir_product_type = CAPTURE_PRODUCT_TYPE;
    export_buffers_allocate(c);
    stream_set_budget(c, config.classic, config.frame_budget);
    display_set_closes_windows(c, config.classic);

    stream_frame_info_t* stream_frame_info = &c->stream_frame_info;
    std::memset(stream_frame_info, 0, sizeof *stream_frame_info);

    int rst = ir_camera_open(c, &stream_frame_info->camera_param, ir_product_type,
                             config.camera_given ? config.camera.c_str() : nullptr);
    if (rst < 0) {
        out_line("ir camera open failed!\n");
        end_failed_start(c, rst);
        return nullptr;
    }
    // Without its buffers the stream would be cut into nowhere; that is a failed start.
    rst = setup_stream_frame_info(stream_frame_info, ir_product_type);
    // A host gets the frames of the export's shape only; a stream of another shape could never
    // hand it one, so its start fails rather than leave the host waiting. Init's capture streams
    // whatever the camera sends, as it always has.
    if (rst >= 0 && !config.classic && !stream_is_exportable(stream_frame_info)) {
        std::fprintf(stderr,
                     "quillet: the camera streams %u x %u frames; a host gets frames of 256 x 384 "
                     "(a 256 x 192 picture above 256 x 192 temperatures) only\n",
                     stream_frame_info->camera_param.width, stream_frame_info->camera_param.height);
        rst = IRUVC_ERR_NOT_SUPPORTED;
        release_frame_buffers(stream_frame_info);
        camera_link_close(c);
        end_failed_start(c, rst);
        return nullptr;
    }
    if (rst >= 0) {
        rst = ir_camera_stream_on(c, stream_frame_info);
    }
    if (rst < 0) {
        out_line("ir camera stream on failed!\n");
        // The buffers and semaphores of a stream that never ran are given back, since the record
        // that owns them ends with this routine; the camera is closed with the library.
        release_frame_buffers(stream_frame_info);
        close_frame_semaphores(c);
        end_failed_start(c, rst);
        return nullptr;
    }
    // The device-command channel is the default camera's (the console's).
    if (!config.handle) {
        cmd_init();
    }

    // The acquisition thread releases the frame buffers once both consumers have left their
    // loops; a consumer that cannot be started is counted out at once, and the stream is ended
    // before it begins, since a missing consumer would never release its done semaphore.
    pthread_t tid_display, tid_temperature, tid_stream, tid_cmd;
    consumers_expect(c, 2);
    bool display_started = start_thread(&tid_display, display_thread, c, "display");
    bool temperature_started = start_thread(&tid_temperature, temperature_thread, c, "temperature");
    if (!display_started || !temperature_started) {
        c->is_streaming.store(false);
        if (!display_started) {
            consumer_leave(c);
        }
        if (!temperature_started) {
            consumer_leave(c);
        }
    }
    capture_report_streaming(c);
    bool stream_started = start_thread(&tid_stream, stream_thread, c, "stream");
    if (!stream_started) {
        // The acquisition runs on this thread instead: the stream still ends in order.
        stream_thread(c);
    }
    bool cmd_started = config.console && start_thread(&tid_cmd, cmd_thread, c, "cmd");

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
    close_frame_semaphores(c);
    camera_link_close(c);
    // A failed stream close leaves the frame buffers allocated, since the library may still
    // be filling them; once the camera is closed nothing can, and the record that owns them
    // ends with this routine.
    release_frame_buffers(stream_frame_info);
    // Given back whole, so that the next start initialises the library afresh.
    camera_link_release(c);
    out_line("EXIT");
    if (config.classic) {
        wait_for_character(c);
    }
    capture_report_left(c);
    return nullptr;
}

QUILLET_EXPORT void Init(void)
{
    session_start_classic();
}
