/* How an application uses quorvelsrc and quorvelsink: capture a few seconds
 * into a WAV file, switching the input on the way, and play a WAV file.
 *
 *   quorvel-example capture DEVICE OUT.wav SECONDS [options]
 *       --rate HZ          8000, 16000 (default) or 32000
 *       --input line|mic   input at the start (default line)
 *       --switch-at S      switch to the other input after S seconds
 *   quorvel-example play DEVICE IN.wav
 *
 * Exit status: 0 done, 1 an error on the bus, 2 bad usage, 3 no end in time,
 * 4 the pipeline cannot be built (an element missing: the line says which,
 * and what to check).
 * Ctrl-C ends a capture early, with a complete file.
 */
#include <gst/gst.h>
#include <glib-unix.h>
#include <gmodule.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* how long the pipeline may take to wind down after its end was asked for */
constexpr guint kEndGraceMs = 5000;

constexpr int kNoPipeline = 4;
constexpr char kPluginFile[] = "libgstquorvel.so";

struct App {
  GMainLoop *loop = nullptr;
  GstElement *pipeline = nullptr;
  GstElement *device_element = nullptr;
  int status = 0;
  bool ending = false;
  guint64 buffers = 0;
  guint64 bytes = 0;
  std::string next_input;
};

GstPadProbeReturn
count_buffers (GstPad *, GstPadProbeInfo * info, gpointer data)
{
  App *app = static_cast<App *> (data);
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);

  app->buffers++;
  app->bytes += gst_buffer_get_size (buf);
  return GST_PAD_PROBE_OK;
}

gboolean
on_bus (GstBus *, GstMessage * msg, gpointer data)
{
  App *app = static_cast<App *> (data);

  switch (GST_MESSAGE_TYPE (msg)) {
    case GST_MESSAGE_ERROR:{
      GError *err = nullptr;
      gchar *debug = nullptr;

      gst_message_parse_error (msg, &err, &debug);
      fprintf (stderr, "error from %s: %s\n", GST_OBJECT_NAME (msg->src),
          err->message);
      if (debug)
        fprintf (stderr, "  %s\n", debug);
      g_clear_error (&err);
      g_free (debug);
      app->status = 1;
      g_main_loop_quit (app->loop);
      break;
    }
    case GST_MESSAGE_EOS:
      g_main_loop_quit (app->loop);
      break;
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

gboolean
on_grace_over (gpointer data)
{
  App *app = static_cast<App *> (data);

  fprintf (stderr, "no end of stream within %u ms\n", kEndGraceMs);
  app->status = 3;
  g_main_loop_quit (app->loop);
  return G_SOURCE_REMOVE;
}

/* a live source ends only when asked: EOS travels down and finishes the
 * WAV header, then comes back on the bus */
gboolean
end_capture (gpointer data)
{
  App *app = static_cast<App *> (data);

  if (!app->ending) {
    app->ending = true;
    gst_element_send_event (app->pipeline, gst_event_new_eos ());
    g_timeout_add (kEndGraceMs, on_grace_over, app);
  }
  return G_SOURCE_REMOVE;
}

gboolean
switch_input (gpointer data)
{
  App *app = static_cast<App *> (data);

  /* applied by the streaming thread before its next block */
  g_object_set (app->device_element, "inputtype", app->next_input.c_str (),
      nullptr);
  printf ("switched to %s input\n", app->next_input.c_str ());
  return G_SOURCE_REMOVE;
}

/* whether GStreamer can make ELEMENT of our plug-in, else one line why.
 * Checked before parsing: the parser, given a file its registry cache lists
 * but that no longer loads, prints CRITICALs, and the cache keeps no reason */
bool
own_element_ready (const char *element)
{
  GstRegistry *registry = gst_registry_get ();
  GstPluginFeature *feature = gst_registry_lookup_feature (registry, element);
  const bool listed = feature != nullptr;
  GstPlugin *plugin;

  if (listed) {
    plugin = gst_registry_find_plugin (registry,
        gst_plugin_feature_get_plugin_name (feature));
    gst_object_unref (feature);
  } else {
    /* a file that failed to load is listed under its own file name */
    plugin = gst_registry_find_plugin (registry, kPluginFile);
  }
  if (!plugin) {
    fprintf (stderr, "quorvel-example: no element %s: GStreamer finds no %s;"
        " set GST_PLUGIN_PATH to the folder that holds it (build/src in the"
        " build tree)\n", element, kPluginFile);
    return false;
  }
  gchar *file = g_strdup (gst_plugin_get_filename (plugin));
  gst_object_unref (plugin);

  /* the dynamic linker's answer names what is missing */
  GModule *module = g_module_open (file,
      static_cast<GModuleFlags> (G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
  if (!module) {
    const gchar *reason = g_module_error ();
    fprintf (stderr, "quorvel-example: no element %s: GStreamer cannot load"
        " %s (%s)%s\n", element, file, reason,
        strstr (reason, "libquorvel.so") ? "; the device library"
        " libquorvel.so must be on the dynamic linker's path" : "");
  } else {
    g_module_close (module);
    if (!listed)
      fprintf (stderr, "quorvel-example: no element %s: %s loads now, but"
          " GStreamer's registry cache still lists it as broken; remove the"
          " cache (see gst-inspect-1.0 -b) and try again\n", element, file);
  }
  g_free (file);
  return module && listed;
}

/* the whole pipeline or nothing: a partial one fails later, with CRITICALs
 * instead of the reason */
GstElement *
build_pipeline (const char *description, const char *own_element)
{
  if (!own_element_ready (own_element))
    return nullptr;

  GstParseContext *context = gst_parse_context_new ();
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch_full (description, context,
      GST_PARSE_FLAG_FATAL_ERRORS, &err);

  if (!pipeline) {
    gchar **missing = gst_parse_context_get_missing_elements (context);
    if (missing && missing[0]) {
      for (gchar ** name = missing; *name; name++)
        fprintf (stderr, "quorvel-example: no element %s: check that"
            " GStreamer's own plug-ins are installed (on Debian"
            " gstreamer1.0-plugins-base and -good)\n", *name);
    } else {
      fprintf (stderr, "quorvel-example: cannot build the pipeline: %s\n",
          err ? err->message : "no reason given");
    }
    g_strfreev (missing);
  }
  g_clear_error (&err);
  gst_parse_context_free (context);
  return pipeline;
}

int
run (App & app, GstElement * pipeline, const char *device, const char *file,
    guint end_ms, guint switch_ms)
{
  app.pipeline = pipeline;
  app.device_element = gst_bin_get_by_name (GST_BIN (app.pipeline), "port");
  g_object_set (app.device_element, "device", device, nullptr);
  /* as a property the name is taken as it is: the parser eats backslashes */
  GstElement *file_element = gst_bin_get_by_name (GST_BIN (app.pipeline),
      "file");
  g_object_set (file_element, "location", file, nullptr);
  gst_object_unref (file_element);

  GstPad *pad = gst_element_get_static_pad (app.device_element, "src");
  if (!pad)
    pad = gst_element_get_static_pad (app.device_element, "sink");
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffers, &app,
      nullptr);
  gst_object_unref (pad);

  app.loop = g_main_loop_new (nullptr, FALSE);
  GstBus *bus = gst_element_get_bus (app.pipeline);
  guint watch = gst_bus_add_watch (bus, on_bus, &app);

  guint sigint = g_unix_signal_add (SIGINT, end_capture, &app);
  if (end_ms)
    g_timeout_add (end_ms, end_capture, &app);
  if (switch_ms)
    g_timeout_add (switch_ms, switch_input, &app);

  if (gst_element_set_state (app.pipeline, GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    /* the reason is on the bus */
    app.status = 1;
    GstMessage *msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    if (msg) {
      on_bus (nullptr, msg, &app);
      gst_message_unref (msg);
    }
  } else {
    g_main_loop_run (app.loop);
  }

  gst_element_set_state (app.pipeline, GST_STATE_NULL);
  g_source_remove (sigint);
  g_source_remove (watch);
  gst_object_unref (bus);
  gst_object_unref (app.device_element);
  gst_object_unref (app.pipeline);
  g_main_loop_unref (app.loop);
  return app.status;
}

int
usage ()
{
  fprintf (stderr,
      "usage: quorvel-example capture DEVICE OUT.wav SECONDS [--rate HZ]"
      " [--input line|mic] [--switch-at S]\n"
      "       quorvel-example play DEVICE IN.wav\n");
  return 2;
}

}  // namespace

int
main (int argc, char **argv)
{
  App app;

  gst_init (&argc, &argv);
  if (argc < 4)
    return usage ();
  const std::string mode = argv[1];
  const char *device = argv[2];
  const char *file = argv[3];

  if (mode == "play" && argc == 4) {
    /* the sink takes 16 kHz mono 16-bit: convert whatever the file holds */
    GstElement *pipeline = build_pipeline ("filesrc name=file ! wavparse"
        " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,"
        "channels=1,rate=16000,layout=interleaved ! quorvelsink name=port",
        "quorvelsink");
    if (!pipeline)
      return kNoPipeline;
    int status = run (app, pipeline, device, file, 0, 0);
    printf ("played %" G_GUINT64_FORMAT " bytes in %" G_GUINT64_FORMAT
        " buffers\n", app.bytes, app.buffers);
    return status;
  }
  if (mode != "capture" || argc < 5)
    return usage ();

  double seconds = atof (argv[4]), switch_at = -1;
  int rate = 16000;
  std::string input = "line";
  for (int i = 5; i + 1 < argc; i += 2) {
    if (!strcmp (argv[i], "--rate"))
      rate = atoi (argv[i + 1]);
    else if (!strcmp (argv[i], "--input"))
      input = argv[i + 1];
    else if (!strcmp (argv[i], "--switch-at"))
      switch_at = atof (argv[i + 1]);
    else
      return usage ();
  }
  /* the source ignores any other rate, and the caps would then lie */
  if ((argc - 5) % 2 || seconds <= 0 || (input != "line" && input != "mic") ||
      (rate != 8000 && rate != 16000 && rate != 32000))
    return usage ();
  app.next_input = input == "line" ? "mic" : "line";

  /* the source's caps are ANY: the capsfilter states what the port sends.
   * The stamps are absolute capture times: filesink does not sync by
   * default, so they do not hold it up */
  gchar *description = g_strdup_printf ("quorvelsrc name=port rate=%d"
      " inputtype=%s ! audio/x-raw,format=S16LE,channels=1,rate=%d,"
      "layout=interleaved ! wavenc ! filesink name=file",
      rate, input.c_str (), rate);
  GstElement *pipeline = build_pipeline (description, "quorvelsrc");
  g_free (description);
  if (!pipeline)
    return kNoPipeline;
  int status = run (app, pipeline, device, file,
      static_cast<guint> (seconds * 1000),
      switch_at > 0 ? static_cast<guint> (switch_at * 1000) : 0);
  printf ("captured %" G_GUINT64_FORMAT " blocks, %" G_GUINT64_FORMAT
      " bytes, %.3f s at %d Hz\n", app.buffers, app.bytes,
      app.bytes / 2.0 / rate, rate);
  return status;
}
