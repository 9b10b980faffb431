/* quorvelsrc: a live source that captures audio from the synchronous serial
 * port in blocks of the device library's transfer size, each stamped with
 * the capture time the library reports.
 *
 * Example launch line:
 *   gst-launch-1.0 -e quorvelsrc device=/dev/quorvel1 rate=16000 \
 *     ! audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved \
 *     ! wavenc ! filesink location=capture.wav
 */
#include "gstquorvelsrc.h"
#include "quorvelerror.h"
#include "quorvelplugin.h"
#include "wakechannel.h"

#include <gst/audio/audio.h>

#include <cerrno>
#include <poll.h>
#include <time.h>

GST_DEBUG_CATEGORY_STATIC (gst_quorvel_src_debug);
#define GST_CAT_DEFAULT gst_quorvel_src_debug

enum {
  PROP_0,
  PROP_DEVICE = 2,
  PROP_INPUTTYPE,
  PROP_RATE,
};

namespace {

constexpr gint DEFAULT_RATE = 8000;
constexpr gint64 kNsPerSec = 1000000000;
constexpr gint64 kNsPerUsec = 1000;

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS_ANY);

constexpr QuorvelElementDetails src_details = {
  "Quorvel Source",
  "Source/Quorvel",
  "Read data from a synchronous serial port",
  QUORVEL_AUTHOR,
};

/* a write map of the block being filled, released on every way out */
class BufferMap {
public:
  explicit BufferMap (GstBuffer * buf) : buf_ (buf)
  {
    ok_ = gst_buffer_map (buf_, &info_, GST_MAP_WRITE);
  }
  ~BufferMap () { if (ok_) gst_buffer_unmap (buf_, &info_); }
  BufferMap (const BufferMap &) = delete;
  BufferMap & operator= (const BufferMap &) = delete;

  bool ok () const { return ok_; }
  guint8 *data () const { return info_.data; }
  gsize size () const { return info_.size; }

private:
  GstBuffer *buf_;
  GstMapInfo info_;
  bool ok_;
};

gint64
timeval_to_ns (const struct timeval &tv)
{
  /* widened first: time_t and suseconds_t are 32 bits on some targets */
  return static_cast<gint64> (tv.tv_sec) * kNsPerSec +
      static_cast<gint64> (tv.tv_usec) * kNsPerUsec;
}

GstClockTime
block_duration (gint block_size, gint rate, gint bytes_per_frame)
{
  return gst_util_uint64_scale (block_size, GST_SECOND,
      static_cast<guint64> (rate) * bytes_per_frame);
}

gint64
timespec_to_ns (const struct timespec &ts)
{
  return static_cast<gint64> (ts.tv_sec) * kNsPerSec +
      static_cast<gint64> (ts.tv_nsec);
}

gint64
monotonic_now ()
{
  struct timespec ts;

  (void) clock_gettime (CLOCK_MONOTONIC, &ts);
  return timespec_to_ns (ts);
}

/* a CLOCK_MONOTONIC instant on `clock`: both are read together, so the
 * clock may be any clock (an audio sink's, a realtime one, a test's) */
gint64
clock_time_of (GstClock * clock, gint64 monotonic)
{
  const gint64 before = monotonic_now ();
  const GstClockTime now = gst_clock_get_time (clock);
  const gint64 after = monotonic_now ();

  return static_cast<gint64> (now) - (before + (after - before) / 2 -
      monotonic);
}

/* the reference of the capture times attached to every buffer: the UNIX
 * epoch for the realtime domain, as GStreamer names it, and the system's
 * monotonic clock (time since boot) for the other */
GstStaticCaps realtime_reference = GST_STATIC_CAPS ("timestamp/x-unix");
GstStaticCaps monotonic_reference = GST_STATIC_CAPS ("timestamp/x-monotonic");

}  // namespace

QUORVEL_DEFINE_ELEMENT_TYPE (GstQuorvelSrc, gst_quorvel_src, GST_TYPE_BASE_SRC,
    gst_quorvel_src_debug, "quorvelsrc");

/* which clock GStreamer's system clock runs on decides the time base of
 * our timestamps; decided once, at construction */
static gint
gst_quorvel_src_decide_clock_domain (GstQuorvelSrc * self)
{
  GstClock *clock = gst_system_clock_obtain ();
  GParamSpec *pspec =
      g_object_class_find_property (G_OBJECT_GET_CLASS (clock), "clock-type");
  gint domain = -1;

  if (pspec && G_IS_PARAM_SPEC_ENUM (pspec)) {
    GEnumClass *enum_class = G_PARAM_SPEC_ENUM (pspec)->enum_class;
    GEnumValue *realtime =
        g_enum_get_value_by_name (enum_class, "GST_CLOCK_TYPE_REALTIME");
    GEnumValue *monotonic =
        g_enum_get_value_by_name (enum_class, "GST_CLOCK_TYPE_MONOTONIC");
    gint type = 0;

    g_object_get (clock, "clock-type", &type, nullptr);
    if (realtime && type == realtime->value) {
      GST_LOG_OBJECT (self, "using realtime clock");
      domain = QUORVEL_CLOCK_REALTIME;
    } else if (monotonic && type == monotonic->value) {
      GST_LOG_OBJECT (self, "using monotonic clock");
      domain = QUORVEL_CLOCK_MONOTONIC;
    }
  }
  if (domain < 0) {
    GST_WARNING_OBJECT (self,
        "monotonic system clock is not available, using realtime clock");
    domain = QUORVEL_CLOCK_REALTIME;
  }
  gst_object_unref (clock);
  return domain;
}

static void
gst_quorvel_src_init (GstQuorvelSrc * self)
{
  quorvel_port_init (&self->port);
  self->rate = DEFAULT_RATE;

  /* live: produces data only in PLAYING, no preroll */
  gst_base_src_set_live (GST_BASE_SRC (self), TRUE);
  self->clock_domain = gst_quorvel_src_decide_clock_domain (self);
  self->clock_offset = -1;
  self->stamp_duration = GST_CLOCK_TIME_NONE;
  self->frame_size = 2;
  self->block_time = GST_CLOCK_TIME_NONE;
  self->next_pts = GST_CLOCK_TIME_NONE;
  self->period_start = 0;

  /* with do-timestamp the port's pace is the pipeline's: a clock that
   * follows the samples captured, as an audio device's does */
  self->port_clock = GST_CLOCK (g_object_new (GST_TYPE_SYSTEM_CLOCK,
          "name", "GstQuorvelSrcClock", "clock-type", GST_CLOCK_TYPE_MONOTONIC,
          nullptr));
  gst_object_ref_sink (self->port_clock);
  GST_OBJECT_FLAG_SET (self, GST_ELEMENT_FLAG_PROVIDE_CLOCK);
}

static void
gst_quorvel_src_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  g_return_if_fail (GST_IS_QUORVEL_SRC (object));
  GstQuorvelSrc *self = GST_QUORVEL_SRC (object);

  if (quorvel_port_set_property (object, GST_CAT_DEFAULT, &self->port,
          PROP_DEVICE, prop_id, value))
    return;

  switch (prop_id) {
    case PROP_RATE:{
      gint rate = g_value_get_int (value);

      /* the port runs at these rates only; anything else is ignored */
      if (quorvel_port_rate_supported (rate))
        g_atomic_int_set (&self->rate, rate);
      else
        GST_WARNING_OBJECT (self, "rate %d refused, keeping %d: the port "
            "runs at " QUORVEL_PORT_RATES " Hz", rate,
            g_atomic_int_get (&self->rate));
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_quorvel_src_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  g_return_if_fail (GST_IS_QUORVEL_SRC (object));
  GstQuorvelSrc *self = GST_QUORVEL_SRC (object);

  if (quorvel_port_get_property (object, &self->port, PROP_DEVICE, prop_id,
          value))
    return;

  switch (prop_id) {
    case PROP_RATE:
      g_value_set_int (value, g_atomic_int_get (&self->rate));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_quorvel_src_finalize (GObject * object)
{
  GstQuorvelSrc *self = GST_QUORVEL_SRC (object);

  /* the device and channel were closed by stop on the way to NULL */
  quorvel_port_finalize (&self->port);
  gst_object_unref (self->port_clock);
  G_OBJECT_CLASS (gst_quorvel_src_parent_class)->finalize (object);
}

static GstStateChangeReturn
gst_quorvel_src_change_state (GstElement * element, GstStateChange transition)
{
  GstQuorvelSrc *self = GST_QUORVEL_SRC (element);

  /* before the base class lets create run again: the running time at which
   * the pause began, which the bin hands every element (0 at the first
   * PLAYING and after a flush that resets the time) */
  if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
    GST_OBJECT_LOCK (self);
    self->period_start = GST_CLOCK_TIME_IS_VALID (GST_ELEMENT_START_TIME
        (self)) ? GST_ELEMENT_START_TIME (self) : 0;
    self->new_period = TRUE;
    GST_OBJECT_UNLOCK (self);
  }
  return GST_ELEMENT_CLASS (gst_quorvel_src_parent_class)->change_state
      (element, transition);
}

static GstClock *
gst_quorvel_src_provide_clock (GstElement * element)
{
  GstQuorvelSrc *self = GST_QUORVEL_SRC (element);

  /* the default absolute stamps keep the system clock's time base */
  if (!gst_base_src_get_do_timestamp (GST_BASE_SRC (self)))
    return nullptr;
  return GST_CLOCK (gst_object_ref (self->port_clock));
}

static gboolean
gst_quorvel_src_start (GstBaseSrc * bsrc)
{
  GstQuorvelSrc *self = GST_QUORVEL_SRC (bsrc);
  const DeviceParams params = { g_atomic_int_get (&self->rate), 2, 1, 0 };
  const gboolean running_time = gst_base_src_get_do_timestamp (bsrc);
  gchar *mode = g_strdup_printf ("%s stamps, %s clock domain",
      running_time ? "running-time (do-timestamp)" : "absolute",
      self->clock_domain == QUORVEL_CLOCK_REALTIME ? "realtime" : "monotonic");
  gboolean ok = quorvel_port_start (GST_ELEMENT (self), GST_CAT_DEFAULT,
      &self->port, &params, mode);

  g_free (mode);
  if (!ok)
    return FALSE;

  gst_base_src_set_format (bsrc, GST_FORMAT_TIME);
  /* reads back what the device library chose; blocks come from it */
  gst_base_src_set_blocksize (bsrc, self->port.block_size);

  if (self->clock_domain == QUORVEL_CLOCK_REALTIME) {
    struct timespec mono, real;

    (void) clock_gettime (CLOCK_MONOTONIC, &mono);
    (void) clock_gettime (CLOCK_REALTIME, &real);
    self->clock_offset = timespec_to_ns (real) - timespec_to_ns (mono);
  }

  /* until caps say otherwise: the port's 16-bit samples */
  self->frame_size = 2;
  self->block_time = block_duration (self->port.block_size, params.rate, 2);
  self->stamp_duration = GST_CLOCK_TIME_NONE;
  self->bytes_read = 0;
  self->next_offset = 0;
  self->next_pts = GST_CLOCK_TIME_NONE;
  self->dropped = 0;
  /* a new count of samples: the clock learns the port's pace afresh,
   * carrying on from where it stands */
  self->clock_anchored = FALSE;
  self->lost_samples = 0;
  g_object_set (self->port_clock, "window-size", 32, nullptr);
  return TRUE;
}

static gboolean
gst_quorvel_src_stop (GstBaseSrc * bsrc)
{
  return quorvel_port_stop (GST_ELEMENT (bsrc), GST_CAT_DEFAULT,
      &GST_QUORVEL_SRC (bsrc)->port);
}

static gboolean
gst_quorvel_src_is_seekable (GstBaseSrc *)
{
  return FALSE;
}

static gboolean
gst_quorvel_src_unlock (GstBaseSrc * bsrc)
{
  return quorvel_port_unlock (GST_ELEMENT (bsrc), GST_CAT_DEFAULT,
      &GST_QUORVEL_SRC (bsrc)->port);
}

/* a downstream pool may hand out buffers of its own size; every buffer we
 * push is one block */
static GstBuffer *
gst_quorvel_src_fit_block (GstQuorvelSrc * self, GstBuffer * buffer)
{
  const gsize block_size = self->port.block_size;
  gsize offset = 0, maxsize = 0;

  gst_buffer_get_sizes (buffer, &offset, &maxsize);
  if (offset + block_size <= maxsize && gst_buffer_is_writable (buffer)) {
    gst_buffer_set_size (buffer, block_size);
    return buffer;
  }
  gst_buffer_unref (buffer);
  return gst_buffer_new_allocate (nullptr, block_size, nullptr);
}

/* adds a (capture time, samples captured) pair to the port's clock and
 * answers that clock's time of the last sample; samples the port lost on
 * the way, which only the capture time shows, are counted as captured */
static GstClockTime
gst_quorvel_src_observe (GstQuorvelSrc * self, gint64 captured,
    guint64 samples, gint rate)
{
  GstClock *clock = self->port_clock;
  GstClockTime internal, external, num, denom, at;
  GstClockTimeDiff late;
  gdouble r_squared;

  gst_clock_get_calibration (clock, &internal, &external, &num, &denom);
  at = gst_clock_adjust_with_calibration (clock, captured, internal,
      external, num, denom);
  if (G_UNLIKELY (!self->clock_anchored)) {
    self->clock_origin = at - gst_util_uint64_scale (samples, GST_SECOND,
        rate);
    self->clock_anchored = TRUE;
  }
  late = GST_CLOCK_DIFF (self->clock_origin + gst_util_uint64_scale (samples +
          self->lost_samples, GST_SECOND, rate), at);
  if (G_UNLIKELY (late > static_cast<GstClockTimeDiff> (self->block_time / 2))) {
    const guint64 lost = gst_util_uint64_scale_round (late, rate, GST_SECOND);

    GST_DEBUG_OBJECT (self, "the port lost %" G_GUINT64_FORMAT " samples "
        "(%" GST_STIME_FORMAT ")", lost, GST_STIME_ARGS (late));
    self->lost_samples += lost;
    /* the pairs before the loss lie on another line */
    g_object_set (clock, "window-size", 32, nullptr);
  }
  at = self->clock_origin + gst_util_uint64_scale (samples +
      self->lost_samples, GST_SECOND, rate);
  (void) gst_clock_add_observation (clock, captured, at, &r_squared);
  return at;
}

/* do-timestamp: running-time stamps from the capture time, not from the
 * moment of the push; a DTS of our own keeps the base class from adding
 * its push-time one, which sinks would sync on. On the port's own clock
 * the stamps follow the sample count, gapless. What the port captured
 * before this PLAYING period began, or what the previous buffer already
 * covers, is not delivered: FALSE drops the whole block */
static gboolean
gst_quorvel_src_stamp_running_time (GstQuorvelSrc * self, GstBuffer * buffer,
    gint64 captured)
{
  const gint rate = self->port.open_params.rate;
  const gint frame_size = self->frame_size;
  const gsize size = gst_buffer_get_size (buffer);
  guint64 first = (self->bytes_read - size) / frame_size;
  guint64 last = self->bytes_read / frame_size;
  GstClockTime duration = self->stamp_duration;
  GstClockTime base_time, period_start, boundary;
  gboolean new_period;
  GstClock *clock;
  gint64 pts;

  GST_OBJECT_LOCK (self);
  clock = GST_ELEMENT_CLOCK (self);
  if (clock)
    gst_object_ref (clock);
  base_time = GST_ELEMENT_CAST (self)->base_time;
  period_start = self->period_start;
  new_period = self->new_period;
  self->new_period = FALSE;
  GST_OBJECT_UNLOCK (self);

  if (G_UNLIKELY (!clock)) {
    /* nothing to carry the capture time onto */
    GST_BUFFER_PTS (buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS (buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION (buffer) = duration;
    return TRUE;
  }

  if (clock == self->port_clock) {
    const GstClockTime at = gst_quorvel_src_observe (self, captured, last,
        rate);

    /* the samples the port lost count too: they are a gap in the stream */
    first += self->lost_samples;
    last += self->lost_samples;
    if (GST_CLOCK_TIME_IS_VALID (duration)) {
      pts = static_cast<gint64> (self->clock_origin +
          gst_util_uint64_scale (first, GST_SECOND, rate)) -
          static_cast<gint64> (base_time);
      duration = gst_util_uint64_scale (last, GST_SECOND, rate) -
          gst_util_uint64_scale (first, GST_SECOND, rate);
    } else {
      pts = static_cast<gint64> (at) - static_cast<gint64> (base_time);
    }
  } else {
    /* the capture time is the block's last byte; raw audio marks its first */
    pts = clock_time_of (clock, captured) - static_cast<gint64> (base_time);
    if (GST_CLOCK_TIME_IS_VALID (duration))
      pts -= static_cast<gint64> (duration);
  }
  gst_object_unref (clock);

  /* a new period continues after what was delivered before the pause; a
   * previous buffer far beyond the period's start belongs to a timeline
   * that a flush reset */
  boundary = period_start;
  if (new_period && GST_CLOCK_TIME_IS_VALID (self->next_pts) &&
      self->next_pts <= period_start + 2 * self->block_time)
    boundary = MAX (boundary, self->next_pts);
  if (G_UNLIKELY (pts < static_cast<gint64> (boundary))) {
    const gint64 end = GST_CLOCK_TIME_IS_VALID (duration) ?
        pts + static_cast<gint64> (duration) : pts;
    guint64 skip;

    if (end <= static_cast<gint64> (boundary) ||
        !GST_CLOCK_TIME_IS_VALID (duration)) {
      self->dropped++;
      /* the next block may still hold the boundary */
      GST_OBJECT_LOCK (self);
      self->new_period = new_period;
      GST_OBJECT_UNLOCK (self);
      return FALSE;
    }
    /* the block holds the boundary: deliver from there on */
    skip = gst_util_uint64_scale_ceil (static_cast<guint64> (boundary - pts),
        rate, GST_SECOND);
    skip = MIN (skip, last - first);
    {
      const gsize cut = MIN (skip * frame_size, size);

      gst_buffer_resize (buffer, cut, size - cut);
    }
    pts += static_cast<gint64> (gst_util_uint64_scale (first + skip,
            GST_SECOND, rate) - gst_util_uint64_scale (first, GST_SECOND,
            rate));
    duration = gst_util_uint64_scale (last, GST_SECOND, rate) -
        gst_util_uint64_scale (first + skip, GST_SECOND, rate);
    first += skip;
    GST_DEBUG_OBJECT (self, "dropped %u blocks and %" G_GUINT64_FORMAT
        " samples captured before running time %" GST_TIME_FORMAT,
        self->dropped, skip, GST_TIME_ARGS (boundary));
    self->dropped = 0;
    GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_DISCONT);
  } else if (G_UNLIKELY (self->dropped > 0)) {
    GST_DEBUG_OBJECT (self, "dropped %u blocks captured before running time %"
        GST_TIME_FORMAT, self->dropped, GST_TIME_ARGS (boundary));
    self->dropped = 0;
    GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_DISCONT);
  } else if (GST_CLOCK_TIME_IS_VALID (self->next_pts) &&
      GST_CLOCK_TIME_IS_VALID (duration)) {
    /* a pipeline clock that runs apart from the port may stamp a block a
     * little early: never over the previous one by more than a sample */
    const gint64 floor = static_cast<gint64> (self->next_pts) -
        static_cast<gint64> (gst_util_uint64_scale (1, GST_SECOND, rate));

    if (pts < floor)
      pts = floor;
  }
  if (G_UNLIKELY (first != self->next_offset))
    GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_DISCONT);

  GST_BUFFER_PTS (buffer) = static_cast<GstClockTime> (pts);
  GST_BUFFER_DTS (buffer) = static_cast<GstClockTime> (pts);
  GST_BUFFER_DURATION (buffer) = duration;
  GST_BUFFER_OFFSET (buffer) = first;
  GST_BUFFER_OFFSET_END (buffer) = last;
  self->next_offset = last;
  self->next_pts = GST_CLOCK_TIME_IS_VALID (duration) ?
      static_cast<GstClockTime> (pts) + duration : GST_CLOCK_TIME_NONE;
  return TRUE;
}

/* one block from the device into a buffer of our own; `captured` is the
 * CLOCK_MONOTONIC time of the read that completed it */
static GstFlowReturn
gst_quorvel_src_read_block (GstQuorvelSrc * self, GstBuffer ** out,
    gint64 * captured)
{
  GstBaseSrc *bsrc = GST_BASE_SRC_CAST (self);
  QuorvelPort *port = &self->port;
  const gint block_size = port->block_size;
  GstBuffer *buffer = nullptr;
  struct timeval capture = { 0, 0 };
  gshort revents = 0;
  gint filled = 0, ret = 0, err = 0;
  GstFlowReturn flow;

  flow = static_cast<GstBaseSrcClass *> (gst_quorvel_src_parent_class)->alloc
      (bsrc, GST_BUFFER_OFFSET_NONE, block_size, &buffer);
  if (G_UNLIKELY (flow != GST_FLOW_OK))
    goto alloc_failed;
  if (G_UNLIKELY (gst_buffer_get_size (buffer) != (gsize) block_size))
    buffer = gst_quorvel_src_fit_block (self, buffer);

  if (G_UNLIKELY (quorvel_port_input_pending (port)) &&
      !quorvel_port_switch_input (GST_ELEMENT (self), GST_CAT_DEFAULT, port,
          GST_RESOURCE_ERROR_READ))
    goto switch_failed;

  {
    BufferMap map (buffer);

    if (G_UNLIKELY (!map.ok ()))
      goto map_failed;

    while (filled < block_size) {
      /* a failed input switch leaves no descriptor that poll could wait on */
      if (G_UNLIKELY (port->handle < 0))
        goto no_handle;

      switch (quorvel_port_wait (GST_ELEMENT_CAST (self), GST_CAT_DEFAULT,
              port, POLLIN, -1, &revents, &ret)) {
        case QUORVEL_WAIT_READY:
          break;
        case QUORVEL_WAIT_WOKEN:
          goto woken;
        case QUORVEL_WAIT_FAILED:
          err = errno;
          goto poll_failed;
      }
      /* a device that only fails would make every pass a read that finds
       * nothing: a busy loop */
      if (G_UNLIKELY (!(revents & POLLIN) &&
              (revents & (POLLERR | POLLHUP | POLLNVAL))))
        goto device_failed;

      ret = quorvel_read (port->handle, map.data () + filled,
          block_size - filled, &capture);
      if (G_LIKELY (ret > 0)) {
        filled += ret;
        /* what the port captured counts, even if a wake-up drops it */
        self->bytes_read += ret;
      } else if (ret == 0) {
        goto eos;
      } else if (errno != EINTR && errno != EAGAIN) {
        err = errno;
        goto read_failed;
      }
      /* interrupted or not ready after all: wait again, read on in place */
    }
  }

  *captured = timeval_to_ns (capture);
  *out = buffer;
  return GST_FLOW_OK;

  /* ERRORS: each posts only once its buffer is released */
alloc_failed:
  {
    GST_DEBUG_OBJECT (self, "pad_alloc failed");
    return flow;
  }
switch_failed:
  {
    gst_buffer_unref (buffer);
    return GST_FLOW_ERROR;
  }
woken:
  {
    gst_buffer_unref (buffer);
    return GST_FLOW_FLUSHING;
  }
map_failed:
  {
    gst_buffer_unref (buffer);
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, READ, NULL,
        g_strdup ("could not map the buffer for writing"));
    return GST_FLOW_ERROR;
  }
no_handle:
  {
    gst_buffer_unref (buffer);
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, READ, NULL,
        quorvel_no_handle_text (port->handle));
    return GST_FLOW_ERROR;
  }
poll_failed:
  {
    gst_buffer_unref (buffer);
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, READ, NULL,
        quorvel_poll_failed_text (ret, err));
    return GST_FLOW_ERROR;
  }
device_failed:
  {
    gst_buffer_unref (buffer);
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, READ, NULL,
        quorvel_poll_flags_text (revents));
    return GST_FLOW_ERROR;
  }
eos:
  {
    gst_buffer_unref (buffer);
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, READ, NULL,
        quorvel_transfer_eos_text ("read"));
    return GST_FLOW_ERROR;
  }
read_failed:
  {
    gst_buffer_unref (buffer);
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, READ, NULL,
        quorvel_transfer_failed_text ("read", ret, err));
    return GST_FLOW_ERROR;
  }
}

static GstFlowReturn
gst_quorvel_src_create (GstBaseSrc * bsrc, guint64, guint, GstBuffer ** buf)
{
  /* the base class calls us with our own instance only; a checked cast
   * would look the type up once per block */
  GstQuorvelSrc *self = reinterpret_cast<GstQuorvelSrc *> (bsrc);
  const gboolean running_time = gst_base_src_get_do_timestamp (bsrc);
  GstBuffer *buffer = nullptr;
  GstCaps *reference;
  GstFlowReturn flow;
  gint64 captured, first;

  *buf = nullptr;
  for (;;) {
    flow = gst_quorvel_src_read_block (self, &buffer, &captured);
    if (G_UNLIKELY (flow != GST_FLOW_OK))
      return flow;
    if (G_LIKELY (!running_time))
      break;
    if (gst_quorvel_src_stamp_running_time (self, buffer, captured))
      break;
    /* captured before this PLAYING period: not ours to deliver */
    gst_buffer_unref (buffer);
  }

  if (self->clock_domain == QUORVEL_CLOCK_REALTIME) {
    captured += self->clock_offset;
    reference = gst_static_caps_get (&realtime_reference);
  } else {
    reference = gst_static_caps_get (&monotonic_reference);
  }
  if (G_LIKELY (!running_time))
    GST_BUFFER_PTS (buffer) = captured;
  /* the absolute time of the first sample rides along in both modes; a
   * block cut at a PLAYING period's start begins later */
  first = captured - static_cast<gint64> (self->block_time);
  if (G_UNLIKELY (running_time)) {
    const gsize size = gst_buffer_get_size (buffer);

    if (size != static_cast<gsize> (self->port.block_size))
      first += static_cast<gint64> (self->port.block_size - size) *
          static_cast<gint64> (self->block_time) / self->port.block_size;
  }
  gst_buffer_add_reference_timestamp_meta (buffer, reference,
      first > 0 ? first : 0, GST_CLOCK_TIME_NONE);
  gst_caps_unref (reference);
  GST_LOG_OBJECT (self, "block of %" G_GSIZE_FORMAT " bytes captured at %"
      GST_TIME_FORMAT ", PTS %" GST_TIME_FORMAT, gst_buffer_get_size (buffer),
      GST_TIME_ARGS (captured), GST_TIME_ARGS (GST_BUFFER_PTS (buffer)));

  *buf = buffer;
  return GST_FLOW_OK;
}

static gboolean
gst_quorvel_src_do_seek (GstBaseSrc *, GstSegment *)
{
  return TRUE;
}

static gboolean
gst_quorvel_src_unlock_stop (GstBaseSrc * bsrc)
{
  return quorvel_port_unlock_stop (&GST_QUORVEL_SRC (bsrc)->port);
}

/* rate and bytes per frame of fixed raw-audio caps; FALSE for anything
 * else */
static gboolean
gst_quorvel_src_audio_format (GstCaps * caps, gint * rate, gint * bpf)
{
  GstAudioInfo info;

  /* checked first: the parser complains loudly about anything else */
  if (!caps || !gst_caps_is_fixed (caps) ||
      !gst_structure_has_name (gst_caps_get_structure (caps, 0),
          "audio/x-raw") || !gst_audio_info_from_caps (&info, caps) ||
      GST_AUDIO_INFO_RATE (&info) <= 0 || GST_AUDIO_INFO_BPF (&info) <= 0)
    return FALSE;
  *rate = GST_AUDIO_INFO_RATE (&info);
  *bpf = GST_AUDIO_INFO_BPF (&info);
  return TRUE;
}

/* the template is ANY, so the base class never negotiates and the stream
 * would carry no caps of ours; adopt a format that downstream has fixed (a
 * capsfilter), and leave anything open to downstream as before */
static gboolean
gst_quorvel_src_negotiate (GstBaseSrc * bsrc)
{
  GstQuorvelSrc *self = GST_QUORVEL_SRC (bsrc);
  GstCaps *peer = gst_pad_peer_query_caps (bsrc->srcpad, nullptr);
  const gint port_rate = self->port.open_params.rate;
  GstCaps *current;
  gboolean ok = TRUE, audio;
  gint rate = 0, bpf = 2;

  if (peer && gst_caps_is_fixed (peer))
    ok = gst_base_src_set_caps (bsrc, peer);
  if (peer)
    gst_caps_unref (peer);

  current = gst_pad_get_current_caps (bsrc->srcpad);
  audio = gst_quorvel_src_audio_format (current, &rate, &bpf);
  if (current)
    gst_caps_unref (current);

  /* the port's rate is what it captures at, whatever the caps say */
  if (audio && rate != port_rate)
    quorvel_warn_caps_rate (GST_ELEMENT (self), GST_CAT_DEFAULT, TRUE, rate,
        port_rate);
  /* start has fixed the block size by now; worked out once here, not per
   * block */
  self->frame_size = bpf;
  self->block_time = block_duration (self->port.block_size, port_rate, bpf);
  self->stamp_duration = audio ? self->block_time : GST_CLOCK_TIME_NONE;
  return ok;
}

/* a block's duration at the port's rate, in the caps' frames when they are
 * raw audio and else in the 2 bytes a frame that the port moves; FALSE
 * before start */
static gboolean
gst_quorvel_src_block_duration (GstQuorvelSrc * self, GstClockTime * duration)
{
  GstBaseSrc *bsrc = GST_BASE_SRC (self);
  DeviceParams params;
  gboolean started;
  gint block_size, rate, bpf = 2;
  GstCaps *caps;

  GST_OBJECT_LOCK (self);
  started = GST_BASE_SRC_IS_STARTED (bsrc);
  GST_OBJECT_UNLOCK (self);
  if (!started || !quorvel_port_get_open (&self->port, &block_size, &params)
      || params.rate <= 0)
    return FALSE;

  caps = gst_pad_get_current_caps (bsrc->srcpad);
  (void) gst_quorvel_src_audio_format (caps, &rate, &bpf);
  if (caps)
    gst_caps_unref (caps);
  *duration = block_duration (block_size, params.rate, bpf);
  return TRUE;
}

static gboolean
gst_quorvel_src_query (GstBaseSrc * bsrc, GstQuery * query)
{
  GstQuorvelSrc *self = GST_QUORVEL_SRC (bsrc);
  GstClockTime block;

  /* a block is out only once it is all captured; the port keeps what has
   * not been read, so there is no upper bound */
  if (GST_QUERY_TYPE (query) == GST_QUERY_LATENCY &&
      gst_quorvel_src_block_duration (self, &block)) {
    GST_DEBUG_OBJECT (self, "latency: min %" GST_TIME_FORMAT ", max none",
        GST_TIME_ARGS (block));
    gst_query_set_latency (query, gst_base_src_is_live (bsrc), block,
        GST_CLOCK_TIME_NONE);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS (gst_quorvel_src_parent_class)->query (bsrc,
      query);
}

static void
gst_quorvel_src_class_init (GstQuorvelSrcClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSrcClass *basesrc_class = GST_BASE_SRC_CLASS (klass);

  gobject_class->set_property = gst_quorvel_src_set_property;
  gobject_class->get_property = gst_quorvel_src_get_property;
  gobject_class->finalize = gst_quorvel_src_finalize;

  quorvel_port_install_properties (gobject_class, PROP_DEVICE);
  g_object_class_install_property (gobject_class, PROP_RATE,
      g_param_spec_int ("rate", "Rate", "Sample rate in Hz: "
          QUORVEL_PORT_RATES " (the port has no other; other values are "
          "ignored)", 8000, 32000, DEFAULT_RATE,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  quorvel_element_class_describe (element_class, &src_template,
      &src_details);
  quorvel_error_class_init (element_class, GST_CAT_DEFAULT);

  element_class->change_state =
      GST_DEBUG_FUNCPTR (gst_quorvel_src_change_state);
  element_class->provide_clock =
      GST_DEBUG_FUNCPTR (gst_quorvel_src_provide_clock);

  basesrc_class->start = GST_DEBUG_FUNCPTR (gst_quorvel_src_start);
  basesrc_class->stop = GST_DEBUG_FUNCPTR (gst_quorvel_src_stop);
  basesrc_class->is_seekable = GST_DEBUG_FUNCPTR (gst_quorvel_src_is_seekable);
  basesrc_class->unlock = GST_DEBUG_FUNCPTR (gst_quorvel_src_unlock);
  basesrc_class->create = GST_DEBUG_FUNCPTR (gst_quorvel_src_create);
  basesrc_class->do_seek = GST_DEBUG_FUNCPTR (gst_quorvel_src_do_seek);
  basesrc_class->unlock_stop = GST_DEBUG_FUNCPTR (gst_quorvel_src_unlock_stop);
  basesrc_class->negotiate = GST_DEBUG_FUNCPTR (gst_quorvel_src_negotiate);
  basesrc_class->query = GST_DEBUG_FUNCPTR (gst_quorvel_src_query);
}
