// quillet: the command line. A host of libquillet like any other: it loads the library at run
// time and calls its functions by name.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Sets QUILLET_CAMERA for both copies of the camera library, before either reads it.
void choose_camera(const std::string& camera)
{
    if (camera.empty()) {
        return;
    }
#if defined(_WIN32)
    _putenv_s("QUILLET_CAMERA", camera.c_str());
#else
    setenv("QUILLET_CAMERA", camera.c_str(), 1);
#endif
}

// Standard output delivered whole (a full disk, a closed descriptor): status stays, or 1 with a
// line on standard error.
int finish_output(int status)
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int why = errno;
        std::fprintf(stderr, "quillet: cannot write the output: %s\n",
                     why != 0 ? std::strerror(why) : "write error");
        return 1;
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    cli_options_t options;
    std::string error;
    if (parse_options(args, &options, &error) != 0) {
        const std::string command = options.command_name;
        std::fprintf(stderr, "quillet: %s\n(quillet %s--help tells the options)\n", error.c_str(),
                     command.empty() ? "" : (command + " ").c_str());
        return 2;
    }
    if (options.command == CLI_HELP) {
        std::fputs(cli_usage(options.help_for).c_str(), stdout);
        return finish_output(0);
    }
    if (options.command == CLI_VERSION) {
        std::printf("%s\n", cli_version_line());
        return finish_output(0);
    }
    const cli_command_spec_t* command = cli_find_command(options.command_name);
    if (command == nullptr || command->run == nullptr) {
        std::fprintf(stderr, "quillet: %s cannot run\n", options.command_name.c_str());
        return 2;
    }
    choose_camera(options.camera);
    return finish_output(command->run(options));
}
