/*
 * Decides whether a request may proceed, by its Authorization header and, separately, by its
 * Origin header. Loading a password reads one line and passes it to the setter, which draws a salt
 * and stores digests of user and password made with it. The check decodes the header, hashes both
 * halves with that same salt and compares digests, so the struct never holds the plain text. The
 * origin check shares no state with this.
 */
#include "serve/serve_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace {

// Hashes the salt followed by the text; salt must point to 16 bytes. The joined buffer holds the
// plain text, so it is wiped before it is freed.
void salted_digest(const uint8_t* salt, const std::string& text, uint8_t out[32])
{
    std::vector<uint8_t> data(salt, salt + 16);
    data.insert(data.end(), text.begin(), text.end());
    unsigned int size = 32;
    EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr);
    OPENSSL_cleanse(data.data(), data.size());
}

// Only text is folded, so prefix must be given in lower case. A shorter text fails at its
// terminator, before anything beyond it is read.
bool ascii_case_prefix(const char* text, const char* prefix)
{
    for (; *prefix != '\0'; ++text, ++prefix) {
        char a = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text + 32) : *text;
        if (a != *prefix) {
            return false;
        }
    }
    return true;
}

} // namespace

int serve_password_set(const std::string& user, std::string* password, serve_password_t* pw,
                       std::string* error)
{
    if (password->empty()) {
        *error = "the page's password is empty";
        return -1;
    }
    if (RAND_bytes(pw->salt, sizeof pw->salt) != 1) {
        *error = "no random salt for the password";
        return -1;
    }
    salted_digest(pw->salt, user, pw->user_digest);
    salted_digest(pw->salt, *password, pw->password_digest);
    // Wiped before clear(), which need not erase the bytes. The caller's string is empty after
    // success.
    OPENSSL_cleanse(&(*password)[0], password->size());
    password->clear();
    // Set last: a failure above leaves a fresh struct requiring nothing, and serve_password_ok
    // then accepts every request, so callers must heed -1.
    pw->required = true;
    return 0;
}

int serve_password_load(const std::string& file, const std::string& user, serve_password_t* pw,
                        std::string* error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = "cannot read the password file " + file;
        return -1;
    }
    std::string line;
    std::getline(in, line);
    // getline removes only the newline, and a binary stream keeps the carriage return of a CRLF
    // file.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        *error = "the password file " + file + " is empty";
        return -1;
    }
    return serve_password_set(user, &line, pw, error);
}

bool serve_password_ok(const serve_password_t& pw, const char* authorization)
{
    if (!pw.required) {
        return true;
    }
    if (authorization == nullptr || !ascii_case_prefix(authorization, "basic ")) {
        return false;
    }
    const char* coded = authorization + 6;
    while (*coded == ' ') {
        ++coded;
    }
    size_t length = std::strlen(coded);
    while (length > 0 && coded[length - 1] == ' ') {
        --length;
    }
    if (length == 0 || length % 4 != 0 || length > serve_header_bytes) {
        return false;
    }
    std::vector<uint8_t> plain(length / 4 * 3 + 1);
    int n = EVP_DecodeBlock(plain.data(), reinterpret_cast<const unsigned char*>(coded),
                            static_cast<int>(length));
    if (n < 0) {
        return false;
    }
    // EVP_DecodeBlock counts the padding's zero bytes too
    size_t size = static_cast<size_t>(n);
    // For "YTpiYw==" n is 6, and the two padding signs bring size to 4: "a:bc".
    for (size_t pad = length; pad > 0 && coded[pad - 1] == '='; --pad) {
        --size;
    }
    std::string text(reinterpret_cast<const char*>(plain.data()), size);
    OPENSSL_cleanse(plain.data(), plain.size());
    // The first colon divides, so a password may contain colons: "a:b:c" is user "a", password
    // "b:c".
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        OPENSSL_cleanse(&text[0], text.size());
        return false;
    }
    uint8_t user[32], password[32];
    salted_digest(pw.salt, text.substr(0, colon), user);
    salted_digest(pw.salt, text.substr(colon + 1), password);
    OPENSSL_cleanse(&text[0], text.size());
    // both compared whatever the first gives, so that the time tells nothing
    int user_differs = CRYPTO_memcmp(user, pw.user_digest, 32);
    int password_differs = CRYPTO_memcmp(password, pw.password_digest, 32);
    return (user_differs | password_differs) == 0;
}

bool serve_origin_ok(const char* origin, const char* host, bool tls)
{
    if (origin == nullptr) {
        return true;
    }
    if (host == nullptr || host[0] == '\0') {
        return false;
    }
    std::string expected = std::string(tls ? "https://" : "http://") + host;
    std::string given = origin;
    // Equal lengths let one index serve both strings below.
    if (given.size() != expected.size()) {
        return false;
    }
    for (size_t i = 0; i < given.size(); ++i) {
        char a = given[i] >= 'A' && given[i] <= 'Z' ? static_cast<char>(given[i] + 32) : given[i];
        char b = expected[i] >= 'A' && expected[i] <= 'Z' ? static_cast<char>(expected[i] + 32)
                                                          : expected[i];
        if (a != b) {
            return false;
        }
    }
    return true;
}
