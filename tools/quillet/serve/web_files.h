// The page's files (web/), built into the program: the only files the server gives out, by
// their exact names, so that no path of a request can reach any other.
#ifndef QUILLET_TOOLS_SERVE_WEB_FILES_H
#define QUILLET_TOOLS_SERVE_WEB_FILES_H

#include <cstddef>
#include <string>

struct serve_web_file_t {
    const char* path; // "/index.html"
    const char* type; // its Content-Type
    const unsigned char* data;
    size_t size;
};

// The file of path ("/" is /index.html), or null.
const serve_web_file_t* serve_web_file(const std::string& path);

#endif
