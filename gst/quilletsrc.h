// quilletsrc: a live GStreamer source of one quillet camera, a host of libquillet through
// quillet.h (quillet_open and the camera handle's calls).
#ifndef QUILLET_GST_QUILLETSRC_H
#define QUILLET_GST_QUILLETSRC_H

#include <gst/gst.h>

G_BEGIN_DECLS

// What the element pushes (its property format).
typedef enum {
    QUILLET_SRC_TEMPERATURES = 0, // GRAY16_LE 256 x 192, 1/16 kelvin
    QUILLET_SRC_PICTURE = 1,      // BGRx, in the palette and orientation of the properties
    QUILLET_SRC_RAW = 2           // GRAY16_LE 256 x 384: the camera's frame as sent
} quillet_src_format_t;

// The element's type, registered on first use.
GType gst_quillet_src_get_type(void);

G_END_DECLS

#endif
