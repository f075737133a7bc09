// The device events: which kernel uevents count as a change of the cameras, and a simulated
// unplug's announced return, which has no event of its own.
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "device_events.h"
#include "sdk/iruvc.h"

namespace {

// A uevent as the kernel sends it: its lines, each ended by NUL.
std::string uevent(std::initializer_list<const char*> lines)
{
    std::string message;
    for (const char* line : lines) {
        message += line;
        message += '\0';
    }
    return message;
}

TEST(DeviceEvents, OnlyVideoNodesAndUsbDevicesAreChangesOfTheCameras)
{
    const struct {
        std::string message;
        bool matters;
    } cases[] = {
        {uevent({"add@/devices/pci0000:00/usb1/1-2/1-2:1.0/video4linux/video2", "ACTION=add",
                 "SUBSYSTEM=video4linux", "DEVNAME=video2"}),
         true},
        {uevent({"remove@/devices/pci0000:00/usb1/1-2", "ACTION=remove", "SUBSYSTEM=usb",
                 "DEVTYPE=usb_device"}),
         true},
        {uevent({"add@/devices/virtual/net/veth0", "ACTION=add", "SUBSYSTEM=net"}), false},
        // A longer subsystem that begins with one of ours is another subsystem.
        {uevent({"add@/devices/x", "SUBSYSTEM=usbmisc"}), false},
        {uevent({"add@/devices/x", "SUBSYSTEM=video4linuxx"}), false},
        // Only a whole line counts, not one inside another value.
        {uevent({"add@/devices/x", "DEVPATH=SUBSYSTEM=usb"}), false},
        // The last line without its NUL, as a message cut at the buffer's end.
        {std::string("change@/devices/x") + '\0' + "SUBSYSTEM=usb", true},
        {std::string("change@/devices/x") + '\0' + "SUBSYSTEM=us", false},
        {std::string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.matters, device_events_uevent_matters(c.message.data(), c.message.size()));
    }
}

// A simulated unplug is a change when it begins and another when its announced return comes,
// which wakes a waiter by itself.
TEST(DeviceEvents, AnAnnouncedReturnWakesAWaiterAsAChangeOfItsOwn)
{
    const uint64_t before = uvc_device_events_count();
    device_events_note_in(50);
    const uint64_t gone = uvc_device_events_count();
    EXPECT_NE(before, gone);
    // Bounded: the waits of a system without events end within a second, with no change; the
    // return is a change only once its time has come.
    uint64_t back = gone;
    for (int i = 0; i < 30 && back == gone; i++) {
        back = uvc_device_events_wait(gone, 1000);
    }
    EXPECT_NE(gone, back);
    // Nothing else is announced: a look without waiting finds no change.
    EXPECT_EQ(back, uvc_device_events_wait(back, 0));
}

} // namespace
