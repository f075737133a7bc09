/* A host of libquillet in plain C: starts capture, waits for a few frames, prints what it got,
 * stops, and says why capture ended.
 *
 *   quillet_example_host [CAMERA [FRAMES]]      e.g. quillet_example_host sim 10
 *
 * CAMERA is "auto", "sim", "sim-fast", ... (default: QUILLET_CAMERA, else auto).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillet.h"

/* Degrees Celsius of a raw temperature (1/16 kelvin). */
static double celsius(uint16_t raw)
{
    return raw / 16.0 - 273.15;
}

int main(int argc, char** argv)
{
    const char* camera = argc > 1 ? argv[1] : NULL;
    int wanted = argc > 2 ? atoi(argv[2]) : 5;

    /* The caller's buffers: the library copies each frame into them. */
    static uint8_t picture[QUILLET_BGR_BYTES];
    static uint16_t temperature[QUILLET_TEMPERATURE_BYTES / 2];

    quillet_options_t options;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.camera = camera;
    options.frame_budget = 0; /* until quillet_stop */
    options.flags = 0;        /* the library reads no input and prints nothing */

    int rc = quillet_start(&options);
    if (rc != QUILLET_OK) {
        quillet_status_t status;
        memset(&status, 0, sizeof status);
        status.size = sizeof status;
        quillet_status(&status);
        fprintf(stderr, "host: cannot start: %s (camera library code %d)\n", quillet_error_text(rc),
                (int)status.start_error);
        return 1;
    }

    quillet_frame_t frame;
    memset(&frame, 0, sizeof frame);
    frame.size = sizeof frame;
    frame.bgr_image = picture;
    frame.temperature = temperature;
    frame.raw = NULL; /* not wanted here */

    uint64_t last = 0;
    int got = 0;
    while (got < wanted) {
        /* Wakes as soon as a frame newer than the last one is cut; 2 s at most. */
        rc = quillet_wait_frame(&frame, last, 2000);
        if (rc != QUILLET_OK) {
            fprintf(stderr, "host: %s\n", quillet_error_text(rc));
            break;
        }
        if (frame.sequence != last + 1) {
            printf("host: missed %llu frame(s)\n", (unsigned long long)(frame.sequence - last - 1));
        }
        last = frame.sequence;
        got++;
        /* The centre of the temperature frame: row 96, column 128. */
        printf("host: frame %llu at %.3f s, centre %.2f C\n", (unsigned long long)frame.sequence,
               frame.timestamp_ns / 1e9, celsius(temperature[96 * 256 + 128]));
    }

    /* Returns once every capture thread has left; capture could be started again after it. */
    quillet_stop();

    quillet_status_t status;
    memset(&status, 0, sizeof status);
    status.size = sizeof status;
    quillet_status(&status);
    static const char* const reasons[] = {"not ended", "frame budget", "fetch failures", "stopped",
                                          "start failed"};
    int reason = status.end_reason >= 0 && status.end_reason <= 4 ? status.end_reason : 0;
    printf("host: %d frame(s) taken of %llu cut; capture ended: %s\n", got,
           (unsigned long long)status.frames, reasons[reason]);
    return got == wanted ? 0 : 1;
}
