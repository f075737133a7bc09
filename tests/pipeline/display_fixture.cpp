/*
 * Builds repeatable Y14 frames and waits for conditions with a time limit, for the display tests.
 */
#include "display_fixture.h"

#include <random>

std::vector<uint16_t> make_y14_frame(size_t pixels, size_t cold_index, size_t hot_index)
{
    std::mt19937 gen(20240611u);
    // Leaves out 0 and 16383, so the two extremes written below stay unique. Both indexes must be
    // below pixels and differ, or the hot value replaces the cold one.
    std::uniform_int_distribution<int> sample(1, 16382);
    std::vector<uint16_t> frame(pixels);
    for (uint16_t& s : frame) {
        s = static_cast<uint16_t>(sample(gen));
    }
    frame[cold_index] = 0;
    frame[hot_index] = 16383;
    return frame;
}

bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
