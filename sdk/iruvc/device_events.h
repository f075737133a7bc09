// What the backends tell the device events of (device_events.cpp; the waits are in sdk/iruvc.h).
#ifndef QUILLET_SDK_IRUVC_DEVICE_EVENTS_H
#define QUILLET_SDK_IRUVC_DEVICE_EVENTS_H

#include <stddef.h>
#include <stdint.h>

// A device went or came now.
void device_events_note(void);

// A device went now and comes back in ms milliseconds (the simulated camera's unplug): both are
// changes, and a waiter wakes for the second at its time.
void device_events_note_in(uint32_t ms);

// Whether a kernel uevent (NUL-separated "ACTION@DEVPATH" and KEY=VALUE lines, length bytes,
// not necessarily NUL-ended) is about a video node or a USB device: the only changes a camera
// listing can show.
bool device_events_uevent_matters(const char* message, size_t length);

#endif
