/* quorveldeviceprovider: lists the port nodes for GStreamer's device
 * monitor and follows them while it runs.
 *
 * Every entry of the folder whose name begins with "quorvel" counts, of
 * whatever type (a character device, or an emulator's socket linked
 * there): each is a capture device (Audio/Source, a quorvelsrc) and a
 * playback device (Audio/Sink, a quorvelsink) on that node. A file monitor
 * on the folder, on a thread of the provider's own while it is started,
 * adds and removes them as nodes come and go; a folder without nodes lists
 * nothing, and probing opens no node.
 *
 * Example:
 *   gst-device-monitor-1.0 Audio/Source
 */
#include "quorveldeviceprovider.h"
#include "gstquorvelsink.h"
#include "gstquorvelsrc.h"
#include "quorvelplugin.h"

#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <vector>

GST_DEBUG_CATEGORY_STATIC (gst_quorvel_device_provider_debug);
#define GST_CAT_DEFAULT gst_quorvel_device_provider_debug

struct _GstQuorvelDevice {
  GstDevice parent;

  gchar *path;                  /* the node, as the element opens it */
  gboolean capture;             /* a quorvelsrc, else a quorvelsink */
};

struct _GstQuorvelDeviceProvider {
  GstDeviceProvider parent;

  /* from start to stop */
  gchar *dir;
  GMainContext *context;
  GMainLoop *loop;
  GThread *thread;
  /* the watch is up and the nodes there are listed; object lock */
  gboolean watching;
  GCond watching_cond;
};

G_DEFINE_TYPE (GstQuorvelDevice, gst_quorvel_device, GST_TYPE_DEVICE);
G_DEFINE_TYPE_WITH_CODE (GstQuorvelDeviceProvider,
    gst_quorvel_device_provider, GST_TYPE_DEVICE_PROVIDER,
    GST_DEBUG_CATEGORY_INIT (gst_quorvel_device_provider_debug,
        "quorveldeviceprovider", 0, "quorvel device provider"));

namespace {

/* what the port moves; the elements' pads stay ANY */
constexpr const char *kCaptureCaps = "audio/x-raw, format=S16LE, "
    "layout=interleaved, channels=1, rate={ 8000, 16000, 32000 }";
constexpr const char *kPlaybackCaps = "audio/x-raw, format=S16LE, "
    "layout=interleaved, channels=1, rate="
    G_STRINGIFY (QUORVEL_PLAYBACK_RATE);

/* QUORVEL_DEVICE_DIR, for tests and for nodes kept elsewhere */
std::string
watched_dir ()
{
  const gchar *dir = g_getenv ("QUORVEL_DEVICE_DIR");

  return dir && *dir ? dir : QUORVEL_DEVICE_DIR;
}

bool
is_node (const gchar * name)
{
  return name && g_str_has_prefix (name, QUORVEL_NODE_PREFIX);
}

/* the nodes in dir, sorted; none when it cannot be read */
std::vector<std::string>
list_nodes (const std::string & dir)
{
  std::vector<std::string> nodes;
  GDir *d = g_dir_open (dir.c_str (), 0, nullptr);

  if (!d)
    return nodes;
  while (const gchar *name = g_dir_read_name (d))
    if (is_node (name))
      nodes.push_back (name);
  g_dir_close (d);
  std::sort (nodes.begin (), nodes.end ());
  return nodes;
}

GstDevice *
device_new (const std::string & dir, const std::string & node,
    gboolean capture)
{
  gchar *path = g_build_filename (dir.c_str (), node.c_str (), nullptr);
  gchar *name = g_strdup_printf ("Quorvel port %s (%s)", node.c_str (),
      capture ? "capture" : "playback");
  GstCaps *caps = gst_caps_from_string (capture ? kCaptureCaps :
      kPlaybackCaps);
  GstStructure *props = gst_structure_new ("quorvel-proplist",
      "device.path", G_TYPE_STRING, path,
      "device.api", G_TYPE_STRING, "quorvel", nullptr);
  GstQuorvelDevice *device = GST_QUORVEL_DEVICE (g_object_new
      (GST_TYPE_QUORVEL_DEVICE, "display-name", name, "caps", caps,
          "device-class", capture ? "Audio/Source" : "Audio/Sink",
          "properties", props, nullptr));

  device->path = path;
  device->capture = capture;
  g_free (name);
  gst_caps_unref (caps);
  gst_structure_free (props);
  return GST_DEVICE (device);
}

/* both devices of a node, once: the watch and the first listing may both
 * see a node that appeared meanwhile */
void
add_node (GstQuorvelDeviceProvider * self, const gchar * node)
{
  GstDeviceProvider *provider = GST_DEVICE_PROVIDER (self);
  gchar *path = g_build_filename (self->dir, node, nullptr);
  gboolean listed = FALSE;

  GST_OBJECT_LOCK (self);
  for (GList * l = provider->devices; l && !listed; l = l->next)
    listed = g_strcmp0 (GST_QUORVEL_DEVICE (l->data)->path, path) == 0;
  GST_OBJECT_UNLOCK (self);
  g_free (path);
  if (listed)
    return;

  GST_INFO_OBJECT (self, "node %s/%s", self->dir, node);
  for (bool capture : {true, false})
    gst_device_provider_device_add (provider, device_new (self->dir, node,
            capture));
}

void
remove_node (GstQuorvelDeviceProvider * self, const gchar * node)
{
  GstDeviceProvider *provider = GST_DEVICE_PROVIDER (self);
  gchar *path = g_build_filename (self->dir, node, nullptr);
  std::vector<GstDevice *> gone;

  GST_OBJECT_LOCK (self);
  for (GList * l = provider->devices; l; l = l->next)
    if (g_strcmp0 (GST_QUORVEL_DEVICE (l->data)->path, path) == 0)
      gone.push_back (GST_DEVICE (gst_object_ref (l->data)));
  GST_OBJECT_UNLOCK (self);
  g_free (path);

  if (!gone.empty ())
    GST_INFO_OBJECT (self, "node %s/%s gone", self->dir, node);
  for (GstDevice *device : gone) {
    gst_device_provider_device_remove (provider, device);
    gst_object_unref (device);
  }
}

void
on_changed (GFileMonitor *, GFile * file, GFile * other,
    GFileMonitorEvent event, gpointer data)
{
  auto *self = static_cast<GstQuorvelDeviceProvider *> (data);
  gchar *name = g_file_get_basename (file);
  gchar *renamed = other ? g_file_get_basename (other) : nullptr;

  switch (event) {
    case G_FILE_MONITOR_EVENT_CREATED:
    case G_FILE_MONITOR_EVENT_MOVED_IN:
      if (is_node (name))
        add_node (self, name);
      break;
    case G_FILE_MONITOR_EVENT_DELETED:
    case G_FILE_MONITOR_EVENT_MOVED_OUT:
      if (is_node (name))
        remove_node (self, name);
      break;
    case G_FILE_MONITOR_EVENT_RENAMED:
      if (is_node (name))
        remove_node (self, name);
      if (is_node (renamed))
        add_node (self, renamed);
      break;
    default:
      break;
  }
  g_free (name);
  g_free (renamed);
}

/* the watch: the file monitor first, then the nodes already there, so that
 * none that appears in between is missed; then events until stop */
gpointer
watch_thread (gpointer data)
{
  auto *self = static_cast<GstQuorvelDeviceProvider *> (data);
  GFile *folder = g_file_new_for_path (self->dir);
  GError *err = nullptr;
  GFileMonitor *monitor;

  g_main_context_push_thread_default (self->context);
  monitor = g_file_monitor_directory (folder, G_FILE_MONITOR_WATCH_MOVES,
      nullptr, &err);
  if (monitor) {
    g_signal_connect (monitor, "changed", G_CALLBACK (on_changed), self);
  } else {
    /* the nodes there are still listed; none will come or go */
    GST_WARNING_OBJECT (self, "cannot watch %s: %s", self->dir,
        err->message);
    g_clear_error (&err);
  }
  for (const std::string & node : list_nodes (self->dir))
    add_node (self, node.c_str ());

  GST_OBJECT_LOCK (self);
  self->watching = TRUE;
  g_cond_broadcast (&self->watching_cond);
  GST_OBJECT_UNLOCK (self);

  g_main_loop_run (self->loop);

  if (monitor) {
    g_file_monitor_cancel (monitor);
    g_object_unref (monitor);
  }
  g_object_unref (folder);
  g_main_context_pop_thread_default (self->context);
  return nullptr;
}

gboolean
quit_loop (gpointer data)
{
  g_main_loop_quit (static_cast<GMainLoop *> (data));
  return G_SOURCE_REMOVE;
}

}  // namespace

/* ---- the device ---- */

static GstElement *
gst_quorvel_device_create_element (GstDevice * device, const gchar * name)
{
  GstQuorvelDevice *self = GST_QUORVEL_DEVICE (device);
  GstElement *element = gst_element_factory_make (self->capture ?
      "quorvelsrc" : "quorvelsink", name);

  if (element)
    g_object_set (element, "device", self->path, nullptr);
  return element;
}

static gboolean
gst_quorvel_device_reconfigure_element (GstDevice * device,
    GstElement * element)
{
  GstQuorvelDevice *self = GST_QUORVEL_DEVICE (device);

  if (!G_TYPE_CHECK_INSTANCE_TYPE (element, self->capture ?
          GST_TYPE_QUORVEL_SRC : GST_TYPE_QUORVEL_SINK))
    return FALSE;
  /* taken at the element's next start, as the property always is */
  g_object_set (element, "device", self->path, nullptr);
  return TRUE;
}

static void
gst_quorvel_device_finalize (GObject * object)
{
  g_free (GST_QUORVEL_DEVICE (object)->path);
  G_OBJECT_CLASS (gst_quorvel_device_parent_class)->finalize (object);
}

static void
gst_quorvel_device_init (GstQuorvelDevice *)
{
}

static void
gst_quorvel_device_class_init (GstQuorvelDeviceClass * klass)
{
  GstDeviceClass *device_class = GST_DEVICE_CLASS (klass);

  G_OBJECT_CLASS (klass)->finalize = gst_quorvel_device_finalize;
  device_class->create_element = gst_quorvel_device_create_element;
  device_class->reconfigure_element = gst_quorvel_device_reconfigure_element;
}

/* ---- the provider ---- */

static GList *
gst_quorvel_device_provider_probe (GstDeviceProvider *)
{
  const std::string dir = watched_dir ();
  GList *devices = nullptr;

  for (const std::string & node : list_nodes (dir))
    for (bool capture : {true, false})
      devices = g_list_append (devices, device_new (dir, node, capture));
  return devices;
}

static gboolean
gst_quorvel_device_provider_start (GstDeviceProvider * provider)
{
  GstQuorvelDeviceProvider *self = GST_QUORVEL_DEVICE_PROVIDER (provider);

  self->dir = g_strdup (watched_dir ().c_str ());
  self->context = g_main_context_new ();
  self->loop = g_main_loop_new (self->context, FALSE);
  self->watching = FALSE;
  self->thread = g_thread_new ("quorvel-devices", watch_thread, self);

  GST_OBJECT_LOCK (self);
  while (!self->watching)
    g_cond_wait (&self->watching_cond, GST_OBJECT_GET_LOCK (self));
  GST_OBJECT_UNLOCK (self);
  GST_DEBUG_OBJECT (self, "watching %s", self->dir);
  return TRUE;
}

static void
gst_quorvel_device_provider_stop (GstDeviceProvider * provider)
{
  GstQuorvelDeviceProvider *self = GST_QUORVEL_DEVICE_PROVIDER (provider);
  /* from the loop itself: a quit before it runs would be lost */
  GSource *quit = g_idle_source_new ();

  g_source_set_callback (quit, quit_loop, self->loop, nullptr);
  g_source_attach (quit, self->context);
  g_source_unref (quit);
  g_thread_join (self->thread);
  self->thread = nullptr;
  g_clear_pointer (&self->loop, g_main_loop_unref);
  g_clear_pointer (&self->context, g_main_context_unref);
  g_clear_pointer (&self->dir, g_free);
}

static void
gst_quorvel_device_provider_finalize (GObject * object)
{
  g_cond_clear (&GST_QUORVEL_DEVICE_PROVIDER (object)->watching_cond);
  G_OBJECT_CLASS (gst_quorvel_device_provider_parent_class)->finalize
      (object);
}

static void
gst_quorvel_device_provider_init (GstQuorvelDeviceProvider * self)
{
  g_cond_init (&self->watching_cond);
}

static void
gst_quorvel_device_provider_class_init (GstQuorvelDeviceProviderClass *
    klass)
{
  GstDeviceProviderClass *provider_class = GST_DEVICE_PROVIDER_CLASS (klass);

  G_OBJECT_CLASS (klass)->finalize = gst_quorvel_device_provider_finalize;
  provider_class->probe = gst_quorvel_device_provider_probe;
  provider_class->start = gst_quorvel_device_provider_start;
  provider_class->stop = gst_quorvel_device_provider_stop;
  /* the classes a monitor's filter is matched against */
  gst_device_provider_class_set_static_metadata (provider_class,
      "Quorvel Device Provider", "Source/Sink/Audio",
      "Lists the synchronous serial audio ports and follows them as they "
      "come and go", QUORVEL_AUTHOR);
}
