// What the image tests share: running a check at every instruction-set level, and destination
// buffers with guard bytes on both sides.
#ifndef QUILLET_TESTS_IMAGE_SUPPORT_H
#define QUILLET_TESTS_IMAGE_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The levels this processor runs, lowest (the scalar reference) first.
std::vector<int> image_levels(void);

// The name of a level for test messages.
std::string image_level_name(int level);

// Runs check with both libraries forced to each level in turn, naming the level in failures;
// leaves them at the processor's best.
void for_each_level(const std::function<void(int level)>& check);

// A destination of size bytes between two runs of guard bytes.
struct guarded_t {
    std::vector<uint8_t> buf;
    size_t size;
};

const size_t guard_bytes = 64;
const uint8_t guard_value = 0xA5;

// A destination filled with the guard value throughout.
guarded_t guarded(size_t size);

// The destination itself.
uint8_t* guarded_data(guarded_t* g);

// The destination's bytes.
std::vector<uint8_t> guarded_bytes(const guarded_t& g);

// True when no byte before or after the destination was written.
bool guards_intact(const guarded_t& g);

// True when not one byte of the destination or its guards was written.
bool untouched(const guarded_t& g);

#endif
