// What the image tests share.
#include "image_support.h"

#include <gtest/gtest.h>

#include "image_simd.h"
#include "irparse_kernels.h"
#include "irprocess_kernels.h"

#include <hwy/targets.h>

#include <cctype>

// Level 0 is the scalar one; level k the k-th Highway target this processor has, worst first.
std::vector<int> image_levels(void)
{
    std::vector<int> levels = {0};
    for (size_t k = 0; k < image_targets().size(); k++) {
        levels.push_back(static_cast<int>(k) + 1);
    }
    return levels;
}

// Highway's list runs best first and bit by bit, so each target kept is put at the front: best,
// middle, worst ends as worst, middle, best. The static keeps that order fixed for the whole
// process, so a level number names the same target even while image_force_level has narrowed
// Highway to one.
std::vector<int64_t> image_targets(void)
{
    // read once, before any test narrows what Highway takes the processor to have
    static const std::vector<int64_t> targets = [] {
        std::vector<int64_t> worst_first;
        for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
            // Highway's scalar target runs the scalar kernels themselves: level 0 already
            if (target != HWY_SCALAR && target != HWY_EMU128) {
                worst_first.insert(worst_first.begin(), target);
            }
        }
        return worst_first;
    }();
    return targets;
}

std::string image_level_name(int level)
{
    std::vector<int64_t> targets = image_targets();
    if (level == 0) {
        return "scalar";
    }
    if (level < 0 || level > static_cast<int>(targets.size())) {
        return "unknown";
    }
    // Level 0 has no entry in the list, so level 1 reads index 0 and the highest level the last
    // index.
    std::string name = hwy::TargetName(targets[level - 1]);
    for (char& c : name) {
        // tolower is undefined for negative values other than EOF, hence the cast through unsigned
        // char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

void image_force_level(int level)
{
    if (level == 0) {
        ASSERT_EQ(irparse_simd_force(SIMD_SCALAR), SIMD_SCALAR);
        ASSERT_EQ(irprocess_simd_force(SIMD_SCALAR), SIMD_SCALAR);
        return;
    }
    // at() throws for a level past the list; a negative level wraps to a huge index and throws
    // too.
    int64_t target = image_targets().at(static_cast<size_t>(level - 1));
    hwy::SetSupportedTargetsForTest(target);
    ASSERT_EQ(irparse_simd_force(SIMD_VECTOR), SIMD_VECTOR);
    ASSERT_EQ(irprocess_simd_force(SIMD_VECTOR), SIMD_VECTOR);
    ASSERT_EQ(simd_target(), target)
        << "Highway runs another target than " << image_level_name(level);
}

void image_reset_level(void)
{
    // Zero lifts the restriction, so Highway goes back to detecting what the processor supports.
    hwy::SetSupportedTargetsForTest(0);
    irparse_simd_force(SIMD_VECTOR);
    irprocess_simd_force(SIMD_VECTOR);
}

void for_each_level(const std::function<void(int level)>& check)
{
    for (int level : image_levels()) {
        SCOPED_TRACE("level " + image_level_name(level));
        image_force_level(level);
        check(level);
    }
    image_reset_level();
}

guarded_t guarded(size_t size)
{
    guarded_t g;
    // A size of 24 gives 64 + 24 + 64 = 152 bytes, with the destination at indexes 64 to 87.
    g.buf.assign(size + 2 * guard_bytes, guard_value);
    g.size = size;
    return g;
}

uint8_t* guarded_data(guarded_t* g)
{
    return g->buf.data() + guard_bytes;
}

std::vector<uint8_t> guarded_bytes(const guarded_t& g)
{
    return std::vector<uint8_t>(g.buf.begin() + guard_bytes, g.buf.begin() + guard_bytes + g.size);
}

bool guards_intact(const guarded_t& g)
{
    for (size_t i = 0; i < guard_bytes; i++) {
        // For a size of 24, i = 0 compares bytes 0 and 88, i = 63 bytes 63 and 151. A stray write
        // of the guard value itself goes unnoticed.
        if (g.buf[i] != guard_value || g.buf[guard_bytes + g.size + i] != guard_value) {
            return false;
        }
    }
    return true;
}

bool untouched(const guarded_t& g)
{
    for (uint8_t b : g.buf) {
        if (b != guard_value) {
            return false;
        }
    }
    return true;
}
