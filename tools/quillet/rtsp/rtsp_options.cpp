/*
 * Takes the RTSP options from the command line to a checked rtsp_options_t in two steps. While
 * arguments are read, each row's store function refuses a bad value and otherwise keeps its text
 * in options->extra under the option's name. Afterwards rtsp_options_from converts the kept texts
 * and applies the rules that span several options, which no single row can judge. A repeated
 * option is settled by its last value.
 */
#include "rtsp/rtsp_options.h"

#include <cstdlib>

#include "cli/listen_address.h"

namespace {

// The parsed result is dropped: the call only decides whether the text is acceptable, and
// rtsp_options_from parses the same text again.
int store_address(const std::string& value, cli_options_t* options, std::string* error)
{
    rtsp_options_t checked;
    if (!rtsp_parse_address(value, &checked, error)) {
        return -1;
    }
    options->extra["--rtsp"].push_back(value);
    return 0;
}

int store_palette(const std::string& value, cli_options_t* options, std::string* error)
{
    // Refusing unknown names here matters because rtsp_options_from converts the name without an
    // error path of its own.
    if (!view_palette_known(value)) {
        *error = "--rtsp-palette must be one of " + std::string(view_palette_names()) + ", not '" +
                 value + "'";
        return -1;
    }
    options->extra["--rtsp-palette"].push_back(value);
    return 0;
}

int store_viewers(const std::string& value, cli_options_t* options, std::string* error)
{
    long n = 0;
    if (!cli_parse_whole(value, 1, 256, &n)) {
        *error = "--rtsp-viewers must be a whole number from 1 to 256, not '" + value + "'";
        return -1;
    }
    options->extra["--rtsp-viewers"].push_back(value);
    return 0;
}

const cli_option_spec_t opt_rtsp = {
    "--rtsp", "ADDR:PORT",
    "serve each camera as H.264 video at rtsp://ADDR:PORT/ID as well (127.0.0.1:8554 keeps it "
    "on this machine; port 0 takes a free one); the page's password guards it too, and an "
    "address other than loopback needs one or --no-password",
    store_address};
const cli_option_spec_t opt_rtsp_palette = {
    "--rtsp-palette", "NAME",
    "the palette of the RTSP video, over each frame's own range (default library-1, the view's)",
    store_palette};
const cli_option_spec_t opt_rtsp_viewers = {
    "--rtsp-viewers", "N",
    "RTSP viewers of each camera at once (default 16, 1 - 256); one more is answered 503",
    store_viewers};

// The pointer leads into cli.extra, so it holds only while that entry is unchanged; null means the
// option was not given.
const std::string* last(const cli_options_t& cli, const char* name)
{
    auto it = cli.extra.find(name);
    return it == cli.extra.end() || it->second.empty() ? nullptr : &it->second.back();
}

} // namespace

const std::vector<const cli_option_spec_t*>& rtsp_option_rows(void)
{
    static const std::vector<const cli_option_spec_t*> rows = {&opt_rtsp, &opt_rtsp_palette,
                                                               &opt_rtsp_viewers};
    return rows;
}

// On failure *options is untouched. On success only the four address fields are written, so a
// palette and viewer count set earlier survive.
bool rtsp_parse_address(const std::string& text, rtsp_options_t* options, std::string* error)
{
    listen_address_t address;
    if (!cli_parse_listen_address("--rtsp", text, false, "127.0.0.1:8554, 0.0.0.0:8554", &address,
                                  error)) {
        return false;
    }
    options->address = text;
    options->host = address.host;
    options->port = address.port;
    options->loopback = address.loopback;
    return true;
}

int rtsp_options_from(const cli_options_t& cli, bool has_password, bool no_password,
                      rtsp_options_t* options, std::string* error)
{
    *options = rtsp_options_t{};
    if (const std::string* v = last(cli, "--rtsp-palette")) {
        options->palette = view_palette_from_name(v->c_str());
    }
    if (const std::string* n = last(cli, "--rtsp-viewers")) {
        options->viewers = std::atoi(n->c_str()); // checked as it was read
    }
    const std::string* v = last(cli, "--rtsp");
    if (v == nullptr) {
        // Without --rtsp the address stays empty, which means no RTSP; a palette or viewer count
        // alone is then an error rather than silently ignored.
        for (const char* needs : {"--rtsp-palette", "--rtsp-viewers"}) {
            if (last(cli, needs) != nullptr) {
                *error = std::string(needs) + " needs --rtsp ADDR:PORT";
                return -1;
            }
        }
        return 0;
    }
#if !defined(QUILLET_HAVE_RTSP)
    (void)has_password;
    (void)no_password;
    *error = "--rtsp: this build of quillet has no RTSP server (it is built on Linux with "
             "GStreamer's RTSP server)";
    return -1;
#else
    if (!rtsp_parse_address(*v, options, error)) {
        return -1;
    }
    if (!options->loopback && !has_password && !no_password) {
        *error = "--rtsp " + options->address +
                 " is not loopback: give the page a password (--http-password-file FILE), which "
                 "guards RTSP too, or say --no-password";
        return -1;
    }
    return 0;
#endif
}
