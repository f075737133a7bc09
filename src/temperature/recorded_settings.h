// A recording's measurement settings, applied at the frames they belong to.
//
// A replay camera hands over, at each frame where the recording's settings change, the settings
// in force before and from that frame (uvc_frame_settings). Each change is applied whole, the
// measurement and the regions swapped at one cut, under the host's own settings:
//  - a measurement field still at the recording's value before the change takes the new value;
//    a field the host set to another value keeps the host's;
//  - the regions, while they are the recording's before the change, become the new ones; regions
//    the host set otherwise stay.
// At the stream's first frame a camera of quillet_open that has no settings yet starts with the
// recording's (those of its tag). The default camera's settings are the host's and hold across
// restarts: it starts with whatever the host set, and follows the changes by the rules above.
#ifndef QUILLET_TEMPERATURE_RECORDED_SETTINGS_H
#define QUILLET_TEMPERATURE_RECORDED_SETTINGS_H

struct capture_t;

// The acquisition thread, right after a fetch that succeeded and before the frame is cut (a
// rebuild of the tables takes milliseconds, outside the frame guard): the recording's change at
// this frame, if there is one, is in force for this frame's cut. Lines go to standard error, with
// no lock held.
void recorded_settings_fetched(capture_t* c);

#endif
