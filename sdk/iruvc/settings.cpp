/*
 * Turns the text of camera and simulator settings into plain structs, enums and ints, refusing
 * malformed text with a one-line reason. List settings share one path: next_entry cuts the text at
 * commas, a parser splits each entry at its separators, and bounded number parsers check the
 * pieces. Camera names are instead matched against whole words and then prefixes, and what follows
 * the prefix is checked by the rule for that kind. Nothing is copied out of a camera name, so the
 * resulting path points into the caller's string and lives only as long as it does.
 * fill_stream_modes goes the other way, turning a parsed mode list into the form a camera reports.
 */
#include "settings.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "sdk_log.h"

namespace {

// An entry longer than this is shown cut short in a reason; the setting's whole value is
// named by the caller anyway.
const int shown_entry_max = 40;

// The defaults: the third mode is the one capture streams.
const char* const default_modes = "256x192@25,256x192@50,256x384@25,256x384@50";
// Goes through the same parser as a user's text when the setting is unset, so it must keep to the
// vid:pid form.
const char* const default_devices = "0bda:3901";

// Neither prefix begins the other, since they differ at the seventh character (':' against '-'),
// so the order in which they are tried does not matter.
const char* const replay_prefix = "replay:";
const char* const replay_fast_prefix = "replay-fast:";

// One comma-separated entry of a list: [start, start + len).
struct entry_t {
    // Points into the setting's text and is not NUL-terminated at len, so it has to be printed
    // with "%.*s" and searched with memchr, not with the str functions that run to the NUL.
    const char* start;
    int len;
};

// Takes the entry at *cursor and moves the cursor past it and its comma. Returns false when the
// list is used up. A list "a,,b" has an empty second entry; "a," has an empty last one.
bool next_entry(const char** cursor, bool* more, entry_t* entry)
{
    // The caller starts with more set to true. It turns false while the last entry is being handed
    // out, so the call after that one ends the loop. An empty string therefore still yields one
    // empty entry, which is why the list parsers deal with empty text before looping.
    if (!*more) {
        return false;
    }
    const char* end = std::strchr(*cursor, ',');
    if (end == nullptr) {
        end = *cursor + std::strlen(*cursor);
        *more = false;
    }
    entry->start = *cursor;
    entry->len = static_cast<int>(end - *cursor);
    *cursor = *more ? end + 1 : end;
    return true;
}

// Precision for "%.*s": it must never exceed len, or the message would run on into the following
// entries.
int shown_len(const entry_t& entry)
{
    return entry.len < shown_entry_max ? entry.len : shown_entry_max;
}

// Decimal digits only, at least one, value at most max.
bool parse_decimal(const char* text, int len, uint64_t max, uint64_t* out)
{
    if (len <= 0) {
        return false;
    }
    // Checking against max after each digit keeps value from overflowing: before a step it is at
    // most max, so the step gives at most max * 10 + 9, and the callers' limits stay within 32
    // bits. With max 16384, "16385" passes 1638 and is refused at 16385. Leading zeros are
    // accepted, and *out is written only on success.
    uint64_t value = 0;
    for (int i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > max) {
            return false;
        }
    }
    *out = value;
    return true;
}

// One to four hex digits, either case.
bool parse_hex16(const char* text, int len, uint16_t* out)
{
    // Four digits cannot exceed 0xffff, so the cast to 16 bits loses nothing and the loop needs no
    // range check.
    if (len < 1 || len > 4) {
        return false;
    }
    unsigned value = 0;
    for (int i = 0; i < len; i++) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        // For "0bda" the value goes 0, 11, 189, 3034, which is 0x0bda.
        value = value * 16 + digit;
    }
    *out = static_cast<uint16_t>(value);
    return true;
}

// "-N" with N from 1 to 2147483648.
bool parse_negative_code(const char* text, int len, int32_t* out)
{
    // Held in 64 bits because 2147483648 does not fit a positive int32_t, while its negation does.
    // Zero is refused because parse_sim_faults uses a code of 0 for "no fault".
    uint64_t magnitude = 0;
    if (len < 2 || text[0] != '-' || !parse_decimal(text + 1, len - 1, 2147483648u, &magnitude) ||
        magnitude == 0) {
        return false;
    }
    *out = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
    return true;
}

// The lengths are compared first, so memcmp stays inside the entry and a mere beginning such as
// "in" does not match "init".
bool entry_is(const entry_t& entry, const char* word)
{
    size_t n = std::strlen(word);
    return static_cast<size_t>(entry.len) == n && std::memcmp(entry.start, word, n) == 0;
}

} // namespace

namespace {

// value with prefix taken off, or null when value does not start with it.
const char* after_prefix(const char* value, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    // strncmp stops at the NUL of a value shorter than the prefix, so no separate length check is
    // needed.
    return std::strncmp(value, prefix, n) == 0 ? value + n : nullptr;
}

// The N of "WORD:N" (rest is what follows the colon).
int parse_index(const char* word, const char* rest, int* out, char* why, size_t why_size)
{
    uint64_t n = 0;
    // An empty rest, as in "sim:", is refused here because parse_decimal wants at least one digit.
    // On failure *out keeps the -1 set by parse_camera_name.
    if (!parse_decimal(rest, static_cast<int>(std::strlen(rest)), CAMERA_MAX_INDEX, &n)) {
        sdk_say_why(why, why_size, "%s:N needs N from 0 to %d in decimal, not \"%.*s\"", word,
                    CAMERA_MAX_INDEX, shown_entry_max, rest);
        return -1;
    }
    *out = static_cast<int>(n);
    return 0;
}

// A USB port as sysfs names it: the bus, a dash, then the hub ports from the root, dot-separated
// ("1-2", "3-1.4.2"); every number decimal, 1 to 3 digits, at most 7 hub levels as USB allows.
bool usb_port_valid(const char* text)
{
    const char* cursor = text;
    // Counts the bus number too, so the limit of 8 below is one bus and seven hub levels.
    // "3-1.4.2" ends with numbers at 4.
    int numbers = 0;
    bool dash_seen = false;
    while (true) {
        int digits = 0;
        while (cursor[digits] >= '0' && cursor[digits] <= '9') {
            digits++;
        }
        // Also catches a missing number: an empty text, a leading separator, or a trailing one as
        // in "1-2.", where the pass after the dot finds no digit.
        if (digits < 1 || digits > 3) {
            return false;
        }
        cursor += digits;
        numbers++;
        if (*cursor == '\0') {
            // A number alone, such as "3", names a bus and no port, so the dash is required.
            return dash_seen && numbers <= 8;
        }
        // The first separator must be the dash and each later one a dot: "1.2" fails for want of a
        // dash before the dot, and "1-2-3" fails at its second dash.
        if (*cursor == '-' && !dash_seen) {
            dash_seen = true;
        } else if (*cursor != '.' || !dash_seen) {
            return false;
        }
        cursor++;
    }
}

} // namespace

// The fields are first set to plain "auto", and each branch changes only what its form needs.
// Whole words are matched before prefixes; text matching neither falls through to the last
// message. Only the form is checked here, not whether the device or file exists.
int parse_camera_name(const char* value, camera_name_t* out, char* why, size_t why_size)
{
    out->kind = CAMERA_AUTO;
    out->index = -1;
    out->path = nullptr;
    const char* rest = nullptr;
    if (value == nullptr || std::strcmp(value, "auto") == 0) {
        return 0;
    }
    if (std::strcmp(value, "sim") == 0 || std::strcmp(value, "sim-fast") == 0) {
        // Both words start with "sim", so the fourth character tells them apart: the NUL of "sim"
        // or the '-' of "sim-fast".
        out->kind = value[3] == '\0' ? CAMERA_SIM : CAMERA_SIM_FAST;
        return 0;
    }
    if ((rest = after_prefix(value, "auto:")) != nullptr) {
        // The kind is already CAMERA_AUTO from the defaults, so only the index is left to fill.
        return parse_index("auto", rest, &out->index, why, why_size);
    }
    if ((rest = after_prefix(value, "sim:")) != nullptr) {
        out->kind = CAMERA_SIM;
        return parse_index("sim", rest, &out->index, why, why_size);
    }
    if ((rest = after_prefix(value, "sim-fast:")) != nullptr) {
        out->kind = CAMERA_SIM_FAST;
        return parse_index("sim-fast", rest, &out->index, why, why_size);
    }
    if ((rest = after_prefix(value, "v4l2:")) != nullptr) {
        if (rest[0] != '/') {
            sdk_say_why(why, why_size,
                        "v4l2: needs a device node's path, such as v4l2:/dev/video0");
            return -1;
        }
        out->kind = CAMERA_V4L2;
        out->path = rest;
        return 0;
    }
    if ((rest = after_prefix(value, "mf:")) != nullptr) {
        if (rest[0] == '\0') {
            sdk_say_why(why, why_size,
                        "mf: needs a camera's symbolic link (quillet devices lists them)");
            return -1;
        }
        out->kind = CAMERA_MF;
        out->path = rest;
        return 0;
    }
    if ((rest = after_prefix(value, "usb:")) != nullptr) {
        if (!usb_port_valid(rest)) {
            sdk_say_why(why, why_size,
                        "usb: needs a USB port as BUS-PORT, such as usb:1-2 or usb:3-1.4, not "
                        "\"%.*s\" (quillet devices lists the ports)",
                        shown_entry_max, rest);
            return -1;
        }
        out->kind = CAMERA_USB;
        out->path = rest;
        return 0;
    }
    // Not null even when the file name is empty, so a bare "replay:" gets its own message instead
    // of "unknown camera".
    if ((rest = camera_setting_file(value)) != nullptr) {
        if (*rest == '\0') {
            // rest - value is the prefix's length, so the message quotes "replay:" or
            // "replay-fast:" with its colon.
            sdk_say_why(why, why_size, "no recording named after \"%.*s\"",
                        static_cast<int>(rest - value), value);
            return -1;
        }
        // The character after "replay" is ':' for the paced form and '-' for the fast one.
        out->kind = value[std::strlen("replay")] == ':' ? CAMERA_REPLAY : CAMERA_REPLAY_FAST;
        out->path = rest;
        return 0;
    }
    sdk_say_why(why, why_size,
                "unknown camera (auto, auto:N, sim, sim:N, sim-fast, sim-fast:N, "
                "v4l2:/dev/videoN, mf:LINK, usb:BUS-PORT, replay:FILE, replay-fast:FILE)");
    return -1;
}

int parse_camera_setting(const char* value, camera_kind_t* out, char* why, size_t why_size)
{
    // *out is written only after the whole name has been accepted, so a bad index or path also
    // fails here although only the kind is returned.
    camera_name_t name{};
    if (parse_camera_name(value, &name, why, why_size) < 0) {
        return -1;
    }
    *out = name.kind;
    return 0;
}

// For a value that is just the prefix this returns a pointer to its terminating NUL, not null;
// parse_camera_name relies on that difference.
const char* camera_setting_file(const char* value)
{
    if (value == nullptr) {
        return nullptr;
    }
    for (const char* prefix : {replay_prefix, replay_fast_prefix}) {
        const char* rest = after_prefix(value, prefix);
        if (rest != nullptr) {
            return rest;
        }
    }
    return nullptr;
}

void sim_setting_name(const char* base, int index, char* out, size_t size)
{
    // Index 0 and a name without an index share the bare setting name; index 2 of
    // "QUILLET_SIM_FAULTS" gives "QUILLET_SIM_FAULTS_2". snprintf cuts a name that does not fit in
    // size.
    if (index > 0) {
        std::snprintf(out, size, "%s_%d", base, index);
    } else {
        std::snprintf(out, size, "%s", base);
    }
}

int parse_replay_loop(const char* value, int* out, char* why, size_t why_size)
{
    // Whole strings are compared, so an empty value or "01" is refused; only a null value counts
    // as unset.
    if (value == nullptr || std::strcmp(value, "0") == 0) {
        *out = 0;
    } else if (std::strcmp(value, "1") == 0) {
        *out = 1;
    } else {
        sdk_say_why(why, why_size, "not 0 (play once) or 1 (loop)");
        return -1;
    }
    return 0;
}

int parse_sim_scene(const char* value, sim_scene_kind_t* out, char* why, size_t why_size)
{
    // An empty value is not the default: it matches neither word and is refused.
    if (value == nullptr || std::strcmp(value, "room") == 0) {
        *out = SIM_SCENE_ROOM;
    } else if (std::strcmp(value, "pattern") == 0) {
        *out = SIM_SCENE_PATTERN;
    } else {
        sdk_say_why(why, why_size, "unknown scene (room, pattern)");
        return -1;
    }
    return 0;
}

int parse_sim_devices(const char* value, sim_device_list_t* out, char* why, size_t why_size)
{
    if (value == nullptr) {
        value = default_devices;
    }
    out->count = 0;
    // Has to come before the loop, where the empty text would be taken as one empty entry and
    // refused.
    if (*value == '\0') {
        return 0; // no device attached
    }
    const char* cursor = value;
    bool more = true;
    entry_t entry;
    while (next_entry(&cursor, &more, &entry)) {
        // Tested once another entry has been taken, so a list of exactly IRUVC_MAX_DEVICES passes
        // and the next entry is refused before it could be written past the array.
        if (out->count == IRUVC_MAX_DEVICES) {
            sdk_say_why(why, why_size, "more than %d devices", IRUVC_MAX_DEVICES);
            return -1;
        }
        // The search is bounded by the entry, so a colon belonging to a later entry is not picked
        // up. A second colon in the same entry ends up in the pid text and fails there as a
        // non-hex character.
        const char* colon =
            static_cast<const char*>(std::memchr(entry.start, ':', static_cast<size_t>(entry.len)));
        sim_device_id_t id{};
        if (colon == nullptr ||
            !parse_hex16(entry.start, static_cast<int>(colon - entry.start), &id.vid) ||
            !parse_hex16(colon + 1, static_cast<int>(entry.start + entry.len - colon - 1),
                         &id.pid)) {
            sdk_say_why(why, why_size,
                        "device %d \"%.*s\" is not vid:pid in hex (such as 0bda:3901)",
                        out->count + 1, shown_len(entry), entry.start);
            return -1;
        }
        // Repeated ids are kept as separate devices, in the order given.
        out->ids[out->count++] = id;
    }
    return 0;
}

int parse_sim_modes(const char* value, sim_mode_list_t* out, char* why, size_t why_size)
{
    if (value == nullptr) {
        value = default_modes;
    }
    out->count = 0;
    // Unlike the device list, an empty mode list is an error.
    if (*value == '\0') {
        sdk_say_why(why, why_size, "no mode given");
        return -1;
    }
    const char* cursor = value;
    bool more = true;
    entry_t entry;
    while (next_entry(&cursor, &more, &entry)) {
        if (out->count == IRUVC_MAX_STREAM_MODES) {
            sdk_say_why(why, why_size, "more than %d modes", IRUVC_MAX_STREAM_MODES);
            return -1;
        }
        const char* end = entry.start + entry.len;
        const char* x =
            static_cast<const char*>(std::memchr(entry.start, 'x', static_cast<size_t>(entry.len)));
        // The '@' is looked for only after the 'x', which fixes the order of the parts.
        // "256x384@25" splits into "256", "384" and "25"; without an 'x', at stays null and the
        // entry is refused.
        const char* at =
            x == nullptr
                ? nullptr
                : static_cast<const char*>(std::memchr(x, '@', static_cast<size_t>(end - x)));
        uint64_t width = 0;
        uint64_t height = 0;
        uint64_t fps = 0;
        if (at == nullptr ||
            !parse_decimal(entry.start, static_cast<int>(x - entry.start), SIM_MAX_SIDE, &width) ||
            !parse_decimal(x + 1, static_cast<int>(at - x - 1), SIM_MAX_SIDE, &height) ||
            !parse_decimal(at + 1, static_cast<int>(end - at - 1), SIM_MAX_FPS, &fps) ||
            width == 0 || height == 0 || fps == 0) {
            sdk_say_why(why, why_size,
                        "mode %d \"%.*s\" is not WxH@fps (width and height 1 to %d, fps 1 to %d)",
                        out->count + 1, shown_len(entry), entry.start, SIM_MAX_SIDE, SIM_MAX_FPS);
            return -1;
        }
        sim_mode_t mode{};
        // The narrowing casts are exact because the limits above keep all three values small.
        mode.width = static_cast<uint32_t>(width);
        mode.height = static_cast<uint32_t>(height);
        mode.fps = static_cast<int32_t>(fps);
        out->modes[out->count++] = mode;
    }
    return 0;
}

int parse_sim_faults(const char* value, sim_faults_t* out, char* why, size_t why_size)
{
    // Zero means "not injected" in the result and also "not given yet" during parsing, so the
    // duplicate checks below depend on this clearing.
    std::memset(out, 0, sizeof *out);
    if (value == nullptr || *value == '\0') {
        return 0;
    }
    struct code_name_t {
        const char* name;
        int32_t* code;
    };
    // Ties each name to its field in *out, so the simple codes share one path at the end of the
    // loop. A new code needs a row here and its name in the "unknown fault" message.
    const code_name_t codes[] = {
        {"init", &out->init},
        {"list", &out->list},
        {"info_get", &out->info_get},
        {"open", &out->open},
        {"stream_start", &out->stream_start},
        {"stream_close", &out->stream_close},
    };
    bool seen_frame_get = false;
    const char* cursor = value;
    bool more = true;
    entry_t entry;
    while (next_entry(&cursor, &more, &entry)) {
        const char* equals =
            static_cast<const char*>(std::memchr(entry.start, '=', static_cast<size_t>(entry.len)));
        if (equals == nullptr) {
            sdk_say_why(why, why_size, "fault \"%.*s\" is not name=value", shown_len(entry),
                        entry.start);
            return -1;
        }
        // Split at the first '='; any further one stays in arg, where the value checks refuse it.
        entry_t name = {entry.start, static_cast<int>(equals - entry.start)};
        entry_t arg = {equals + 1, static_cast<int>(entry.start + entry.len - equals - 1)};
        if (entry_is(name, "unplug")) {
            // A frame of 0 is refused below, so a nonzero unplug_frame shows that unplug was
            // already accepted.
            if (out->unplug_frame != 0) {
                sdk_say_why(why, why_size, "unplug given twice");
                return -1;
            }
            const char* colon =
                static_cast<const char*>(std::memchr(arg.start, ':', static_cast<size_t>(arg.len)));
            uint64_t frame = 0, ms = 0;
            if (colon == nullptr ||
                !parse_decimal(arg.start, static_cast<int>(colon - arg.start), UINT32_MAX,
                               &frame) ||
                !parse_decimal(colon + 1, static_cast<int>(arg.start + arg.len - colon - 1),
                               SIM_MAX_UNPLUG_MS, &ms) ||
                frame == 0 || ms == 0) {
                sdk_say_why(why, why_size,
                            "unplug=\"%.*s\" is not FRAME:MS (the fetch from 1 at which the device "
                            "goes, and the milliseconds it stays away, 1 to %d)",
                            shown_len(arg), arg.start, SIM_MAX_UNPLUG_MS);
                return -1;
            }
            out->unplug_frame = static_cast<uint32_t>(frame);
            out->unplug_ms = static_cast<uint32_t>(ms);
            // unplug and frame_get are not in the codes table, so they must skip the lookup below
            // or they would be refused as unknown.
            continue;
        }
        if (entry_is(name, "frame_get")) {
            if (seen_frame_get) {
                sdk_say_why(why, why_size, "frame_get given twice");
                return -1;
            }
            seen_frame_get = true;
            // strspn may look past the entry but stops at a comma or the NUL, neither being an
            // allowed letter. "sfs" gives a span of 3 for a length of 3 and passes; "sfx" gives 2
            // for 3 and is refused.
            if (arg.len < 1 || arg.len > SIM_MAX_FRAME_PATTERN ||
                std::strspn(arg.start, "sf") < static_cast<size_t>(arg.len)) {
                sdk_say_why(why, why_size,
                            "frame_get=\"%.*s\" is not 1 to %d letters s (success) and f (failure)",
                            shown_len(arg), arg.start, SIM_MAX_FRAME_PATTERN);
                return -1;
            }
            std::memcpy(out->frame_get, arg.start, static_cast<size_t>(arg.len));
            // The array has one byte more than SIM_MAX_FRAME_PATTERN, so the NUL fits after the
            // longest pattern.
            out->frame_get[arg.len] = '\0';
            out->frame_get_len = arg.len;
            continue;
        }
        const code_name_t* match = nullptr;
        for (const code_name_t& candidate : codes) {
            if (entry_is(name, candidate.name)) {
                match = &candidate;
            }
        }
        if (match == nullptr) {
            sdk_say_why(why, why_size,
                        "unknown fault \"%.*s\" (init, list, info_get, open, stream_start, "
                        "stream_close, frame_get, unplug)",
                        shown_len(name), name.start);
            return -1;
        }
        // Accepted codes are negative, so a nonzero field means this name came earlier in the
        // list, even if it had the same code.
        if (*match->code != 0) {
            sdk_say_why(why, why_size, "%s given twice", match->name);
            return -1;
        }
        // Writes straight into the field of *out, so entries accepted before a failing one remain
        // set there.
        if (!parse_negative_code(arg.start, arg.len, match->code)) {
            sdk_say_why(why, why_size, "%s=\"%.*s\" is not a negative integer code", match->name,
                        shown_len(arg), arg.start);
            return -1;
        }
    }
    return 0;
}

int fill_stream_modes(const sim_mode_list_t* list, camera_stream_info_t* modes, int cap)
{
    // The characters are packed with the first in the lowest byte: 0x59 is 'Y' and 0x20 the
    // closing space.
    const uint32_t y16 = 0x20363159u; // "Y16 ", as the camera reports its modes
    // With four modes and a cap of 2, the first two are filled and 2 is returned, so the result
    // does not reveal that modes were left out.
    const int n = list->count < cap ? list->count : cap;
    for (int i = 0; i < n; i++) {
        modes[i].stream_tag = static_cast<uint64_t>(i) + 1;
        modes[i].width = list->modes[i].width;
        modes[i].height = list->modes[i].height;
        modes[i].pixel_format = y16;
        // Only the first frame rate is written; any other element of fps keeps what the caller had
        // there.
        modes[i].fps[0] = list->modes[i].fps;
    }
    return n;
}
