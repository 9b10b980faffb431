/* main() of the element test programs: an isolated GStreamer with our
 * elements registered from the linked-in code, which calls the device
 * double instead of a device library. */
#include <gst/gst.h>
#include <gtest/gtest.h>

extern "C" const GstPluginDesc gst_plugin_desc;

int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  gst_init (&argc, &argv);

  const GstPluginDesc & d = gst_plugin_desc;
  if (!gst_plugin_register_static (d.major_version, d.minor_version, d.name,
          d.description, d.plugin_init, d.version, d.license, d.source,
          d.package, d.origin)) {
    fprintf (stderr, "could not register the plug-in\n");
    return 1;
  }
  return RUN_ALL_TESTS ();
}
