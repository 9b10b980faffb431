/* The plug-in descriptor and the registration of its element factories. */
#include <gst/gst.h>

#include "gstquorvelsrc.h"
#include "gstquorvelsink.h"

#include "quorvelport.h"

namespace {

struct ElementEntry {
  const gchar *name;
  guint rank;
  GType (*get_type) (void);
};

constexpr ElementEntry element_table[] = {
  {"quorvelsrc", GST_RANK_NONE, gst_quorvel_src_get_type},
  {"quorvelsink", GST_RANK_NONE, gst_quorvel_sink_get_type},
  {nullptr, 0, nullptr},
};

gboolean
plugin_init (GstPlugin * plugin)
{
  for (const ElementEntry * e = element_table; e->name; e++) {
    /* the type exists before its factory does */
    GType type = e->get_type ();

    if (!gst_element_register (plugin, e->name, e->rank, type))
      return FALSE;
  }
  return TRUE;
}

}  // namespace

extern "C" GST_PLUGIN_EXPORT const GstPluginDesc gst_plugin_desc = {
  GST_VERSION_MAJOR,
  GST_VERSION_MINOR,
  "quorvel",
  "synchronous serial port I/O",
  plugin_init,
  "0.10.0.1",
  "LGPL",
  "gst-plugins-quorvel",
  "GStreamer Audio Quorvel Plugin",
  QUORVEL_ORIGIN,
  nullptr,
  {nullptr},
};
