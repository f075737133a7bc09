// The export's picture of a frame (palette mapping, blue-green-red, the right turn), made at most
// once per cut into the capture record and copied from there by ExpData and every waiter. The
// acquisition thread makes it ahead, right after a cut, when a host is already waiting for that
// frame: the conversion then runs while the host's thread wakes, not after.
#ifndef QUILLET_PIPELINE_EXPORT_PICTURE_H
#define QUILLET_PIPELINE_EXPORT_PICTURE_H

#include <stdint.h>

struct capture_t;

// The picture of the frame whose picture half is image_half and whose cut is key (the record's
// cut_generation then, or another key that no cut has), made now unless it was made already; null
// when there is no room for it. Called under the record's export_lock, as a reader of the frame
// guard.
const uint8_t* export_picture_of(capture_t* c, const uint8_t* image_half, uint64_t key);

// The acquisition thread, after it reported a cut and left the frame guard: makes the published
// frame's picture now if a host waits for frames and the frame has the export's shape.
void export_picture_ahead(capture_t* c);

#endif
