/* The plug-in descriptor and the registration of its element factories and
 * of its device provider. */
#include <gst/gst.h>

#include "gstquorvelsrc.h"
#include "gstquorvelsink.h"
#include "quorveldeviceprovider.h"
#include "quorvelplugin.h"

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
  /* the ports for device monitors; the elements keep their rank NONE */
  return gst_device_provider_register (plugin, "quorveldeviceprovider",
      GST_RANK_PRIMARY, GST_TYPE_QUORVEL_DEVICE_PROVIDER);
}

}  // namespace

extern "C" GST_PLUGIN_EXPORT const GstPluginDesc gst_plugin_desc = {
  GST_VERSION_MAJOR,
  GST_VERSION_MINOR,
  QUORVEL_PLUGIN_NAME,
  QUORVEL_PLUGIN_DESCRIPTION,
  plugin_init,
  QUORVEL_PLUGIN_VERSION,
  QUORVEL_PLUGIN_LICENSE,
  QUORVEL_PLUGIN_SOURCE,
  QUORVEL_PLUGIN_PACKAGE,
  QUORVEL_PLUGIN_ORIGIN,
  nullptr,
  {nullptr},
};
