// quillet.exe serve on Windows: its API answers a client (civetweb's own) with the newest frame
// as a 16-bit PNG and its measurement, over HTTP.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <civetweb.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "support/child_process.h"

namespace {

// A port free at this moment on loopback.
int free_port(void)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof at;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&at), size) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
        port = ntohs(at.sin_port);
    }
    closesocket(s);
    return port;
}

// GET path: the status and the body; status 0 when nothing answered.
int get(int port, const std::string& path, std::string* body)
{
    char error[256] = {};
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    mg_connection* conn =
        mg_download("127.0.0.1", port, 0, error, sizeof error, "%s", request.c_str());
    if (conn == nullptr) {
        return 0;
    }
    int status = mg_get_response_info(conn)->status_code;
    char buffer[8192];
    int n = 0;
    body->clear();
    while ((n = mg_read(conn, buffer, sizeof buffer)) > 0) {
        body->append(buffer, static_cast<size_t>(n));
    }
    mg_close_connection(conn);
    return status;
}

TEST(WindowsServe, TheApiGivesTheNewestFrame)
{
    mg_init_library(0);
    int port = free_port();
    ASSERT_GT(port, 0);
    child_result_t result;
    std::thread serve([&] {
        child_options_t options;
        options.unset_env = {"QUILLET_SIM_SCENE", "QUILLET_SIM_DEVICES", "QUILLET_SIM_FAULTS"};
        options.timeout_ms = 120000;
        result = run_child({QUILLET_EXE, "serve", "--camera", "sim=room", "--library", QUILLET_DLL,
                            "--http", "127.0.0.1:" + std::to_string(port), "--seconds", "20"},
                           options);
    });
    // polled with a bound: wine starts the program in a few seconds
    std::string png, measurement;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while ((status = get(port, "/api/cameras/room/frame.png", &png)) != 200 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int measured = get(port, "/api/cameras/room/measurement", &measurement);
    int unknown = get(port, "/api/cameras/nope/frame.png", &measurement);
    serve.join();
    mg_exit_library();
    ASSERT_EQ(status, 200) << result.err;
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // IHDR: 256 x 192, 16-bit grey
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\1\0\0\0\0\xc0", 8));
    EXPECT_EQ(png[24], 16);
    EXPECT_EQ(png[25], 0);
    EXPECT_EQ(measured, 200);
    EXPECT_EQ(unknown, 404);
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

} // namespace
