// What the image tests share: running a check at every level and Highway target, and destination
// buffers with guard bytes on both sides.
#ifndef QUILLET_TESTS_IMAGE_SUPPORT_H
#define QUILLET_TESTS_IMAGE_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The levels this processor runs: 0, the scalar reference, then one a Highway target it has,
// worst first.
std::vector<int> image_levels(void);

// The Highway targets compiled in that this processor runs, worst first (level k is the k-th).
std::vector<int64_t> image_targets(void);

// Makes both libraries run at level: their scalar kernels, or their vector kernels on Highway's
// target of that level alone.
void image_force_level(int level);

// Both libraries back at their vector kernels on the processor's best target.
void image_reset_level(void);

// The name of a level for test messages.
std::string image_level_name(int level);

// Runs check with both libraries forced to each level in turn, naming the level in failures;
// leaves them at their vector kernels on the processor's best target.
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
