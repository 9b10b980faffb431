/* The reference pair: the least a source and a sink of this port can do per
 * block, registered inside the benchmark only (never installed, never in
 * the plug-in). They open the device through the device library as the
 * elements do, and per block:
 *
 *   benchrefsrc:  GstBaseSrc's alloc of one block, a write map, one poll
 *                 on the device and a wake-up socket, one library read,
 *                 the read's capture time as PTS.
 *   benchrefsink: a read map of the incoming buffer, one poll, one
 *                 library write from it; with adapter=true it goes through
 *                 a GstAdapter instead: push, available, map of one
 *                 block, one poll, one write, unmap, flush.
 *
 * They stop on flushes through the wake-up socket like the elements, so the
 * wake-up and idle figures can show them too. Nothing else: no properties
 * but "device" (and the source's "rate", the sink's "adapter"), no input
 * switch, no diagnostics beyond one error message. */
#include "reference.h"

#include "quorvel.h"

#include <gst/base/gstadapter.h>
#include <gst/base/gstbasesink.h>
#include <gst/base/gstbasesrc.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Two small GStreamer elements share one RefPort and the same helpers around it. The base class
// calls start, which opens the device and makes a socket pair; the streaming thread then loops in
// create or render, waiting in ref_port_wait before each library read or write. Another thread
// ends that wait through unlock, which puts a byte in the socket pair, and unlock_stop drains what
// is left before streaming resumes. Stop closes everything, so that the next start finds a fresh
// port.
enum { PROP_0, PROP_DEVICE, PROP_ADAPTER, PROP_RATE };

/* what both references hold from start to stop */
struct RefPort {
  // Owned heap string, replaced and read by the property helpers under the object lock and freed
  // in finalize.
  gchar *device;
  // Negative while no device is open; ref_port_stop relies on that.
  gint handle;
  // Bytes per block, set anew by each start.
  gint block;
  // The streaming thread polls and reads [0]; unlock writes to [1]. Both are -1 outside start and
  // stop.
  gint wake[2];
};

// Runs from both instance inits. The -1 values let stop and unlock run before any start without
// touching a descriptor, and the device name is duplicated because the setter and finalize pass it
// to g_free.
void
ref_port_init (RefPort * p)
{
  p->device = g_strdup ("/dev/null");
  p->handle = -1;
  p->block = 0;
  p->wake[0] = p->wake[1] = -1;
}

// Posts the element error itself before it returns FALSE, so the callers just pass the result on.
gboolean
ref_port_start (GstElement * el, RefPort * p, const DeviceParams * params)
{
  // A local copy: whatever quorvel_open does with the struct, the caller's const params stay as
  // they were.
  DeviceParams open_params = *params;
  int rwsize = quorvel_rwsize ();

  // Zero or a negative size falls back to 2048, so block is always positive. A block of 0 would
  // keep the sink's adapter loop running for ever, as available >= 0 always holds.
  p->block = rwsize > 0 ? rwsize : 2048;
  p->handle = quorvel_open (&open_params, p->device);
  if (p->handle < 0) {
    GST_ELEMENT_ERROR (el, RESOURCE, OPEN_READ, (NULL), ("open %s: %s",
            p->device, g_strerror (errno)));
    return FALSE;
  }
  // Non-blocking matters for both ends: the drain in ref_port_unlock_stop stops when the socket is
  // empty instead of hanging, and unlock cannot block on a full one.
  if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0,
          p->wake) != 0) {
    GST_ELEMENT_ERROR (el, RESOURCE, OPEN_READ, (NULL), ("socketpair: %s",
            g_strerror (errno)));
    // A failed start must leave nothing open, so the device is closed here and the handle reset,
    // which makes a later stop skip it.
    quorvel_close (p->handle);
    p->handle = -1;
    return FALSE;
  }
  return TRUE;
}

gboolean
ref_port_stop (RefPort * p)
{
  // By reference, so that the -1 lands in the struct and a second stop closes nothing twice.
  for (gint & fd : p->wake) {
    if (fd >= 0)
      close (fd);
    fd = -1;
  }
  if (p->handle >= 0)
    quorvel_close (p->handle);
  p->handle = -1;
  return TRUE;
}

// Called while the streaming thread may be in poll, or just about to enter it. The byte stays in
// the socket until someone reads it, so a wake-up sent before the poll is not lost.
void
ref_port_unlock (RefPort * p)
{
  if (p->wake[1] >= 0)
    (void) !write (p->wake[1], "u", 1);
}

// Empties the socket. If no wait was running when unlock came, its byte is still there and would
// end the first wait after the flush.
void
ref_port_unlock_stop (RefPort * p)
{
  char c;
  if (p->wake[0] >= 0)
    while (read (p->wake[0], &c, 1) == 1) {
    }
}

// FAILED leaves poll's errno for the caller's message.
enum class Wait { READY, WOKEN, FAILED };

/* one poll on the device and the wake-up socket; the wake-up wins */
Wait
ref_port_wait (RefPort * p, short events)
{
  // Goes round again only when a signal interrupts the poll.
  for (;;) {
    struct pollfd set[2] = { {p->handle, events, 0}, {p->wake[0], POLLIN, 0} };
    // No timeout: without data or room on the device, only the wake-up socket ends this wait.
    if (poll (set, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return Wait::FAILED;
    }
    // Checked before the device, so that a device that is ready all the time cannot hold up a
    // flush.
    if (set[1].revents & POLLIN) {
      char c;
      (void) !read (p->wake[0], &c, 1);
      return Wait::WOKEN;
    }
    // The device's revents are not looked at: an error or hang-up also counts as READY, and the
    // read or write that follows has to report it.
    return Wait::READY;
  }
}

// The new name counts from the next start; a device already open is not reopened.
void
ref_port_set_device (GstObject * obj, RefPort * p, const GValue * value)
{
  GST_OBJECT_LOCK (obj);
  g_free (p->device);
  p->device = g_value_dup_string (value);
  GST_OBJECT_UNLOCK (obj);
}

void
ref_port_get_device (GstObject * obj, RefPort * p, GValue * value)
{
  GST_OBJECT_LOCK (obj);
  // g_value_set_string copies, so the caller's value stays valid after the lock is released.
  g_value_set_string (value, p->device);
  GST_OBJECT_UNLOCK (obj);
}

void
install_device_property (GObjectClass * klass)
{
  // The default has to match the string ref_port_init sets, since GObject does not apply it to the
  // instance.
  g_object_class_install_property (klass, PROP_DEVICE,
      g_param_spec_string ("device", "Device", "node to open", "/dev/null",
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

}  // namespace

/* ------------------------------------------------------------ the source */

typedef struct {
  // Must stay the first member: GObject casts the instance pointer straight to its parent type.
  GstBaseSrc parent;
  RefPort port;
  // Read in start only, so a change while running waits for the next start.
  gint rate;
} BenchRefSrc;

typedef struct {
  GstBaseSrcClass parent_class;
} BenchRefSrcClass;

G_DEFINE_TYPE (BenchRefSrc, bench_ref_src, GST_TYPE_BASE_SRC);

static GstStaticPadTemplate ref_src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void
bench_ref_src_set_property (GObject * object, guint id, const GValue * value,
    GParamSpec * pspec)
{
  BenchRefSrc *self = reinterpret_cast<BenchRefSrc *> (object);
  if (id == PROP_DEVICE)
    ref_port_set_device (GST_OBJECT (object), &self->port, value);
  else if (id == PROP_RATE)
    self->rate = g_value_get_int (value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

static void
bench_ref_src_get_property (GObject * object, guint id, GValue * value,
    GParamSpec * pspec)
{
  BenchRefSrc *self = reinterpret_cast<BenchRefSrc *> (object);
  if (id == PROP_DEVICE)
    ref_port_get_device (GST_OBJECT (object), &self->port, value);
  else if (id == PROP_RATE)
    g_value_set_int (value, self->rate);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

static void
bench_ref_src_finalize (GObject * object)
{
  // Only the string is left to free here; descriptors are closed in stop.
  g_free (reinterpret_cast<BenchRefSrc *> (object)->port.device);
  G_OBJECT_CLASS (bench_ref_src_parent_class)->finalize (object);
}

static gboolean
bench_ref_src_start (GstBaseSrc * bsrc)
{
  BenchRefSrc *self = reinterpret_cast<BenchRefSrc *> (bsrc);
  const DeviceParams params = { self->rate, 2, 1, 0 };
  // GstBaseSrc works in bytes by default; the buffers carry times, so the segment must be in time
  // too.
  gst_base_src_set_format (bsrc, GST_FORMAT_TIME);
  return ref_port_start (GST_ELEMENT (bsrc), &self->port, &params);
}

static gboolean
bench_ref_src_stop (GstBaseSrc * bsrc)
{
  return ref_port_stop (&reinterpret_cast<BenchRefSrc *> (bsrc)->port);
}

static gboolean
bench_ref_src_unlock (GstBaseSrc * bsrc)
{
  ref_port_unlock (&reinterpret_cast<BenchRefSrc *> (bsrc)->port);
  return TRUE;
}

static gboolean
bench_ref_src_unlock_stop (GstBaseSrc * bsrc)
{
  ref_port_unlock_stop (&reinterpret_cast<BenchRefSrc *> (bsrc)->port);
  return TRUE;
}

// Ignores the offset and length asked for and always delivers one whole block. *out is set on
// success only; on every failure after the alloc the buffer is released here.
static GstFlowReturn
bench_ref_src_create (GstBaseSrc * bsrc, guint64, guint, GstBuffer ** out)
{
  RefPort *p = &reinterpret_cast<BenchRefSrc *> (bsrc)->port;
  GstBuffer *buffer = nullptr;
  GstMapInfo map;
  // Passed to every read of the block, so with several reads the PTS comes from what the last one
  // left here.
  struct timeval tv = { 0, 0 };
  gsize filled = 0;

  GstFlowReturn ret = GST_BASE_SRC_CLASS (bench_ref_src_parent_class)->alloc (
      bsrc, GST_BUFFER_OFFSET_NONE, p->block, &buffer);
  if (ret != GST_FLOW_OK)
    return ret;
  if (!gst_buffer_map (buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref (buffer);
    return GST_FLOW_ERROR;
  }
  // Short reads are gathered: with a 2048-byte block and a first read of 1500, the next asks for
  // 548 bytes at offset 1500. Each read has its own wait.
  while (ret == GST_FLOW_OK && filled < map.size) {
    switch (ref_port_wait (p, POLLIN)) {
      case Wait::READY:{
        // A return of 0 is an error, or the loop could spin without progress. EINTR and EAGAIN
        // just go back to the wait.
        int n = quorvel_read (p->handle, map.data + filled, map.size - filled,
            &tv);
        if (n > 0)
          filled += n;
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
          ret = GST_FLOW_ERROR;
        break;
      }
      case Wait::WOKEN:
        // What was read of this block so far is dropped with the buffer.
        ret = GST_FLOW_FLUSHING;
        break;
      case Wait::FAILED:
        ret = GST_FLOW_ERROR;
        break;
    }
  }
  // Has to come before the buffer is released or handed downstream.
  gst_buffer_unmap (buffer, &map);
  if (ret != GST_FLOW_OK) {
    gst_buffer_unref (buffer);
    // FLUSHING is a normal end and posts no error.
    if (ret == GST_FLOW_ERROR)
      GST_ELEMENT_ERROR (bsrc, RESOURCE, READ, (NULL), ("read: %s",
              g_strerror (errno)));
    return ret;
  }
  // Cast to 64 bits before multiplying: 1 s and 500000 us give 1500000000 ns.
  GST_BUFFER_PTS (buffer) = static_cast<GstClockTime> (tv.tv_sec) *
      GST_SECOND + static_cast<GstClockTime> (tv.tv_usec) * GST_USECOND;
  *out = buffer;
  return GST_FLOW_OK;
}

static void
bench_ref_src_class_init (BenchRefSrcClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSrcClass *basesrc_class = GST_BASE_SRC_CLASS (klass);

  gobject_class->set_property = bench_ref_src_set_property;
  gobject_class->get_property = bench_ref_src_get_property;
  gobject_class->finalize = bench_ref_src_finalize;
  install_device_property (gobject_class);
  g_object_class_install_property (gobject_class, PROP_RATE,
      g_param_spec_int ("rate", "Rate", "sample rate to open with", 1, 384000,
          8000, (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  gst_element_class_add_static_pad_template (element_class,
      &ref_src_template);
  gst_element_class_set_static_metadata (element_class, "Reference source",
      "Source", "The least a port source does per block (benchmark only)",
      "benchmark");

  basesrc_class->start = bench_ref_src_start;
  basesrc_class->stop = bench_ref_src_stop;
  basesrc_class->unlock = bench_ref_src_unlock;
  basesrc_class->unlock_stop = bench_ref_src_unlock_stop;
  basesrc_class->create = bench_ref_src_create;
}

static void
bench_ref_src_init (BenchRefSrc * self)
{
  ref_port_init (&self->port);
  // Same value as the property's default.
  self->rate = 8000;
  /* live like the element: the base class takes the same path per block */
  gst_base_src_set_live (GST_BASE_SRC (self), TRUE);
}

/* -------------------------------------------------------------- the sink */

typedef struct {
  GstBaseSink parent;
  RefPort port;
  gboolean use_adapter;
  // Made in init and kept until finalize, whether or not use_adapter is set.
  GstAdapter *adapter;
} BenchRefSink;

typedef struct {
  GstBaseSinkClass parent_class;
} BenchRefSinkClass;

G_DEFINE_TYPE (BenchRefSink, bench_ref_sink, GST_TYPE_BASE_SINK);

static GstStaticPadTemplate ref_sink_template =
GST_STATIC_PAD_TEMPLATE ("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS_ANY);

static void
bench_ref_sink_set_property (GObject * object, guint id,
    const GValue * value, GParamSpec * pspec)
{
  BenchRefSink *self = reinterpret_cast<BenchRefSink *> (object);
  if (id == PROP_DEVICE)
    ref_port_set_device (GST_OBJECT (object), &self->port, value);
  else if (id == PROP_ADAPTER)
    self->use_adapter = g_value_get_boolean (value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

static void
bench_ref_sink_get_property (GObject * object, guint id, GValue * value,
    GParamSpec * pspec)
{
  BenchRefSink *self = reinterpret_cast<BenchRefSink *> (object);
  if (id == PROP_DEVICE)
    ref_port_get_device (GST_OBJECT (object), &self->port, value);
  else if (id == PROP_ADAPTER)
    g_value_set_boolean (value, self->use_adapter);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

static void
bench_ref_sink_finalize (GObject * object)
{
  BenchRefSink *self = reinterpret_cast<BenchRefSink *> (object);
  g_free (self->port.device);
  g_object_unref (self->adapter);
  G_OBJECT_CLASS (bench_ref_sink_parent_class)->finalize (object);
}

static gboolean
bench_ref_sink_start (GstBaseSink * bsink)
{
  const DeviceParams params = { 16000, 2, 1, 1 };
  BenchRefSink *self = reinterpret_cast<BenchRefSink *> (bsink);
  // Drops a remainder of less than a block left from an earlier run.
  gst_adapter_clear (self->adapter);
  return ref_port_start (GST_ELEMENT (bsink), &self->port, &params);
}

static gboolean
bench_ref_sink_stop (GstBaseSink * bsink)
{
  return ref_port_stop (&reinterpret_cast<BenchRefSink *> (bsink)->port);
}

static gboolean
bench_ref_sink_unlock (GstBaseSink * bsink)
{
  ref_port_unlock (&reinterpret_cast<BenchRefSink *> (bsink)->port);
  return TRUE;
}

static gboolean
bench_ref_sink_unlock_stop (GstBaseSink * bsink)
{
  ref_port_unlock_stop (&reinterpret_cast<BenchRefSink *> (bsink)->port);
  return TRUE;
}

/* one poll, then one write of up to len bytes: bytes written, 0 when not
 * ready after all, or a flow return other than OK */
static GstFlowReturn
bench_ref_sink_write (GstBaseSink * bsink, RefPort * p, const guint8 * data,
    gsize len, gsize * written)
{
  *written = 0;
  switch (ref_port_wait (p, POLLOUT)) {
    case Wait::READY:
      break;
    // Returns OK once playing resumes, with *written still 0, so the caller's loop offers the same
    // bytes again; a flush comes back as another flow return and ends the loop.
    case Wait::WOKEN:
      /* a pause unlocks too: wait there, then carry on */
      return gst_base_sink_wait_preroll (bsink);
    case Wait::FAILED:
      return GST_FLOW_ERROR;
  }
  // May take fewer than len bytes; the caller advances by *written alone.
  int n = quorvel_write (p->handle, data, len);
  if (n > 0)
    *written = n;
  else if (n == 0 || (errno != EINTR && errno != EAGAIN))
    return GST_FLOW_ERROR;
  return GST_FLOW_OK;
}

static GstFlowReturn
bench_ref_sink_render (GstBaseSink * bsink, GstBuffer * buffer)
{
  BenchRefSink *self = reinterpret_cast<BenchRefSink *> (bsink);
  RefPort *p = &self->port;
  GstFlowReturn ret = GST_FLOW_OK;
  gsize written;

  if (self->use_adapter) {
    const gsize block = p->block;
    // The adapter takes over the reference it is given, while render only borrows the buffer,
    // hence the extra one.
    gst_adapter_push (self->adapter, gst_buffer_ref (buffer));
    // With a 2048-byte block and 1500-byte buffers, the first render writes nothing; the second
    // finds 3000 bytes, writes 2048 and, if all are taken, keeps 952.
    while (ret == GST_FLOW_OK &&
        gst_adapter_available (self->adapter) >= block) {
      const guint8 *data =
          static_cast<const guint8 *> (gst_adapter_map (self->adapter, block));
      ret = bench_ref_sink_write (bsink, p, data, block, &written);
      // Unmap first: the mapped data must not be flushed from under its map. Flushing only what
      // was written keeps the rest in front for the next round.
      gst_adapter_unmap (self->adapter);
      gst_adapter_flush (self->adapter, written);
    }
  } else {
    GstMapInfo map;
    gsize done = 0;
    if (!gst_buffer_map (buffer, &map, GST_MAP_READ))
      return GST_FLOW_ERROR;
    // An empty buffer skips the loop and returns OK.
    while (ret == GST_FLOW_OK && done < map.size) {
      ret = bench_ref_sink_write (bsink, p, map.data + done, map.size - done,
          &written);
      done += written;
    }
    gst_buffer_unmap (buffer, &map);
  }
  if (ret == GST_FLOW_ERROR)
    GST_ELEMENT_ERROR (bsink, RESOURCE, WRITE, (NULL), ("write: %s",
            g_strerror (errno)));
  return ret;
}

static void
bench_ref_sink_class_init (BenchRefSinkClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSinkClass *basesink_class = GST_BASE_SINK_CLASS (klass);

  gobject_class->set_property = bench_ref_sink_set_property;
  gobject_class->get_property = bench_ref_sink_get_property;
  gobject_class->finalize = bench_ref_sink_finalize;
  install_device_property (gobject_class);
  g_object_class_install_property (gobject_class, PROP_ADAPTER,
      g_param_spec_boolean ("adapter", "Adapter",
          "gather whole blocks in an adapter", FALSE,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  gst_element_class_add_static_pad_template (element_class,
      &ref_sink_template);
  gst_element_class_set_static_metadata (element_class, "Reference sink",
      "Sink", "The least a port sink does per block (benchmark only)",
      "benchmark");

  /* as the element: no sync, so no times either */
  basesink_class->get_times = nullptr;
  basesink_class->start = bench_ref_sink_start;
  basesink_class->stop = bench_ref_sink_stop;
  basesink_class->unlock = bench_ref_sink_unlock;
  basesink_class->unlock_stop = bench_ref_sink_unlock_stop;
  basesink_class->render = bench_ref_sink_render;
}

static void
bench_ref_sink_init (BenchRefSink * self)
{
  ref_port_init (&self->port);
  self->use_adapter = FALSE;
  self->adapter = gst_adapter_new ();
  /* the device sets the pace, as for the element */
  gst_base_sink_set_sync (GST_BASE_SINK (self), FALSE);
}

/* ------------------------------------------------------------------------ */

gboolean
bench_register_references (void)
{
  // Needs gst_init first. Rank NONE keeps autoplugging away from both elements, and a failed first
  // registration skips the second.
  return gst_element_register (nullptr, "benchrefsrc", GST_RANK_NONE,
      bench_ref_src_get_type ()) &&
      gst_element_register (nullptr, "benchrefsink", GST_RANK_NONE,
      bench_ref_sink_get_type ());
}
