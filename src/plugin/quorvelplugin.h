/* Where the plug-in entry and the elements meet: the plug-in's identity and
 * what gst-inspect shows of each element. */
#ifndef QUORVEL_PLUGIN_H
#define QUORVEL_PLUGIN_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define QUORVEL_PLUGIN_NAME "quorvel"
#define QUORVEL_PLUGIN_DESCRIPTION "synchronous serial port I/O"
/* QUORVEL_PLUGIN_VERSION comes from the project's version, set by the build */
#define QUORVEL_PLUGIN_LICENSE "LGPL"
#define QUORVEL_PLUGIN_SOURCE "gst-plugins-quorvel"
#define QUORVEL_PLUGIN_PACKAGE "GStreamer Audio Quorvel Plugin"
#define QUORVEL_PLUGIN_ORIGIN "https://gst-plugins-quorvel.example.org/"

#define QUORVEL_AUTHOR \
  "Quorvel plug-in developers <" QUORVEL_PLUGIN_ORIGIN ">"

/* an element's type, registered once with its debug category: the
 * category takes the factory's name and says "<name> element" */
#define QUORVEL_DEFINE_ELEMENT_TYPE(TypeName, type_name, PARENT, cat, name) \
  G_DEFINE_TYPE_WITH_CODE (TypeName, type_name, PARENT,                     \
      GST_DEBUG_CATEGORY_INIT (cat, name, 0, name " element"))

typedef struct {
  const gchar *longname;
  const gchar *klass;
  const gchar *description;
  const gchar *author;
} QuorvelElementDetails;

/* the element's one pad template first, then its details */
static inline void
quorvel_element_class_describe (GstElementClass * klass,
    GstStaticPadTemplate * templ, const QuorvelElementDetails * details)
{
  gst_element_class_add_static_pad_template (klass, templ);
  gst_element_class_set_static_metadata (klass, details->longname,
      details->klass, details->description, details->author);
}

G_END_DECLS

#endif
