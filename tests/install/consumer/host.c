/* A host built outside the source tree against an installed quillet: it starts capture, waits
   for the first frame and checks that both buffers were written with a plausible frame.
   Exit status 0 on success, 1 with a reason on standard error. Capture's own lines go to
   standard output; it writes ../libs_version.txt, so run it in a folder of its own. */
#include <quillet.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
static void nap(void)
{
    Sleep(10);
}
#else
#include <time.h>
static void nap(void)
{
    struct timespec ten_ms = {0, 10 * 1000 * 1000};
    nanosleep(&ten_ms, NULL);
}
#endif

enum { picture_bytes = 192 * 256 * 3, temperature_values = 256 * 192 };

static uint8_t picture[picture_bytes];
static uint16_t temperature[temperature_values];

/* Capture's threads are still running in the library: leave without the static destructors
   that exit() would run under them. */
static void leave(int status)
{
    fflush(stdout);
    fflush(stderr);
    _Exit(status);
}

int main(void)
{
    /* ExpData writes nothing where there is no frame: 0xffff (4095 degrees) is no frame's. */
    memset(temperature, 0xff, sizeof temperature);
    memset(picture, 0x5a, sizeof picture);
    Init();
    int waited = 0;
    for (;;) {
        void* p = picture;
        void* t = temperature;
        ExpData(&p, &t);
        if (temperature[0] != 0xffff) {
            break;
        }
        if (++waited > 3000) {
            fprintf(stderr, "consumer: no frame within 30 s\n");
            leave(1);
        }
        nap();
    }
    double lowest = 1e9;
    double highest = -1e9;
    for (int i = 0; i < temperature_values; ++i) {
        double celsius = temperature[i] / 16.0 - 273.15;
        lowest = celsius < lowest ? celsius : lowest;
        highest = celsius > highest ? celsius : highest;
    }
    size_t untouched = 0;
    for (int i = 0; i < picture_bytes; ++i) {
        untouched += picture[i] == 0x5a;
    }
    fprintf(stderr,
            "consumer: frame after %d polls, %.2f C to %.2f C, %zu picture bytes unchanged\n",
            waited, lowest, highest, untouched);
    /* a room: nothing below -40 C or above 200 C, some contrast, and a picture written over */
    if (lowest < -40.0 || highest > 200.0 || highest - lowest < 1.0 ||
        untouched > picture_bytes / 4) {
        fprintf(stderr, "consumer: the frame is not a camera frame\n");
        leave(1);
    }
    leave(0);
    return 0;
}
