/*
 * Fills measurement and region records with defaults, decides whether a caller's records may be
 * set, and translates region kinds to and from their names. A check stops at the first problem,
 * which refuse turns into a line of text and the -1 that travels back up unchanged. regions_check
 * runs region_check on each entry before comparing its name with the earlier ones, so later steps
 * can rely on what earlier ones established. Nothing is kept between calls; the file's only shared
 * data are constants.
 */
#include "temperature/measurement_settings.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Stands for "not given" in the fields that allow it: the window temperature, a region's
// emissivity and its two thresholds.
const double not_a_number = std::numeric_limits<double>::quiet_NaN();

constexpr double lowest_c = -100.0;
constexpr double highest_c = 2000.0;

// Indexed by kind, so the order must match the QUILLET_REGION_* values. A new name also needs the
// bound of 3 raised in both lookup functions below.
const char* const kind_names[] = {"spot", "box", "line"};

// Returns -1 whatever happens to the text, so a check can end with "return refuse(...)". A null or
// zero-sized buffer just gets no text; a short one gets a cut but terminated line.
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
    // Tested first because NaN would also fail the range test below and be reported as a number
    // out of range.
    if (std::isnan(value)) {
        return refuse(reason, reason_size, "%s: a number is needed, not NaN", field);
    }
    // Both ends are allowed and infinities fail. With 0.01 and 1.0 as limits, 1.0 passes and 1.5
    // gives "emissivity 1.5 is outside 0.01 - 1".
    if (!(value >= lo && value <= hi)) {
        return refuse(reason, reason_size, "%s %g is outside %g - %g", field, value, lo, hi);
    }
    return 0;
}

// Explicit ranges keep the locale out of the decision, and a byte above 0x7F fails whether char is
// signed or not.
bool name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The name's length when it ends inside the field, else QUILLET_REGION_NAME_BYTES
size_t name_length(const quillet_region_t* r)
{
    // The search is bounded by the field, so a name without a NUL is never read past its end.
    const void* end = std::memchr(r->name, '\0', QUILLET_REGION_NAME_BYTES);
    return end == nullptr ? QUILLET_REGION_NAME_BYTES
                          : static_cast<size_t>(static_cast<const char*>(end) - r->name);
}

// The last pixel inside is (255, 191).
bool inside(int32_t x, int32_t y)
{
    return x >= 0 && x < MEASUREMENT_WIDTH && y >= 0 && y < MEASUREMENT_HEIGHT;
}

// The region's own problem, or 0; label is "region 2 \"pipe\"" (or without the name when that
// is what is wrong)
int region_check(const quillet_region_t* r, int index, char* reason, size_t reason_size)
{
    // Comes before the other fields are looked at: a record of another size may have them at other
    // offsets.
    if (r->size != sizeof(quillet_region_t)) {
        return refuse(reason, reason_size, "region %d: size %u, expected %u", index,
                      static_cast<unsigned>(r->size), static_cast<unsigned>(sizeof *r));
    }
    const size_t length = name_length(r);
    if (length == 0) {
        return refuse(reason, reason_size, "region %d: no name", index);
    }
    // A length equal to the field means that no NUL was found. Such a name must be turned away
    // before it is printed with %s or given to strcmp.
    if (length >= QUILLET_REGION_NAME_BYTES) {
        return refuse(reason, reason_size, "region %d: name longer than %d characters", index,
                      QUILLET_REGION_NAME_BYTES - 1);
    }
    for (size_t i = 0; i < length; ++i) {
        if (!name_char(r->name[i])) {
            const unsigned char c = static_cast<unsigned char>(r->name[i]);
            char shown[8];
            // A visible character is shown in quotes, anything else as hex: a space in "a b" reads
            // "byte 20 at 1". That form takes seven characters and the NUL, exactly filling the
            // buffer.
            std::snprintf(shown, sizeof shown, c > 0x20 && c < 0x7f ? "'%c'" : "byte %02X", c);
            return refuse(reason, reason_size,
                          "region %d: name has %s at %u (only A-Z a-z 0-9 _ -)", index, shown,
                          static_cast<unsigned>(i));
        }
    }
    // from here on the name is printable and names the region
    char label[QUILLET_REGION_NAME_BYTES + 24];
    std::snprintf(label, sizeof label, "region %d \"%s\"", index, r->name);
    // The name lookup doubles as the validity test, so the accepted kinds are those that have a
    // name.
    if (region_kind_name(r->kind) == nullptr) {
        return refuse(reason, reason_size, "%s: unknown kind %d (0 spot, 1 box, 2 line)", label,
                      r->kind);
    }
    if (!inside(r->x0, r->y0)) {
        return refuse(reason, reason_size, "%s: point (%d, %d) is outside the %d x %d frame", label,
                      r->x0, r->y0, MEASUREMENT_WIDTH, MEASUREMENT_HEIGHT);
    }
    // A spot has one point; its x1 and y1 are ignored and may hold anything.
    if (r->kind != QUILLET_REGION_SPOT && !inside(r->x1, r->y1)) {
        return refuse(reason, reason_size, "%s: point (%d, %d) is outside the %d x %d frame", label,
                      r->x1, r->y1, MEASUREMENT_WIDTH, MEASUREMENT_HEIGHT);
    }
    // Only a box needs ordered corners, and equal ones pass. A line may run in either direction.
    if (r->kind == QUILLET_REGION_BOX && (r->x0 > r->x1 || r->y0 > r->y1)) {
        return refuse(reason, reason_size, "%s: inverted box (x0 %d, y0 %d past x1 %d, y1 %d)",
                      label, r->x0, r->y0, r->x1, r->y1);
    }
    if (!std::isnan(r->emissivity) && !(r->emissivity >= 0.01 && r->emissivity <= 1.0)) {
        return refuse(reason, reason_size,
                      "%s: emissivity %g is outside 0.01 - 1 (NaN: the camera's)", label,
                      r->emissivity);
    }
    if (std::isinf(r->above_c) || std::isinf(r->below_c)) {
        return refuse(reason, reason_size, "%s: %s is infinite (NaN: no alarm)", label,
                      std::isinf(r->above_c) ? "above_c" : "below_c");
    }
    // Written as a negated range so that NaN is refused too; this field has no "not given" value.
    if (!(r->hysteresis_k >= 0.0 && r->hysteresis_k <= 100.0)) {
        return refuse(reason, reason_size, "%s: hysteresis_k %g is outside 0 - 100", label,
                      r->hysteresis_k);
    }
    return 0;
}

} // namespace

void measurement_defaults(quillet_measurement_t* m)
{
    if (m == nullptr) {
        return;
    }
    // Clears what is not assigned below, planck included; measurement_check accepts five zeros
    // there.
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
    // Leaves the name empty, which region_check refuses, so a caller must name the region before
    // setting it.
    std::memset(r, 0, sizeof *r);
    r->size = sizeof *r;
    r->kind = QUILLET_REGION_SPOT;
    r->emissivity = not_a_number;
    r->above_c = not_a_number;
    r->below_c = not_a_number;
    r->hysteresis_k = 0.5;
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
    // The chain stops at the first field that fails, so its reason is not overwritten by a later
    // one.
    if (check_range("emissivity", m->emissivity, 0.01, 1.0, reason, reason_size) != 0 ||
        check_range("reflected_c", m->reflected_c, lowest_c, highest_c, reason, reason_size) != 0 ||
        check_range("air_c", m->air_c, lowest_c, highest_c, reason, reason_size) != 0 ||
        check_range("humidity", m->humidity, 0.0, 1.0, reason, reason_size) != 0 ||
        check_range("distance_m", m->distance_m, 0.0, 10000.0, reason, reason_size) != 0 ||
        check_range("window_transmission", m->window_transmission, 0.01, 1.0, reason,
                    reason_size) != 0) {
        return -1;
    }
    if (!std::isnan(m->window_c) &&
        check_range("window_c", m->window_c, lowest_c, highest_c, reason, reason_size) != 0) {
        return -1;
    }
    const double* p = m->planck;
    bool all_zero = true;
    for (int i = 0; i < 5; ++i) {
        if (!std::isfinite(p[i])) {
            return refuse(reason, reason_size, "planck[%d]: a finite number is needed, not %g", i,
                          p[i]);
        }
        all_zero = all_zero && p[i] == 0.0;
    }
    // Five zeros pass as a set, but a partly filled one does not: 0,0,0,0,1 is refused for its
    // first value. The fifth value need only be finite.
    if (!all_zero && !(p[0] > 0.0 && p[1] > 0.0 && p[2] > 0.0 && p[3] >= 0.0)) {
        return refuse(reason, reason_size,
                      "planck %g,%g,%g,%g,%g: R1, R2 and B must be above 0 and F not below 0 "
                      "(all 0: the 8-14 um band)",
                      p[0], p[1], p[2], p[3], p[4]);
    }
    return 0;
}

int regions_check(const quillet_region_t* regions, int count, char* reason, size_t reason_size)
{
    if (count < 0 || count > QUILLET_MAX_REGIONS) {
        return refuse(reason, reason_size, "%d regions: 0 - %d may be set", count,
                      QUILLET_MAX_REGIONS);
    }
    // A null array is fine with a count of 0, where the loop never touches it.
    if (count > 0 && regions == nullptr) {
        return refuse(reason, reason_size, "%d regions but no array", count);
    }
    for (int i = 0; i < count; ++i) {
        if (region_check(&regions[i], i, reason, reason_size) != 0) {
            return -1;
        }
        // Looking back is enough to compare every pair, and both names are known to be terminated
        // by now. Case counts: "pipe" and "Pipe" may coexist.
        for (int j = 0; j < i; ++j) {
            if (std::strcmp(regions[j].name, regions[i].name) == 0) {
                return refuse(reason, reason_size, "region %d \"%s\": the name of region %d too", i,
                              regions[i].name, j);
            }
        }
    }
    return 0;
}

const char* region_kind_name(int32_t kind)
{
    return kind >= 0 && kind < 3 ? kind_names[kind] : nullptr;
}

int32_t region_kind_from_name(const char* name)
{
    // A null name fails the loop condition at once and falls through to -1.
    for (int32_t kind = 0; name != nullptr && kind < 3; ++kind) {
        if (std::strcmp(name, kind_names[kind]) == 0) {
            return kind;
        }
    }
    return -1;
}
