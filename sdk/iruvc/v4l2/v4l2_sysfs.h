// What sysfs says about the video nodes: which USB device each one belongs to and its name.
// Reads the tree below v4l2_sysfs_root(); asks nothing of the device itself.
#ifndef QUILLET_SDK_IRUVC_V4L2_SYSFS_H
#define QUILLET_SDK_IRUVC_V4L2_SYSFS_H

#include <string>
#include <vector>

// One video node as sysfs shows it.
struct v4l2_node_t {
    int number = -1;          // N of videoN
    std::string dev_path;     // /dev/videoN
    std::string name;         // the node's sysfs name, else the USB product string
    int vid = 0;              // USB vendor id of the device above the node
    int pid = 0;              // USB product id
    int interface_index = -1; // the node's index among its interface's nodes (0: the first)
    std::string usb_port;     // the USB device's port as sysfs names it ("1-2.3"); "" for none
    std::string serial;       // the USB device's serial number; "" when it has none
};

// What stays of a node's camera while it is unplugged and plugged in again: "usb-BUS-PORT", else
// (a device sysfs gives no port) "usb-VVVV:PPPP:SERIAL".
std::string v4l2_node_identity(const v4l2_node_t& node);

// The nodes below class/video4linux that sit on a USB device, in node-number order; nodes
// without a USB device above them (loopback, platform cameras) are left out.
std::vector<v4l2_node_t> v4l2_sysfs_nodes(const std::string& root);

#endif
