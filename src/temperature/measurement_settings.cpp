/*
 * Fills measurement and region records with defaults, judges them against fixed limits, and
 * translates between their integer codes and words. A host's region array goes through
 * regions_read first, which turns records of either size into whole ones, and then through
 * regions_check, which judges each record alone before comparing names and references across the
 * set. The checks stop at the first problem, put one line of text in the caller's buffer and
 * return -1; they don't alter the records they judge. Nothing is kept between calls: the
 * file-level data are constant limits and word tables indexed by code.
 */
#include "temperature/measurement_settings.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Stands for "not set" in the fields that allow it: a window at the air's temperature, a region
// using the camera's emissivity, a threshold or rise that is off. NaN compares unequal even to
// itself, so such fields have to be tested with std::isnan.
const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Limits in degrees C for reflected_c, air_c and a window_c that is set. Region thresholds are not
// held to them: those need only not be infinite, or be finite when a warning uses them.
constexpr double lowest_c = -100.0;
constexpr double highest_c = 2000.0;

// Indexed directly by the kind's code, so the order is fixed: 0 spot, 1 box, 2 line, 3 mask. A new
// kind needs its word at its own index and a higher kind_count, or both lookups miss it.
const char* const kind_names[] = {"spot", "box", "line", "mask"};
constexpr int32_t kind_count = 4;

// by QUILLET_ALARM_* value + 1: below -1, clear 0, above 1, warning 2, rising 3
const char* const alarm_names[] = {"below", "clear", "above", "warning", "rising"};

// Indexed by the QUILLET_VALUE_* code (0 default, 1 max, 2 min, 3 mean); reordering the words
// would change what existing codes and texts mean.
const char* const value_names[] = {"default", "max", "min", "mean"};

// Limits for a region's timing in seconds. The dwell is held to its limit on every region, the
// window only where a rise alarm is on.
constexpr double longest_dwell_s = 3600.0;
constexpr double shortest_window_s = 1.0;
constexpr double longest_window_s = 600.0;

// Returns -1 whatever happens to the text, so a check can end with "return refuse(...)". A caller
// that wants no text may pass a null buffer or size 0; text too long for the buffer is cut and
// still ends in NUL.
int refuse(char* reason, size_t reason_size, const char* format, ...)
{
    if (reason != nullptr && reason_size > 0) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(reason, reason_size, format, args);
        va_end(args);
    }
    return -1;
}

// "value is outside lo - hi", "value: a number is needed, not NaN" or 0
int check_range(const char* field, double value, double lo, double hi, char* reason,
                size_t reason_size)
{
    // NaN gets its own wording here; the range test below would refuse it as well, but with the
    // misleading text "nan is outside".
    if (std::isnan(value)) {
        return refuse(reason, reason_size, "%s: a number is needed, not NaN", field);
    }
    // Both ends belong to the range: an emissivity of 0.01 or 1 passes, while 1.5 gives
    // "emissivity 1.5 is outside 0.01 - 1".
    if (!(value >= lo && value <= hi)) {
        return refuse(reason, reason_size, "%s %g is outside %g - %g", field, value, lo, hi);
    }
    return 0;
}

// Spelled out as ASCII ranges rather than isalnum, whose answer depends on the process's locale.
// Quotes and spaces are excluded, so an accepted name can stand between quotes in a reason.
bool name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The name's length when it ends inside the field, else QUILLET_REGION_NAME_BYTES
size_t name_length(const quillet_region_t* r)
{
    // The search is bounded by the field because a host's record may lack the NUL; strlen would
    // run on into the following fields.
    const void* end = std::memchr(r->name, '\0', QUILLET_REGION_NAME_BYTES);
    return end == nullptr ? QUILLET_REGION_NAME_BYTES
                          : static_cast<size_t>(static_cast<const char*>(end) - r->name);
}

// Width and height are one past the last pixel: with 256 x 192, (255, 191) is inside and (256, 0)
// is not.
bool inside(int32_t x, int32_t y)
{
    return x >= 0 && x < MEASUREMENT_WIDTH && y >= 0 && y < MEASUREMENT_HEIGHT;
}

// The region's own problem, or 0; label is "region 2 \"pipe\"" (or without the name when that
// is what is wrong)
int region_check(const quillet_region_t* r, int index, char* reason, size_t reason_size)
{
    // Only the whole record passes here. One of the older size has to go through regions_read
    // first, since the fields read below lie beyond its end.
    if (r->size != sizeof(quillet_region_t)) {
        return refuse(reason, reason_size,
                      "region %d: size %u, expected %u (or %u, the older record)", index,
                      static_cast<unsigned>(r->size), static_cast<unsigned>(sizeof *r),
                      static_cast<unsigned>(QUILLET_REGION_SIZE_V1));
    }
    // The name is judged before everything else because the later messages print it with %s, which
    // needs both a NUL inside the field and printable characters.
    const size_t length = name_length(r);
    if (length == 0) {
        return refuse(reason, reason_size, "region %d: no name", index);
    }
    if (length >= QUILLET_REGION_NAME_BYTES) {
        return refuse(reason, reason_size, "region %d: name longer than %d characters", index,
                      QUILLET_REGION_NAME_BYTES - 1);
    }
    for (size_t i = 0; i < length; ++i) {
        if (!name_char(r->name[i])) {
            const unsigned char c = static_cast<unsigned char>(r->name[i]);
            char shown[8];
            // A visible character is shown in quotes, others as hex: a space gives "byte 20". That
            // longest form is 7 characters, which with the NUL fills the 8 bytes of shown exactly.
            std::snprintf(shown, sizeof shown, c > 0x20 && c < 0x7f ? "'%c'" : "byte %02X", c);
            return refuse(reason, reason_size,
                          "region %d: name has %s at %u (only A-Z a-z 0-9 _ -)", index, shown,
                          static_cast<unsigned>(i));
        }
    }
    // from here on the name is printable and names the region
    char label[QUILLET_REGION_NAME_BYTES + 24];
    std::snprintf(label, sizeof label, "region %d \"%s\"", index, r->name);
    // A region called air could never be referred to, because reference_check takes that word as
    // the air temperature before it looks at names.
    if (std::strcmp(r->name, QUILLET_REFERENCE_AIR) == 0) {
        return refuse(reason, reason_size,
                      "%s: the name air is reserved (a reference to the air temperature)", label);
    }
    if (region_kind_name(r->kind) == nullptr) {
        return refuse(reason, reason_size, "%s: unknown kind %d (0 spot, 1 box, 2 line, 3 mask)",
                      label, r->kind);
    }
    // The kind is known from here on, which the tests below depend on. Every kind uses the first
    // point; the second is ignored for a spot, so leftover values there do no harm.
    if (!inside(r->x0, r->y0)) {
        return refuse(reason, reason_size, "%s: point (%d, %d) is outside the %d x %d frame", label,
                      r->x0, r->y0, MEASUREMENT_WIDTH, MEASUREMENT_HEIGHT);
    }
    if (r->kind != QUILLET_REGION_SPOT && !inside(r->x1, r->y1)) {
        return refuse(reason, reason_size, "%s: point (%d, %d) is outside the %d x %d frame", label,
                      r->x1, r->y1, MEASUREMENT_WIDTH, MEASUREMENT_HEIGHT);
    }
    // Box and mask need their corners in order, and equal corners are allowed: x0 = x1 and y0 = y1
    // is a single pixel. A line may run in either direction, so it is left out.
    if ((r->kind == QUILLET_REGION_BOX || r->kind == QUILLET_REGION_MASK) &&
        (r->x0 > r->x1 || r->y0 > r->y1)) {
        return refuse(reason, reason_size, "%s: inverted %s (x0 %d, y0 %d past x1 %d, y1 %d)",
                      label, region_kind_name(r->kind), r->x0, r->y0, r->x1, r->y1);
    }
    // NaN passes as "use the camera's emissivity"; a number has to lie in the same range as the
    // camera's own.
    if (!std::isnan(r->emissivity) && !(r->emissivity >= 0.01 && r->emissivity <= 1.0)) {
        return refuse(reason, reason_size,
                      "%s: emissivity %g is outside 0.01 - 1 (NaN: the camera's)", label,
                      r->emissivity);
    }
    if (std::isinf(r->above_c) || std::isinf(r->below_c)) {
        return refuse(reason, reason_size, "%s: %s is infinite (NaN: no alarm)", label,
                      std::isinf(r->above_c) ? "above_c" : "below_c");
    }
    // Written as "not inside the range" so that NaN, for which every comparison is false, is
    // refused too. The dwell test further down relies on the same form.
    if (!(r->hysteresis_k >= 0.0 && r->hysteresis_k <= 100.0)) {
        return refuse(reason, reason_size, "%s: hysteresis_k %g is outside 0 - 100", label,
                      r->hysteresis_k);
    }
    // Bits outside the two known ones are refused rather than ignored: 4 or -1 fails, 0 to 3 pass.
    if ((r->warn & ~(QUILLET_WARN_ABOVE | QUILLET_WARN_BELOW)) != 0) {
        return refuse(reason, reason_size, "%s: unknown warn %d (1 above, 2 below, 3 both)", label,
                      r->warn);
    }
    const bool warn_above = (r->warn & QUILLET_WARN_ABOVE) != 0;
    const bool warn_below = (r->warn & QUILLET_WARN_BELOW) != 0;
    // A level matters only when its bit is set; with warn 1, warn_below_c may stay NaN. If both
    // are wrong, the message names warn_above_c.
    if ((warn_above && !std::isfinite(r->warn_above_c)) ||
        (warn_below && !std::isfinite(r->warn_below_c))) {
        const bool first = warn_above && !std::isfinite(r->warn_above_c);
        return refuse(reason, reason_size, "%s: %s %g: a warning level needs a finite number",
                      label, first ? "warn_above_c" : "warn_below_c",
                      first ? r->warn_above_c : r->warn_below_c);
    }
    if (!(r->dwell_s >= 0.0 && r->dwell_s <= longest_dwell_s)) {
        return refuse(reason, reason_size, "%s: dwell_s %g is outside 0 - %g", label, r->dwell_s,
                      longest_dwell_s);
    }
    // NaN and 0 both mean no rise alarm. A negative or infinite rate counts as switched on here,
    // so that the next test can refuse it.
    const bool rise = !std::isnan(r->rise_k_per_min) && r->rise_k_per_min != 0.0;
    if (rise && !(r->rise_k_per_min > 0.0 && std::isfinite(r->rise_k_per_min))) {
        return refuse(reason, reason_size,
                      "%s: rise_k_per_min %g is not above 0 (0 or NaN: no rise alarm)", label,
                      r->rise_k_per_min);
    }
    // Skipped while the rise alarm is off, so a window of 0 passes then; with a rate of 5 K per
    // minute it has to be 1 to 600 s.
    if (rise && !(r->rise_window_s >= shortest_window_s && r->rise_window_s <= longest_window_s)) {
        return refuse(reason, reason_size, "%s: rise_window_s %g is outside %g - %g", label,
                      r->rise_window_s, shortest_window_s, longest_window_s);
    }
    if (region_value_name(r->value) == nullptr) {
        return refuse(reason, reason_size, "%s: unknown value %d (0 default, 1 max, 2 min, 3 mean)",
                      label, r->value);
    }
    // Only the NUL is checked here, as the name it refers to may belong to a later region.
    // reference_check depends on this when it uses strcmp on the field.
    const void* reference_end = std::memchr(r->reference, '\0', QUILLET_REGION_NAME_BYTES);
    if (reference_end == nullptr) {
        return refuse(reason, reason_size, "%s: reference longer than %d characters", label,
                      QUILLET_REGION_NAME_BYTES - 1);
    }
    // A mask carrying any of these is refused instead of having them dropped. Since a mask can't
    // have a reference either, no chain of references passes through one.
    if (r->kind == QUILLET_REGION_MASK && (!std::isnan(r->above_c) || !std::isnan(r->below_c) ||
                                           r->warn != 0 || rise || r->reference[0] != '\0')) {
        return refuse(reason, reason_size,
                      "%s: a mask has no alarm (no threshold, warning, rise or reference)", label);
    }
    return 0;
}

// The index of the region of that name among the first count, or -1
int region_named(const quillet_region_t* regions, int count, const char* name)
{
    for (int i = 0; i < count; ++i) {
        if (std::strncmp(regions[i].name, name, QUILLET_REGION_NAME_BYTES) == 0) {
            return i;
        }
    }
    return -1;
}

// A region's reference against the whole set: unknown, its own, a mask, a circle
int reference_check(const quillet_region_t* regions, int count, int index, char* reason,
                    size_t reason_size)
{
    // Runs only after every region passed region_check and names proved unique, so the names and
    // references end inside their fields and a name picks out one region.
    const quillet_region_t& r = regions[index];
    if (r.reference[0] == '\0' || std::strcmp(r.reference, QUILLET_REFERENCE_AIR) == 0) {
        return 0;
    }
    // Unlike names, a reference's characters have not been checked, so unprintable ones are
    // written as \xNN. Four output bytes for each input byte is the worst case, and the loop stops
    // while there is still room for one such group and its NUL.
    char shown[QUILLET_REGION_NAME_BYTES * 4];
    size_t at = 0;
    for (size_t i = 0; r.reference[i] != '\0' && at + 5 < sizeof shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(r.reference[i]);
        at += static_cast<size_t>(std::snprintf(shown + at, sizeof shown - at,
                                                c > 0x20 && c < 0x7f ? "%c" : "\\x%02X", c));
    }
    shown[at] = '\0';
    const int target = region_named(regions, count, r.reference);
    if (target < 0) {
        return refuse(reason, reason_size,
                      "region %d \"%s\": reference \"%s\" is no region of this set (nor air)",
                      index, r.name, shown);
    }
    // Caught before the walk below, which would otherwise report it as a circle of one.
    if (target == index) {
        return refuse(reason, reason_size, "region %d \"%s\": a region cannot be its own reference",
                      index, r.name);
    }
    if (regions[target].kind == QUILLET_REGION_MASK) {
        return refuse(reason, reason_size,
                      "region %d \"%s\": reference \"%s\" is a mask, which has no mean", index,
                      r.name, shown);
    }
    // each region has at most one reference: following them from here either ends or comes back
    std::string path = r.name;
    int at_region = target;
    // The bound is for circles that don't contain this region. With a -> b, b -> c, c -> b, the
    // walk from a goes round b and c until the steps run out and returns 0; the call for b then
    // finds b -> c -> b and refuses the set.
    for (int steps = 0; steps <= count; ++steps) {
        path += " -> ";
        path += regions[at_region].name;
        if (at_region == index) {
            return refuse(reason, reason_size, "region %d \"%s\": references go in a circle (%s)",
                          index, r.name, path.c_str());
        }
        // An empty reference or "air" matches no region, since names can't be either, so both end
        // the chain. An unknown name ends it too and is reported when its own region is checked.
        const int next = region_named(regions, count, regions[at_region].reference);
        if (next < 0) {
            return 0;
        }
        at_region = next;
    }
    return 0;
}

} // namespace

void measurement_defaults(quillet_measurement_t* m)
{
    if (m == nullptr) {
        return;
    }
    // Clearing the whole record sets the five planck constants to 0, which measurement_check
    // accepts as the built-in band.
    std::memset(m, 0, sizeof *m);
    m->size = sizeof *m;
    m->emissivity = 1.0;
    m->reflected_c = 20.0;
    m->air_c = 20.0;
    m->humidity = 0.5;
    m->distance_m = 0.0;
    m->window_transmission = 1.0;
    m->window_c = not_a_number;
}

void region_defaults(quillet_region_t* r)
{
    if (r == nullptr) {
        return;
    }
    // Clearing leaves name and reference empty and both points at (0, 0). An empty reference means
    // none, but an empty name is refused by regions_check, so a defaulted region has to be named
    // before it can be set.
    std::memset(r, 0, sizeof *r);
    r->size = sizeof *r;
    r->kind = QUILLET_REGION_SPOT;
    r->emissivity = not_a_number;
    r->above_c = not_a_number;
    r->below_c = not_a_number;
    r->hysteresis_k = 0.5;
    r->warn_above_c = not_a_number;
    r->warn_below_c = not_a_number;
    r->dwell_s = 0.0;
    r->rise_k_per_min = not_a_number;
    r->rise_window_s = 60.0;
    r->value = QUILLET_VALUE_DEFAULT;
    r->warn = 0;
}

int measurement_check(const quillet_measurement_t* m, char* reason, size_t reason_size)
{
    if (m == nullptr) {
        return refuse(reason, reason_size, "no measurement settings");
    }
    if (m->size != sizeof *m) {
        return refuse(reason, reason_size, "measurement settings of size %u, expected %u",
                      static_cast<unsigned>(m->size), static_cast<unsigned>(sizeof *m));
    }
    // The || stops at the first field that fails, so the reason is not overwritten by a later one.
    if (check_range("emissivity", m->emissivity, 0.01, 1.0, reason, reason_size) != 0 ||
        check_range("reflected_c", m->reflected_c, lowest_c, highest_c, reason, reason_size) != 0 ||
        check_range("air_c", m->air_c, lowest_c, highest_c, reason, reason_size) != 0 ||
        check_range("humidity", m->humidity, 0.0, 1.0, reason, reason_size) != 0 ||
        check_range("distance_m", m->distance_m, 0.0, 10000.0, reason, reason_size) != 0 ||
        check_range("window_transmission", m->window_transmission, 0.01, 1.0, reason,
                    reason_size) != 0) {
        return -1;
    }
    // NaN means the window is at the air's temperature, so it must skip check_range, which refuses
    // NaN.
    if (!std::isnan(m->window_c) &&
        check_range("window_c", m->window_c, lowest_c, highest_c, reason, reason_size) != 0) {
        return -1;
    }
    // Either all five are 0, or they form a full set. {0, 0, 0, 0, 5} is not all zero, so it is
    // refused for its first constant. The fifth may have either sign but, like the others, must be
    // finite.
    const double* p = m->planck;
    bool all_zero = true;
    for (int i = 0; i < 5; ++i) {
        if (!std::isfinite(p[i])) {
            return refuse(reason, reason_size, "planck[%d]: a finite number is needed, not %g", i,
                          p[i]);
        }
        all_zero = all_zero && p[i] == 0.0;
    }
    if (!all_zero && !(p[0] > 0.0 && p[1] > 0.0 && p[2] > 0.0 && p[3] >= 0.0)) {
        return refuse(reason, reason_size,
                      "planck %g,%g,%g,%g,%g: R1, R2 and B must be above 0 and F not below 0 "
                      "(all 0: the 8-14 um band)",
                      p[0], p[1], p[2], p[3], p[4]);
    }
    return 0;
}

// Works in two passes: the first judges each region alone and its name against the earlier ones,
// the second follows references. A reference may point to a later region, so the second can't
// start until the whole set has passed the first.
int regions_check(const quillet_region_t* regions, int count, char* reason, size_t reason_size)
{
    if (count < 0 || count > QUILLET_MAX_REGIONS) {
        return refuse(reason, reason_size, "%d regions: 0 - %d may be set", count,
                      QUILLET_MAX_REGIONS);
    }
    if (count > 0 && regions == nullptr) {
        return refuse(reason, reason_size, "%d regions but no array", count);
    }
    for (int i = 0; i < count; ++i) {
        if (region_check(&regions[i], i, reason, reason_size) != 0) {
            return -1;
        }
        // Regions up to i have passed region_check, so strcmp finds an end in both names. Case
        // counts: "Pipe" and "pipe" are two names.
        for (int j = 0; j < i; ++j) {
            if (std::strcmp(regions[j].name, regions[i].name) == 0) {
                return refuse(reason, reason_size, "region %d \"%s\": the name of region %d too", i,
                              regions[i].name, j);
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        if (reference_check(regions, count, i, reason, reason_size) != 0) {
            return -1;
        }
    }
    return 0;
}

int regions_read(const quillet_region_t* regions, int count, quillet_region_t* out, char* reason,
                 size_t reason_size)
{
    // Tested before regions[0] is touched; count 0 then returns without using either array, so
    // both may be null.
    if (count < 0 || count > QUILLET_MAX_REGIONS) {
        return refuse(reason, reason_size, "%d regions: 0 - %d may be set", count,
                      QUILLET_MAX_REGIONS);
    }
    if (count == 0) {
        return 0;
    }
    if (regions == nullptr || out == nullptr) {
        return refuse(reason, reason_size, "%d regions but no array", count);
    }
    // The first record's size sets the distance between records. Indexing regions[i] would step by
    // the whole size and land in the wrong place in an array of older records.
    const uint32_t stride = regions[0].size;
    if (stride != sizeof(quillet_region_t) && stride != QUILLET_REGION_SIZE_V1) {
        return refuse(
            reason, reason_size, "region 0: size %u, expected %u (or %u, the older record)",
            static_cast<unsigned>(stride), static_cast<unsigned>(sizeof(quillet_region_t)),
            static_cast<unsigned>(QUILLET_REGION_SIZE_V1));
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(regions);
    for (int i = 0; i < count; ++i) {
        // The size is copied out of the record's first bytes, as a record found by byte offset is
        // not an element of a quillet_region_t array.
        const unsigned char* record = bytes + static_cast<size_t>(i) * stride;
        uint32_t size = 0;
        std::memcpy(&size, record, sizeof size);
        if (size != stride) {
            return refuse(reason, reason_size,
                          "region %d: size %u, but region 0's is %u (one size for the array)", i,
                          static_cast<unsigned>(size), static_cast<unsigned>(stride));
        }
        // The order matters: defaults first, then the host's bytes over the front, so that fields
        // past a shorter record keep their defaults. The copy also brings the host's size, which
        // is why it is set again afterwards. out must not overlap regions. If record 2 has a
        // different size, out[0] and out[1] are already filled, so out counts only after a return
        // of 0.
        region_defaults(&out[i]);
        std::memcpy(&out[i], record, stride);
        out[i].size = sizeof(quillet_region_t);
    }
    return 0;
}

const char* region_kind_name(int32_t kind)
{
    // The null result for an unknown code doubles as the validity test in region_check.
    return kind >= 0 && kind < kind_count ? kind_names[kind] : nullptr;
}

int32_t region_kind_from_name(const char* name)
{
    // A null name skips the loop and gives the same answer as an unknown word. The match is exact,
    // including case.
    for (int32_t kind = 0; name != nullptr && kind < kind_count; ++kind) {
        if (std::strcmp(name, kind_names[kind]) == 0) {
            return kind;
        }
    }
    return -1;
}

const char* region_alarm_name(int32_t alarm)
{
    // Codes start at -1, hence the + 1: below is -1 and reads index 0, rising is 3 and reads index
    // 4.
    return alarm >= QUILLET_ALARM_BELOW && alarm <= QUILLET_ALARM_RISING ? alarm_names[alarm + 1]
                                                                         : nullptr;
}

int32_t region_alarm_from_name(const char* name)
{
    for (int32_t alarm = QUILLET_ALARM_BELOW; name != nullptr && alarm <= QUILLET_ALARM_RISING;
         ++alarm) {
        if (std::strcmp(name, alarm_names[alarm + 1]) == 0) {
            return alarm;
        }
    }
    // -1 can't mean "unknown" here as it does in the other lookups, because it is the code for
    // below.
    return -2;
}

const char* region_value_name(int32_t value)
{
    // As with kinds, region_check takes null to mean that the code is not valid.
    return value >= QUILLET_VALUE_DEFAULT && value <= QUILLET_VALUE_MEAN ? value_names[value]
                                                                         : nullptr;
}

int32_t region_value_from_name(const char* name)
{
    for (int32_t value = QUILLET_VALUE_DEFAULT; name != nullptr && value <= QUILLET_VALUE_MEAN;
         ++value) {
        if (std::strcmp(name, value_names[value]) == 0) {
            return value;
        }
    }
    return -1;
}
