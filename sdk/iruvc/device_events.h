// What the backends tell the device events of (device_events.cpp; the waits are in sdk/iruvc.h).
#ifndef QUILLET_SDK_IRUVC_DEVICE_EVENTS_H
#define QUILLET_SDK_IRUVC_DEVICE_EVENTS_H

#include <stdint.h>

// A device went or came now.
void device_events_note(void);

// A device went now and comes back in ms milliseconds (the simulated camera's unplug): both are
// changes, and a waiter wakes for the second at its time.
void device_events_note_in(uint32_t ms);

#endif
