// Helpers of the display tests: test-owned display buffers, frames, and bounded waits.
#ifndef QUILLET_TESTS_PIPELINE_DISPLAY_FIXTURE_H
#define QUILLET_TESTS_PIPELINE_DISPLAY_FIXTURE_H

#include <chrono>
#include <functional>
#include <stdint.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/display_thread.h"
#include "support/test_capture.h"

// The display buffers as the display thread would have them, but owned by the test: filled
// with a marker so that a test sees which bytes were written. Hands them back on destruction.
class display_buffers_test : public ::testing::Test {
  protected:
    static constexpr uint8_t marker = 0x5A;

    void make_buffers(size_t pixels)
    {
        tmp_storage.assign(pixels * 3, 0xC3);
        out_storage.assign(pixels * 3, marker);
        test_capture()->display_tmp = tmp_storage.data();
        test_capture()->display_out = out_storage.data();
    }

    void TearDown() override
    {
        test_capture()->display_tmp = nullptr;
        test_capture()->display_out = nullptr;
    }

    std::vector<uint8_t> tmp_storage;
    std::vector<uint8_t> out_storage;
};

// Standard output captured for the life of the record or until text() is called: an ASSERT
// that leaves a test early must not leave the capture on, or gtest's own report is lost.
class stdout_capture_t {
  public:
    stdout_capture_t()
    {
        ::testing::internal::CaptureStdout();
    }

    std::string text(void)
    {
        if (active) {
            active = false;
            captured = ::testing::internal::GetCapturedStdout();
        }
        return captured;
    }

    ~stdout_capture_t()
    {
        text();
    }

  private:
    bool active = true;
    std::string captured;
};

// A Y14 picture of 14-bit samples from a fixed seed, with one coldest sample (0) at
// cold_index and one hottest (16383) at hot_index; every other sample lies strictly between.
std::vector<uint16_t> make_y14_frame(size_t pixels, size_t cold_index, size_t hot_index);

// Loops until the condition holds or the time is up; true if it held.
bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

#endif
