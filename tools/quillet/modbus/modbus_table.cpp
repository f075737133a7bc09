/*
 * Defines the Modbus register map and converts between its registers and the camera's values and
 * settings. One table of entries drives it all: modbus_space_size sizes the arrays, modbus_fill
 * writes every entry into them, modbus_write turns written registers into new settings, and
 * modbus_table_markdown prints the map. An entry with a stride repeats once per region slot, where
 * slots count the regions that are not masks. modbus_settings_command then states the difference
 * between two settings as JSON, for the server to apply.
 */
#include "modbus/modbus_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <modbus/modbus.h>

#include "output/json.h"
#include "output/json_tree.h"
#include "output/publish_payload.h"

namespace {

// The states a result's alarm takes beyond above and below: warning and rising (a library
// built before them never reports them, and the bits stay clear).
constexpr int alarm_warning = 2;
constexpr int alarm_rising = 3;
#if defined(QUILLET_ALARM_WARNING) && defined(QUILLET_ALARM_RISING)
// The two states have numbers of their own so that this builds with a library header that lacks
// the names; where the header has them, a mismatch stops the build.
static_assert(alarm_warning == QUILLET_ALARM_WARNING && alarm_rising == QUILLET_ALARM_RISING,
              "the library's alarm states");
#endif

// A region's block in the registers.
constexpr int region_base = 100;
// Slot i starts at 100 + 16 i, so the region max in tenths of slot 2 is input register 100 + 1 +
// 32 = 133. A row's offset plus its width must stay within 16, or it runs into the next slot.
constexpr int region_stride = 16;

// What the holding registers take, as the library and the command line take it.
constexpr double emissivity_low = 0.01, emissivity_high = 1.0;
// Both ends are allowed. In tenths the lowest value taken is -2731, since -2732 reads as -273.2.
constexpr double threshold_low = -273.15, threshold_high = 2000.0;

std::vector<modbus_entry_t> make_table(void)
{
    const int b = region_base, s = region_stride;
    // Each row gives space, address, stride, kind, field, name and meaning. A field may have two
    // rows, in tenths and as a float, that show the same value. Addresses between rows, such as
    // input register 7, belong to no entry: modbus_fill leaves them alone and modbus_write refuses
    // them. The alarm bits count up from 0 and the warning bits from 100, so they stay apart only
    // while QUILLET_MAX_REGIONS is at most 100.
    std::vector<modbus_entry_t> t = {
        {MODBUS_INPUT_REGISTERS, 0, 0, MODBUS_UINT16, MODBUS_STATUS, "status",
         "the camera: 0 offline, 1 online, 2 reconnecting"},
        {MODBUS_INPUT_REGISTERS, 1, 0, MODBUS_UINT16, MODBUS_REGION_COUNT, "regions",
         "the regions with a slot (masks left out)"},
        {MODBUS_INPUT_REGISTERS, 2, 0, MODBUS_UINT32, MODBUS_SEQUENCE, "sequence",
         "the frame's sequence, its low 32 bits"},
        {MODBUS_INPUT_REGISTERS, 4, 0, MODBUS_TENTHS, MODBUS_FRAME_MIN, "frame min",
         "the frame's lowest temperature"},
        {MODBUS_INPUT_REGISTERS, 5, 0, MODBUS_TENTHS, MODBUS_FRAME_MAX, "frame max",
         "the frame's highest temperature"},
        {MODBUS_INPUT_REGISTERS, 6, 0, MODBUS_TENTHS, MODBUS_FRAME_MEAN, "frame mean",
         "the frame's mean temperature"},
        {MODBUS_INPUT_REGISTERS, 8, 0, MODBUS_FLOAT32, MODBUS_FRAME_MIN, "frame min",
         "the frame's lowest temperature"},
        {MODBUS_INPUT_REGISTERS, 10, 0, MODBUS_FLOAT32, MODBUS_FRAME_MAX, "frame max",
         "the frame's highest temperature"},
        {MODBUS_INPUT_REGISTERS, 12, 0, MODBUS_FLOAT32, MODBUS_FRAME_MEAN, "frame mean",
         "the frame's mean temperature"},
        {MODBUS_INPUT_REGISTERS, b + 0, s, MODBUS_TENTHS, MODBUS_REGION_MIN, "region min",
         "the region's lowest temperature"},
        {MODBUS_INPUT_REGISTERS, b + 1, s, MODBUS_TENTHS, MODBUS_REGION_MAX, "region max",
         "the region's highest temperature"},
        {MODBUS_INPUT_REGISTERS, b + 2, s, MODBUS_TENTHS, MODBUS_REGION_MEAN, "region mean",
         "the region's mean temperature"},
        {MODBUS_INPUT_REGISTERS, b + 3, s, MODBUS_INT16, MODBUS_REGION_STATE, "region state",
         "0 clear, 1 above, -1 below, 2 warning, 3 rising"},
        {MODBUS_INPUT_REGISTERS, b + 4, s, MODBUS_FLOAT32, MODBUS_REGION_MIN, "region min",
         "the region's lowest temperature"},
        {MODBUS_INPUT_REGISTERS, b + 6, s, MODBUS_FLOAT32, MODBUS_REGION_MAX, "region max",
         "the region's highest temperature"},
        {MODBUS_INPUT_REGISTERS, b + 8, s, MODBUS_FLOAT32, MODBUS_REGION_MEAN, "region mean",
         "the region's mean temperature"},
        {MODBUS_DISCRETE_INPUTS, 0, 1, MODBUS_BIT, MODBUS_REGION_ALARM, "region alarm",
         "1 while the region is above, below or rising"},
        {MODBUS_DISCRETE_INPUTS, b, 1, MODBUS_BIT, MODBUS_REGION_WARNING, "region warning",
         "1 while the region is at its warning level"},
        {MODBUS_HOLDING_REGISTERS, 0, 0, MODBUS_THOUSANDTHS, MODBUS_EMISSIVITY, "emissivity",
         "the camera's emissivity, 10 - 1000"},
        {MODBUS_HOLDING_REGISTERS, b + 0, s, MODBUS_TENTHS, MODBUS_ABOVE, "above",
         "the region's alarm threshold above; -32768 none"},
        {MODBUS_HOLDING_REGISTERS, b + 1, s, MODBUS_TENTHS, MODBUS_BELOW, "below",
         "the region's alarm threshold below; -32768 none"},
#if defined(QUILLET_WARN_ABOVE)
        {MODBUS_HOLDING_REGISTERS, b + 2, s, MODBUS_TENTHS, MODBUS_WARN_ABOVE, "warn above",
         "the region's warning level above; -32768 none"},
        {MODBUS_HOLDING_REGISTERS, b + 3, s, MODBUS_TENTHS, MODBUS_WARN_BELOW, "warn below",
         "the region's warning level below; -32768 none"},
#endif
        {MODBUS_HOLDING_REGISTERS, b + 4, s, MODBUS_FLOAT32, MODBUS_ABOVE, "above",
         "the region's alarm threshold above; NaN none"},
        {MODBUS_HOLDING_REGISTERS, b + 6, s, MODBUS_FLOAT32, MODBUS_BELOW, "below",
         "the region's alarm threshold below; NaN none"},
#if defined(QUILLET_WARN_ABOVE)
        {MODBUS_HOLDING_REGISTERS, b + 8, s, MODBUS_FLOAT32, MODBUS_WARN_ABOVE, "warn above",
         "the region's warning level above; NaN none"},
        {MODBUS_HOLDING_REGISTERS, b + 10, s, MODBUS_FLOAT32, MODBUS_WARN_BELOW, "warn below",
         "the region's warning level below; NaN none"},
#endif
    };
    return t;
}

// A stride of 0 marks a value of the whole camera, which has one place; the others repeat for the
// largest number of regions, used or not.
int slots(const modbus_entry_t& e)
{
    return e.stride == 0 ? 1 : QUILLET_MAX_REGIONS;
}

// The index in settings.regions of slot i, or -1.
int region_of_slot(const modbus_settings_t& settings, int slot)
{
    // n counts only the regions that are not masks: for a mask, A and B, slot 0 is index 1 and
    // slot 1 is index 2.
    int n = 0;
    for (size_t i = 0; i < settings.regions.size(); ++i) {
        if (modbus_region_is_mask(settings.regions[i])) {
            continue;
        }
        if (n == slot) {
            return static_cast<int>(i);
        }
        ++n;
    }
    return -1;
}

// Reading in value_of and writing in modbus_write both find a threshold here, so a new threshold
// field needs its case in this switch. Any other field gives null.
double* threshold_of(quillet_region_t* r, modbus_field_t field)
{
    switch (field) {
    case MODBUS_ABOVE:
        return &r->above_c;
    case MODBUS_BELOW:
        return &r->below_c;
#if defined(QUILLET_WARN_ABOVE)
    case MODBUS_WARN_ABOVE:
        return &r->warn_above_c;
    case MODBUS_WARN_BELOW:
        return &r->warn_below_c;
#endif
    default:
        return nullptr;
    }
}

// The value of a field, NaN where there is none.
double value_of(const modbus_entry_t& e, int slot, const modbus_values_t& v,
                const modbus_settings_t& settings)
{
    // Null for a slot beyond the frame's results; its temperatures then read as none, and its
    // state and bits as 0. A state of 0 also means clear, so a client needs the region count to
    // tell the two apart.
    const modbus_region_values_t* r =
        e.stride != 0 && slot < static_cast<int>(v.regions.size()) ? &v.regions[slot] : nullptr;
    switch (e.field) {
    case MODBUS_STATUS:
        return v.status;
    case MODBUS_REGION_COUNT:
        return static_cast<double>(v.regions.size());
    case MODBUS_SEQUENCE:
        // The count wraps in the register: sequence 4294967297 shows as 1. A double holds each
        // 32-bit number exactly.
        return static_cast<double>(v.sequence & 0xFFFFFFFFu);
    case MODBUS_FRAME_MIN:
        return v.min_c;
    case MODBUS_FRAME_MAX:
        return v.max_c;
    case MODBUS_FRAME_MEAN:
        return v.mean_c;
    case MODBUS_REGION_MIN:
        return r != nullptr ? r->min_c : NAN;
    case MODBUS_REGION_MAX:
        return r != nullptr ? r->max_c : NAN;
    case MODBUS_REGION_MEAN:
        return r != nullptr ? r->mean_c : NAN;
    case MODBUS_REGION_STATE:
        return r != nullptr ? r->state : 0;
    case MODBUS_REGION_ALARM:
        // A warning does not set the alarm bit; it has a bit of its own below.
        return r != nullptr && (r->state == QUILLET_ALARM_ABOVE ||
                                r->state == QUILLET_ALARM_BELOW || r->state == alarm_rising);
    case MODBUS_REGION_WARNING:
        return r != nullptr && r->state == alarm_warning;
    case MODBUS_EMISSIVITY:
        return settings.emissivity;
    default: {
        // The thresholds come from the settings and not from the frame's results, so they show
        // even before a first frame.
        int index = region_of_slot(settings, slot);
        if (index < 0) {
            return NAN;
        }
        // threshold_of gives a pointer that can be written through, so it is handed a copy and the
        // const settings stay untouched.
        quillet_region_t copy = settings.regions[static_cast<size_t>(index)];
        const double* t = threshold_of(&copy, e.field);
        return t != nullptr ? *t : NAN;
    }
    }
}

// Writes as many words as modbus_width gives for the kind; the two must agree, or an entry spills
// into its neighbour.
void put(const modbus_entry_t& e, double value, uint16_t* words)
{
    switch (e.kind) {
    case MODBUS_UINT16:
        // Clamped before the cast, because converting a double that does not fit the integer type
        // is undefined.
        words[0] = static_cast<uint16_t>(std::clamp(value, 0.0, 65535.0));
        break;
    case MODBUS_INT16:
        words[0] =
            static_cast<uint16_t>(static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0)));
        break;
    case MODBUS_UINT32: {
        uint32_t u = static_cast<uint32_t>(value);
        words[0] = static_cast<uint16_t>(u >> 16);
        words[1] = static_cast<uint16_t>(u & 0xFFFF);
        break;
    }
    case MODBUS_TENTHS:
        words[0] = modbus_tenths(value);
        break;
    case MODBUS_THOUSANDTHS:
        // Rounded, not cut off, so that 0.95 gives 950 even if the product falls just below it.
        words[0] = static_cast<uint16_t>(std::clamp(std::lround(value * 1000.0), 0L, 65535L));
        break;
    case MODBUS_FLOAT32:
        modbus_float_words(static_cast<float>(value), words);
        break;
    // Bits have an array of their own, which modbus_fill writes directly.
    case MODBUS_BIT:
        break;
    }
}

const char* space_title(modbus_space_t space)
{
    return space == MODBUS_INPUT_REGISTERS   ? "Input registers (function 4)"
           : space == MODBUS_DISCRETE_INPUTS ? "Discrete inputs (function 2)"
                                             : "Holding registers (functions 3, 6 and 16)";
}

const char* kind_text(modbus_kind_t kind)
{
    switch (kind) {
    case MODBUS_UINT16:
        return "uint16";
    case MODBUS_INT16:
        return "int16";
    case MODBUS_UINT32:
        return "uint32 (2 registers)";
    case MODBUS_TENTHS:
        return "int16, tenths of a degree C";
    case MODBUS_THOUSANDTHS:
        return "uint16, thousandths";
    case MODBUS_FLOAT32:
        return "float32 (2 registers), degrees C";
    case MODBUS_BIT:
        return "bit";
    }
    return "";
}

} // namespace

const std::vector<modbus_entry_t>& modbus_table(void)
{
    // Built at the first call, which C++ makes safe across threads, and constant from then on, so
    // pointers to its entries stay valid.
    static const std::vector<modbus_entry_t> table = make_table();
    return table;
}

int modbus_width(modbus_kind_t kind)
{
    return kind == MODBUS_UINT32 || kind == MODBUS_FLOAT32 ? 2 : 1;
}

int modbus_space_size(modbus_space_t space)
{
    int size = 0;
    for (const modbus_entry_t& e : modbus_table()) {
        if (e.space == space) {
            // The size is the end of the furthest entry, gaps included. With two slots, a float
            // row at 110 with stride 16 ends at 110 + 16 + 2 = 128.
            size = std::max(size, e.address + e.stride * (slots(e) - 1) + modbus_width(e.kind));
        }
    }
    return size;
}

uint16_t modbus_tenths(double celsius)
{
    // 0x8000, which is -32768 as a signed number, stands for no value.
    if (std::isnan(celsius)) {
        return 0x8000;
    }
    // The lower limit is -32767, so that a very low temperature cannot turn into the mark for
    // none. 36.64 gives 366, and -5.25 rounds away from zero to -53, sent as 0xFFCB.
    double tenths = std::clamp(std::round(celsius * 10.0), -32767.0, 32767.0);
    return static_cast<uint16_t>(static_cast<int16_t>(tenths));
}

double modbus_from_tenths(uint16_t value)
{
    if (value == 0x8000) {
        return NAN;
    }
    // The cast to int16_t brings the sign back: 0xFFCB becomes -53 and then -5.3.
    return static_cast<int16_t>(value) / 10.0;
}

void modbus_float_words(float value, uint16_t* words)
{
    // The high word goes first: 1.0 is 0x3F800000 and becomes 0x3F80, 0x0000. memcpy reads the
    // bits without breaking the aliasing rules, as a pointer cast would.
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    words[0] = static_cast<uint16_t>(bits >> 16);
    words[1] = static_cast<uint16_t>(bits & 0xFFFF);
}

float modbus_words_float(const uint16_t* words)
{
    // Widened before the shift, since a uint16_t would be promoted to a signed int and a set top
    // bit could overflow it.
    uint32_t bits = static_cast<uint32_t>(words[0]) << 16 | words[1];
    float value = 0;
    std::memcpy(&value, &bits, 4);
    return value;
}

modbus_region_values_t modbus_region_values(const quillet_region_result_t& result)
{
    return {result.min_c, result.max_c, result.mean_c, result.alarm};
}

bool modbus_region_is_mask(const quillet_region_t& region)
{
#if defined(QUILLET_REGION_MASK)
    return region.kind == QUILLET_REGION_MASK;
#else
    (void)region;
    // A library header without masks has no such kind, so every region takes a slot.
    return false;
#endif
}

void modbus_fill(const modbus_values_t& values, const modbus_settings_t& settings,
                 uint16_t* input_registers, uint8_t* discrete_inputs, uint16_t* holding_registers)
{
    // Each array must hold at least modbus_space_size of its space. Every slot is written each
    // time, so one whose region has gone returns to none and leaves no old value behind.
    for (const modbus_entry_t& e : modbus_table()) {
        for (int slot = 0; slot < slots(e); ++slot) {
            int address = e.address + e.stride * slot;
            double value = value_of(e, slot, values, settings);
            if (e.space == MODBUS_DISCRETE_INPUTS) {
                discrete_inputs[address] = value != 0 ? 1 : 0;
            } else {
                put(e, value,
                    (e.space == MODBUS_INPUT_REGISTERS ? input_registers : holding_registers) +
                        address);
            }
        }
    }
}

int modbus_write(const modbus_settings_t& current, int address, const uint16_t* values, int count,
                 modbus_settings_t* next, std::string* error)
{
    // every register written belongs to one entry, and each entry is written whole
    struct hit_t {
        const modbus_entry_t* entry;
        int slot;
        int first; // its first register's address
    };
    std::vector<hit_t> hits;
    // Steps from entry to entry, not register by register. A write of 4 registers from 104 finds
    // the float above at 104, then the float below at 106, and ends at 108.
    for (int a = address; a < address + count;) {
        const hit_t* found = nullptr;
        hit_t hit{};
        for (const modbus_entry_t& e : modbus_table()) {
            if (e.space != MODBUS_HOLDING_REGISTERS) {
                continue;
            }
            for (int slot = 0; slot < slots(e) && found == nullptr; ++slot) {
                int first = e.address + e.stride * slot;
                if (a >= first && a < first + modbus_width(e.kind)) {
                    hit = {&e, slot, first};
                    found = &hit;
                }
            }
            if (found != nullptr) {
                break;
            }
        }
        if (found == nullptr) {
            *error = "register " + std::to_string(a) + " is not a holding register of the table";
            return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        }
        int width = modbus_width(hit.entry->kind);
        // Half a float joined to the old other half would be a number nobody sent. So a single
        // write to 105 is refused, as its entry starts at 104.
        if (hit.first < address || hit.first + width > address + count) {
            *error = "the write covers half of the 32-bit " + std::string(hit.entry->name) +
                     " at " + std::to_string(hit.first);
            return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        }
        hits.push_back(hit);
        a = hit.first + width;
    }
    // The changes gather in a copy that reaches *next only at the end, so a value refused midway
    // leaves *next as it was. Hits apply in address order: a write that covers a threshold both in
    // tenths and as a float ends with the float.
    modbus_settings_t out = current;
    for (const hit_t& h : hits) {
        // Finds the entry's words within the request: for a write from 104, the entry at 106
        // starts at values + 2.
        const uint16_t* words = values + (h.first - address);
        const std::string where = std::string(h.entry->name) + " at " + std::to_string(h.first);
        if (h.entry->field == MODBUS_EMISSIVITY) {
            // 950 becomes 0.95; 10 and 1000 are both taken.
            double e = words[0] / 1000.0;
            if (e < emissivity_low || e > emissivity_high) {
                *error = where + ": the emissivity is 10 to 1000 thousandths, not " +
                         std::to_string(words[0]);
                return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            }
            out.emissivity = e;
            continue;
        }
        // Writes never add or remove a region, so a slot means the same region throughout the
        // loop.
        int index = region_of_slot(out, h.slot);
        if (index < 0) {
            *error = where + ": no region has slot " + std::to_string(h.slot);
            return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        }
        // The entry's kind decides how the words are read. Either way none arrives as NaN: from
        // 0x8000 in tenths, from any NaN as a float.
        double t = h.entry->kind == MODBUS_FLOAT32 ? static_cast<double>(modbus_words_float(words))
                                                   : modbus_from_tenths(words[0]);
        // NaN passes, as it takes the threshold away; an infinite float fails the range.
        if (!std::isnan(t) && !(t >= threshold_low && t <= threshold_high)) {
            *error = where + ": a threshold is -273.15 to 2000 degrees C or none";
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        }
        // The holding registers other than emissivity are all thresholds, so threshold_of does not
        // give null here. A new kind of holding field needs its own branch above.
        quillet_region_t* r = &out.regions[static_cast<size_t>(index)];
        *threshold_of(r, h.entry->field) = t;
#if defined(QUILLET_WARN_ABOVE)
        // a warning level is in use while it has a value
        int bit = h.entry->field == MODBUS_WARN_ABOVE   ? QUILLET_WARN_ABOVE
                  : h.entry->field == MODBUS_WARN_BELOW ? QUILLET_WARN_BELOW
                                                        : 0;
        if (bit != 0) {
            // Only this level's bit changes: clearing the level above leaves the one below in use.
            r->warn = std::isnan(t) ? (r->warn & ~bit) : (r->warn | bit);
        }
#endif
    }
    *next = out;
    return 0;
}

std::string modbus_settings_command(const modbus_settings_t& current, const modbus_settings_t& next)
{
    json_tree_t out = json_tree_t::object();
    // An exact comparison is enough, because modbus_write starts next as a copy of current and an
    // unwritten emissivity is identical. A written one can differ slightly: 0.9504 reads as 950,
    // and writing 950 back asks for 0.95.
    if (next.emissivity != current.emissivity) {
        out["emissivity"] = json_number_value(next.emissivity, 3);
    }
    // NaN is unequal to itself, so without this two thresholds of none would count as a change and
    // every write would send the regions again.
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    // Differing sizes end the comparison before the loop, which keeps current.regions[i] within
    // range.
    bool regions_changed = next.regions.size() != current.regions.size();
    for (size_t i = 0; i < next.regions.size() && !regions_changed; ++i) {
        const quillet_region_t &a = current.regions[i], &b = next.regions[i];
        regions_changed = !same(a.above_c, b.above_c) || !same(a.below_c, b.below_c);
#if defined(QUILLET_WARN_ABOVE)
        regions_changed = regions_changed || !same(a.warn_above_c, b.warn_above_c) ||
                          !same(a.warn_below_c, b.warn_below_c) || a.warn != b.warn;
#endif
    }
    if (regions_changed) {
        // The whole list goes into the command, unchanged regions and masks included, not only the
        // region that was written.
        out["regions"] = json_tree_parse(regions_json(next.regions));
    }
    // With nothing changed this is an empty object, which take_write compares with "{}" to skip
    // the callback.
    return json_tree_text(out);
}

std::string modbus_table_markdown(void)
{
    std::string out;
    for (modbus_space_t space :
         {MODBUS_INPUT_REGISTERS, MODBUS_DISCRETE_INPUTS, MODBUS_HOLDING_REGISTERS}) {
        out += std::string(out.empty() ? "" : "\n") + "#### " + space_title(space) + "\n\n";
        out += "| Address | Type | Name | Meaning |\n|---|---|---|---|\n";
        for (const modbus_entry_t& e : modbus_table()) {
            if (e.space != space) {
                continue;
            }
            std::string address = std::to_string(e.address);
            // An entry of two registers shows both: the float region min appears as 104-105 + 16
            // i.
            if (modbus_width(e.kind) == 2) {
                address += "-" + std::to_string(e.address + 1);
            }
            if (e.stride != 0) {
                address += " + " + std::to_string(e.stride) + " i";
            }
            out += "| " + address + " | " + kind_text(e.kind) + " | " + e.name + " | " + e.meaning +
                   " |\n";
        }
    }
    // The rows are printed once with "+ 16 i" in the address, so this closing note gives the range
    // of i and says how slots are counted.
    out += "\nA region's rows repeat for each slot i, 0 to " +
           std::to_string(QUILLET_MAX_REGIONS - 1) +
           ": slot i is the i-th region that is not a mask, in the order of the settings.\n";
    return out;
}
