#include "v4l2_sysfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>

#include "iruvc_log.h"

namespace {

// The first line of a small sysfs attribute, without its line end; empty when unreadable.
std::string read_attribute(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return std::string();
    }
    char line[256];
    std::string text;
    if (std::fgets(line, sizeof line, file) != nullptr) {
        text = line;
    }
    std::fclose(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// A USB id attribute: four hex digits; -1 when missing or malformed.
int read_usb_id(const std::string& path)
{
    std::string text = read_attribute(path);
    if (text.empty() || text.size() > 4) {
        return -1;
    }
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 16);
    return (*end == '\0') ? static_cast<int>(value) : -1;
}

// The N of "videoN", or -1 for any other entry.
int video_number(const char* entry)
{
    if (std::strncmp(entry, "video", 5) != 0 || entry[5] == '\0') {
        return -1;
    }
    char* end = nullptr;
    long value = std::strtol(entry + 5, &end, 10);
    return (*end == '\0' && value >= 0 && value < 100000) ? static_cast<int>(value) : -1;
}

std::string canonical(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::string();
    }
    std::string out = resolved;
    std::free(resolved);
    return out;
}

// Walks up from the node's device (its USB interface) to the USB device, the first directory
// that carries idVendor and idProduct; stays below the sysfs root. Returns that directory.
std::string usb_device_dir(const std::string& root, const std::string& node_dir, int* vid, int* pid)
{
    std::string top = canonical(root);
    std::string dir = canonical(node_dir + "/device");
    if (top.empty() || dir.empty()) {
        return std::string();
    }
    while (dir.size() > top.size() && dir.compare(0, top.size(), top) == 0) {
        int v = read_usb_id(dir + "/idVendor");
        int p = read_usb_id(dir + "/idProduct");
        if (v >= 0 && p >= 0) {
            *vid = v;
            *pid = p;
            return dir;
        }
        dir.erase(dir.find_last_of('/'));
    }
    return std::string();
}

} // namespace

std::string v4l2_node_identity(const v4l2_node_t& node)
{
    if (!node.usb_port.empty()) {
        return "usb-" + node.usb_port;
    }
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x:", node.vid & 0xffff, node.pid & 0xffff);
    return "usb-" + std::string(ids) + node.serial;
}

std::vector<v4l2_node_t> v4l2_sysfs_nodes(const std::string& root)
{
    std::vector<v4l2_node_t> nodes;
    std::string class_dir = root + "/class/video4linux";
    DIR* dir = opendir(class_dir.c_str());
    if (dir == nullptr) {
        // No video4linux class at all: the driver is not loaded, so there is no camera.
        if (errno != ENOENT) {
            IRUVC_LOG(SDK_LOG_ERROR, "cannot read %s: %s", class_dir.c_str(), std::strerror(errno));
        }
        return nodes;
    }
    while (const struct dirent* entry = readdir(dir)) {
        int number = video_number(entry->d_name);
        if (number < 0) {
            continue;
        }
        std::string node_dir = class_dir + "/" + entry->d_name;
        v4l2_node_t node;
        node.number = number;
        node.dev_path = std::string("/dev/") + entry->d_name;
        std::string usb_dir = usb_device_dir(root, node_dir, &node.vid, &node.pid);
        if (usb_dir.empty()) {
            IRUVC_LOG(SDK_LOG_DEBUG, "%s is not on a USB device; skipped", node.dev_path.c_str());
            continue;
        }
        node.name = read_attribute(node_dir + "/name");
        if (node.name.empty()) {
            node.name = read_attribute(usb_dir + "/product");
        }
        // A USB device's directory is named after its port (BUS-PORT.PORT...); a root hub's is
        // usbN, which carries no camera.
        std::string base = usb_dir.substr(usb_dir.find_last_of('/') + 1);
        if (!base.empty() && base[0] >= '0' && base[0] <= '9' &&
            base.find('-') != std::string::npos && base.find(':') == std::string::npos) {
            node.usb_port = base;
        }
        node.serial = read_attribute(usb_dir + "/serial");
        std::string index = read_attribute(node_dir + "/index");
        node.interface_index = index.empty() ? -1 : std::atoi(index.c_str());
        nodes.push_back(node);
    }
    closedir(dir);
    // readdir's order is the file system's; node numbers give the same order on every run.
    std::sort(nodes.begin(), nodes.end(),
              [](const v4l2_node_t& a, const v4l2_node_t& b) { return a.number < b.number; });
    return nodes;
}
