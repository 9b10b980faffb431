/* The device provider in-process: what it lists for a folder of nodes made
 * for the test (QUORVEL_DEVICE_DIR), the elements its devices make, and a
 * running monitor following nodes that come and go. */
#include <gst/gst.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gstquorvelsink.h"
#include "gstquorvelsrc.h"
#include "quorveldeviceprovider.h"
#include "testutil.h"

using testutil::kTimeoutMs;

namespace {

/* a fresh folder the provider is pointed at, removed with what is in it */
class Folder {
public:
  Folder ()
  {
    gchar *d = g_dir_make_tmp ("quorvel-dev-XXXXXX", nullptr);
    path = d;
    g_free (d);
    g_setenv ("QUORVEL_DEVICE_DIR", path.c_str (), TRUE);
  }
  ~Folder ()
  {
    g_unsetenv ("QUORVEL_DEVICE_DIR");
    GDir *d = g_dir_open (path.c_str (), 0, nullptr);
    while (const gchar *name = d ? g_dir_read_name (d) : nullptr)
      g_unlink ((path + "/" + name).c_str ());
    if (d)
      g_dir_close (d);
    g_rmdir (path.c_str ());
  }
  std::string at (const char *name) const { return path + "/" + name; }

  std::string path;
};

GstDeviceProvider *
provider ()
{
  return gst_device_provider_factory_get_by_name ("quorveldeviceprovider");
}

struct Listed {
  std::string name, klass, path;
  bool operator< (const Listed & o) const
  {
    return name < o.name;
  }
  bool operator== (const Listed & o) const
  {
    return name == o.name && klass == o.klass && path == o.path;
  }
};

void
PrintTo (const Listed & l, std::ostream * os)
{
  *os << l.name << " " << l.klass << " " << l.path;
}

Listed
describe (GstDevice * device)
{
  gchar *name = gst_device_get_display_name (device);
  gchar *klass = gst_device_get_device_class (device);
  GstStructure *props = gst_device_get_properties (device);
  Listed l {name, klass, props && gst_structure_get_string (props,
        "device.path") ? gst_structure_get_string (props, "device.path") :
      ""};
  g_free (name);
  g_free (klass);
  if (props)
    gst_structure_free (props);
  return l;
}

std::vector<Listed>
describe_all (GList * devices)
{
  std::vector<Listed> out;
  for (GList * l = devices; l; l = l->next)
    out.push_back (describe (GST_DEVICE (l->data)));
  g_list_free_full (devices, gst_object_unref);
  std::sort (out.begin (), out.end ());
  return out;
}

std::vector<Listed>
both (const Folder & f, const char *node)
{
  const std::string n = node;
  return {
    {"Quorvel port " + n + " (capture)", "Audio/Source", f.at (node)},
    {"Quorvel port " + n + " (playback)", "Audio/Sink", f.at (node)},
  };
}

TEST (DeviceProvider, IsRegisteredForAudioSourcesAndSinks)
{
  GstDeviceProviderFactory *f =
      gst_device_provider_factory_find ("quorveldeviceprovider");
  ASSERT_NE (f, nullptr);
  EXPECT_TRUE (gst_device_provider_factory_has_classes (f, "Audio/Source"));
  EXPECT_TRUE (gst_device_provider_factory_has_classes (f, "Audio/Sink"));
  /* a monitor takes providers above NONE */
  EXPECT_GT (gst_plugin_feature_get_rank (GST_PLUGIN_FEATURE (f)),
      (guint) GST_RANK_NONE);
  gst_object_unref (f);
}

/* nothing there, or no folder at all: nothing listed, whether probed or
 * started */
TEST (DeviceProvider, ListsNothingWithoutANode)
{
  Folder f;
  g_file_set_contents (f.at ("quorve").c_str (), "", 0, nullptr);
  g_file_set_contents (f.at ("other").c_str (), "", 0, nullptr);
  GstDeviceProvider *p = provider ();
  ASSERT_NE (p, nullptr);
  EXPECT_TRUE (describe_all (gst_device_provider_get_devices (p)).empty ());
  ASSERT_TRUE (gst_device_provider_start (p));
  EXPECT_TRUE (describe_all (gst_device_provider_get_devices (p)).empty ());
  gst_device_provider_stop (p);

  g_setenv ("QUORVEL_DEVICE_DIR", f.at ("missing").c_str (), TRUE);
  EXPECT_TRUE (describe_all (gst_device_provider_get_devices (p)).empty ());
  ASSERT_TRUE (gst_device_provider_start (p));
  EXPECT_TRUE (describe_all (gst_device_provider_get_devices (p)).empty ());
  gst_device_provider_stop (p);
  gst_object_unref (p);
}

/* every quorvel* entry, whatever it is (a file, a FIFO, a link to nothing
 * yet), is a source and a sink device; other names are not */
TEST (DeviceProvider, EachNodeIsACaptureAndAPlaybackDevice)
{
  Folder f;
  ASSERT_EQ (mkfifo (f.at ("quorvel1").c_str (), 0600), 0);
  ASSERT_EQ (symlink ("/nonexistent/port.sock", f.at ("quorvel-b").c_str ()),
      0);
  g_file_set_contents (f.at ("ttyS0").c_str (), "", 0, nullptr);
  std::vector<Listed> want = both (f, "quorvel-b");
  for (auto & l : both (f, "quorvel1"))
    want.push_back (l);
  std::sort (want.begin (), want.end ());

  GstDeviceProvider *p = provider ();
  EXPECT_EQ (describe_all (gst_device_provider_get_devices (p)), want);
  ASSERT_TRUE (gst_device_provider_start (p));
  EXPECT_EQ (describe_all (gst_device_provider_get_devices (p)), want);

  /* each makes its element on the node, and sets it on one of that kind */
  GList *devices = gst_device_provider_get_devices (p);
  for (GList * l = devices; l; l = l->next) {
    GstDevice *d = GST_DEVICE (l->data);
    const Listed what = describe (d);
    SCOPED_TRACE (what.name);
    const bool capture = what.klass == "Audio/Source";
    GstElement *e = gst_device_create_element (d, "made");
    ASSERT_NE (e, nullptr);
    EXPECT_EQ (G_OBJECT_TYPE (e), capture ? GST_TYPE_QUORVEL_SRC :
        GST_TYPE_QUORVEL_SINK);
    EXPECT_STREQ (GST_OBJECT_NAME (e), "made");
    gchar *device = nullptr;
    g_object_get (e, "device", &device, nullptr);
    EXPECT_EQ (device, what.path);
    g_free (device);
    g_object_set (e, "device", "/dev/elsewhere", nullptr);
    EXPECT_TRUE (gst_device_reconfigure_element (d, e));
    g_object_get (e, "device", &device, nullptr);
    EXPECT_EQ (device, what.path);
    g_free (device);
    GstElement *other = gst_element_factory_make (capture ? "quorvelsink" :
        "quorvelsrc", nullptr);
    EXPECT_FALSE (gst_device_reconfigure_element (d, other));
    gst_object_unref (other);
    gst_object_unref (e);

    GstCaps *caps = gst_device_get_caps (d);
    GstCaps *raw = gst_caps_from_string ("audio/x-raw, rate=16000");
    EXPECT_TRUE (gst_caps_can_intersect (caps, raw));
    gst_caps_unref (raw);
    gst_caps_unref (caps);
  }
  g_list_free_full (devices, gst_object_unref);
  gst_device_provider_stop (p);
  gst_object_unref (p);
}

/* a running monitor is told of a node that appears, one that goes, one
 * renamed, and sees no device for a name that is not a node */
TEST (DeviceProvider, MonitorFollowsNodesThatComeAndGo)
{
  Folder f;
  ASSERT_EQ (symlink ("/nonexistent", f.at ("quorvel0").c_str ()), 0);
  GstDeviceMonitor *monitor = gst_device_monitor_new ();
  ASSERT_NE (gst_device_monitor_add_filter (monitor, "Audio/Source",
          nullptr), 0u);
  GstBus *bus = gst_device_monitor_get_bus (monitor);
  ASSERT_TRUE (gst_device_monitor_start (monitor));

  /* the next message about one of our devices (the machine's own audio
   * providers may have others), as "added NAME" or "removed NAME"; "" when
   * none came within the bound */
  auto next = [bus] {
    const gint64 until = g_get_monotonic_time () + kTimeoutMs * 1000;
    for (;;) {
      const gint64 left = until - g_get_monotonic_time ();
      GstMessage *msg = left <= 0 ? nullptr : gst_bus_timed_pop_filtered (bus,
          left * GST_USECOND, (GstMessageType)
          (GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED));
      if (!msg)
        return std::string ();
      GstDevice *d = nullptr;
      const bool added = GST_MESSAGE_TYPE (msg) == GST_MESSAGE_DEVICE_ADDED;
      if (added)
        gst_message_parse_device_added (msg, &d);
      else
        gst_message_parse_device_removed (msg, &d);
      std::string what = GST_IS_QUORVEL_DEVICE (d) ?
          (added ? "added " : "removed ") + describe (d).name : "";
      gst_object_unref (d);
      gst_message_unref (msg);
      if (!what.empty ())
        return what;
    }
  };

  EXPECT_EQ (next (), "added Quorvel port quorvel0 (capture)");
  g_file_set_contents (f.at ("notaport").c_str (), "", 0, nullptr);
  ASSERT_EQ (symlink ("/nonexistent", f.at ("quorvel5").c_str ()), 0);
  EXPECT_EQ (next (), "added Quorvel port quorvel5 (capture)");
  ASSERT_EQ (g_unlink (f.at ("quorvel0").c_str ()), 0);
  EXPECT_EQ (next (), "removed Quorvel port quorvel0 (capture)");
  ASSERT_EQ (g_rename (f.at ("quorvel5").c_str (), f.at ("quorvel6").c_str ()),
      0);
  EXPECT_EQ (next (), "removed Quorvel port quorvel5 (capture)");
  EXPECT_EQ (next (), "added Quorvel port quorvel6 (capture)");

  GList *ours = nullptr;
  for (GList * l = gst_device_monitor_get_devices (monitor); l;
      l = g_list_delete_link (l, l)) {
    if (GST_IS_QUORVEL_DEVICE (l->data))
      ours = g_list_prepend (ours, l->data);
    else
      gst_object_unref (l->data);
  }
  std::vector<Listed> listed = describe_all (ours);
  ASSERT_EQ (listed.size (), 1u);
  EXPECT_EQ (listed[0].path, f.at ("quorvel6"));

  gst_device_monitor_stop (monitor);
  gst_object_unref (bus);
  gst_object_unref (monitor);
}

}  // namespace
