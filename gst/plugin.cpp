// The plugin libgstquillet.so: the element quilletsrc and the meta its buffers carry.
#include <gst/gst.h>

#include "meta.h"
#include "quilletsrc.h"

#ifndef QUILLET_VERSION_TEXT
#error "QUILLET_VERSION_TEXT is set by the build"
#endif

#define PACKAGE "quillet"

namespace {

gboolean plugin_init(GstPlugin* plugin)
{
    // the meta's API type exists before the first buffer, for elements that look it up by name
    quillet_meta_get_info();
    return gst_element_register(plugin, "quilletsrc", GST_RANK_NONE, gst_quillet_src_get_type());
}

} // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, quillet,
                  "Frames of a 256 x 192 USB thermal camera through libquillet", plugin_init,
                  QUILLET_VERSION_TEXT, "unknown", "quillet", "quillet")
