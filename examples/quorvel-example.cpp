/* How an application uses quorvelsrc and quorvelsink: capture a few seconds
 * into a WAV file, switching the input on the way, and play a WAV file.
 *
 *   quorvel-example capture DEVICE OUT.wav SECONDS [options]
 *       --rate HZ          8000, 16000 (default) or 32000
 *       --input line|mic   input at the start (default line)
 *       --switch-at S      switch to the other input after S seconds
 *   quorvel-example play DEVICE IN.wav
 *
 * Exit status: 0 done, 1 an error on the bus, 2 bad usage, 3 no end in time.
 * Ctrl-C ends a capture early, with a complete file.
 */
#include <gst/gst.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* how long the pipeline may take to wind down after its end was asked for */
constexpr guint kEndGraceMs = 5000;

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

int
run (App & app, const char *description, const char *device, guint end_ms,
    guint switch_ms)
{
  GError *err = nullptr;

  app.pipeline = gst_parse_launch (description, &err);
  if (!app.pipeline) {
    fprintf (stderr, "pipeline: %s\n", err ? err->message : "?");
    g_clear_error (&err);
    return 1;
  }
  app.device_element = gst_bin_get_by_name (GST_BIN (app.pipeline), "port");
  g_object_set (app.device_element, "device", device, nullptr);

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
    gchar *description = g_strdup_printf ("filesrc location=\"%s\" ! wavparse"
        " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,"
        "channels=1,rate=16000,layout=interleaved ! quorvelsink name=port",
        file);
    int status = run (app, description, device, 0, 0);
    g_free (description);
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
   * Timestamps are absolute capture times, so the file sink does not sync */
  gchar *description = g_strdup_printf ("quorvelsrc name=port rate=%d"
      " inputtype=%s ! audio/x-raw,format=S16LE,channels=1,rate=%d,"
      "layout=interleaved ! wavenc ! filesink location=\"%s\" sync=false",
      rate, input.c_str (), rate, file);
  int status = run (app, description, device,
      static_cast<guint> (seconds * 1000),
      switch_at > 0 ? static_cast<guint> (switch_at * 1000) : 0);
  g_free (description);
  printf ("captured %" G_GUINT64_FORMAT " blocks, %" G_GUINT64_FORMAT
      " bytes, %.3f s at %d Hz\n", app.buffers, app.bytes,
      app.bytes / 2.0 / rate, rate);
  return status;
}
