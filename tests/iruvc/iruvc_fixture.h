// What the libiruvc tests share: a clean slate of settings for each test, an opened stream of
// the simulated camera, and the bytes a call writes to standard error or output.
#ifndef QUILLET_TESTS_IRUVC_FIXTURE_H
#define QUILLET_TESTS_IRUVC_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/iruvc.h"

// Sets (or, with a null value, removes) an environment variable.
void set_setting(const char* name, const char* value);

// Collects what is written to a file descriptor (1 or 2) between its start and its end.
typedef struct fd_capture_t {
    int fd = -1;
    int saved = -1;
    FILE* file = nullptr;
} fd_capture_t;

// Starts sending fd to a temporary file.
void fd_capture_begin(fd_capture_t* capture, int fd);

// Puts fd back and returns what was written meanwhile.
std::string fd_capture_end(fd_capture_t* capture);

// A stream of the simulated camera, opened the way capture opens it.
typedef struct sim_stream_t {
    dev_cfg_t devs[IRUVC_MAX_DEVICES];
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES];
    camera_param_t param;
    std::vector<uint16_t> frame; // where fetch_frame puts each frame
} sim_stream_t;

// Initialises, lists, opens the first device and builds the parameters of mode mode_index;
// 0 or the first failing code, which *failed_call names.
int open_sim_camera(sim_stream_t* s, int mode_index, const char** failed_call);

// open_sim_camera, then starts the stream (no callback) and prepares device commands;
// fails the test on any error.
void start_sim_stream(sim_stream_t* s, int mode_index = 2);

// Fetches one frame into s->frame.
int fetch_frame(sim_stream_t* s);

// The raw temperature of (x, y) in the lower half of the frame, in degrees Celsius.
double celsius_at(const sim_stream_t& s, uint32_t x, uint32_t y);

// Each test starts with every QUILLET_* setting unset and the library released, and ends by
// releasing it.
class IruvcTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

#endif
