/*
 * Turns the picture's orientation options into one view_orientation_t in two passes. As the
 * command line is read, each row's store function parses its value into a throwaway and, if it is
 * good, appends the text to options->extra under the option's name. Later orientation_from feeds
 * the kept text through the same parser, so both passes judge a value by the same rules.
 */
#include "cli/orientation.h"

namespace {

// Checks the value as the option is read (a bad one is a usage error before anything runs) and
// keeps it for orientation_from.
int store_orientation_option(const char* name, const std::string& value, cli_options_t* options,
                             std::string* error)
{
    view_orientation_t ignored;
    if (orientation_option_parse(name, value, &ignored, error) != 0) {
        return -1;
    }
    // Appended, not replaced: after --rotate 90 --rotate 180 the list holds both, and
    // orientation_from applies them in order, so 180 stands.
    options->extra[name].push_back(value);
    return 0;
}

#define ORIENTATION_STORE(function, option)                                                        \
    int function(const std::string& value, cli_options_t* options, std::string* error)             \
    {                                                                                              \
        return store_orientation_option(option, value, options, error);                            \
    }
ORIENTATION_STORE(store_rotate, "--rotate")
ORIENTATION_STORE(store_mirror, "--mirror")
ORIENTATION_STORE(store_flip, "--flip")
#undef ORIENTATION_STORE

const cli_option_spec_t opt_rotate = {
    "--rotate", "DEGREES",
    "turn the picture clockwise: 0 (default, the sensor's own orientation, 256 x 192), 90 (as "
    "the exported picture is turned), 180 or 270",
    store_rotate};
const cli_option_spec_t opt_mirror = {"--mirror", nullptr, "swap left and right (after the turn)",
                                      store_mirror};
const cli_option_spec_t opt_flip = {
    "--flip", nullptr, "swap top and bottom (after the turn and the mirror)", store_flip};

} // namespace

const std::vector<const cli_option_spec_t*>& cli_orientation_rows(void)
{
    // Built on the first call and kept for the life of the program, so a caller may hold on to the
    // reference.
    static const std::vector<const cli_option_spec_t*> rows = {&opt_rotate, &opt_mirror, &opt_flip};
    return rows;
}

int orientation_option_parse(const std::string& name, const std::string& value,
                             view_orientation_t* o, std::string* error)
{
    // The two switches ignore value and only ever set true, so giving one twice does not undo it.
    if (name == "--mirror") {
        o->mirror = true;
    } else if (name == "--flip") {
        o->flip = true;
    } else if (name == "--rotate") {
        long degrees = 0;
        // The 0 to 270 range is checked before the cast to int, and view_rotation_valid then
        // judges what is left. A refused value leaves *o as it was.
        if (!cli_parse_whole(value, 0, 270, &degrees) ||
            !view_rotation_valid(static_cast<int>(degrees))) {
            *error = "--rotate must be 0, 90, 180 or 270 (degrees clockwise), not '" + value + "'";
            return -1;
        }
        o->rotate = static_cast<int>(degrees);
    }
    return 0;
}

int orientation_from(const cli_options_t& options, view_orientation_t* o, std::string* error)
{
    *o = view_orientation_t{};
    // Goes by row, not by the order typed: --flip --rotate 90 gives the same result as --rotate 90
    // --flip.
    for (const cli_option_spec_t* row : cli_orientation_rows()) {
        const auto found = options.extra.find(row->name);
        if (found == options.extra.end()) {
            continue;
        }
        for (const std::string& value : found->second) {
            if (orientation_option_parse(row->name, value, o, error) != 0) {
                return -1;
            }
        }
    }
    return 0;
}
