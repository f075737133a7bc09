// Who may see and change the cameras: the page's password (HTTP Basic, kept only as a salted
// SHA-256 and compared in constant time, by OpenSSL's libcrypto), the one origin a browser may
// send a request from, and the bound on a request's headers.
#ifndef QUILLET_TOOLS_SERVE_AUTH_H
#define QUILLET_TOOLS_SERVE_AUTH_H

#include <cstddef>
#include <cstdint>
#include <string>

// The largest request line and headers taken; more is refused with 431.
constexpr size_t serve_header_bytes = 8 * 1024;
// The largest body taken; more is refused with 413.
constexpr size_t serve_body_bytes = 64 * 1024;

struct serve_password_t {
    bool required = false;
    uint8_t user_digest[32] = {};
    uint8_t password_digest[32] = {};
    uint8_t salt[16] = {};
};

// The password for user: the first line of file, without its line end, hashed with a fresh salt
// (the text itself is wiped). 0, or -1 with the reason in *error.
int serve_password_load(const std::string& file, const std::string& user, serve_password_t* pw,
                        std::string* error);

// The same from the password's text (for tests and for load).
int serve_password_set(const std::string& user, std::string* password, serve_password_t* pw,
                       std::string* error);

// True when pw requires nothing, or when authorization (an Authorization header's value, null
// when the request had none) is Basic with the user and password; constant in time for every
// header of the same length.
bool serve_password_ok(const serve_password_t& pw, const char* authorization);

// True when a request from origin (an Origin header's value, null when none) may go to host (its
// Host header's value) over http or https (tls): no Origin at all, or the origin of the page
// itself, scheme included.
bool serve_origin_ok(const char* origin, const char* host, bool tls);

#endif
