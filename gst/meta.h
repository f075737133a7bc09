// The plugin's side of quillet-meta.h: the registration of the meta, and its filling from a frame.
#ifndef QUILLET_GST_META_H
#define QUILLET_GST_META_H

#include <gst/gst.h>

#include "quillet-meta.h"

// Registers the meta's API type (under GST_QUILLET_META_API_NAME) and returns its info; once
// per process, from any thread.
const GstMetaInfo* quillet_meta_get_info(void);

// The frame's statistics from its object temperatures (256 x 192, NaN where a pixel has none)
// into the statistics fields of *meta.
void quillet_meta_set_statistics(GstQuilletMeta* meta, const float* celsius);

#endif
