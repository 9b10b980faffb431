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
#include "quorvelcorrect.h"
#include "quorvelplugin.h"
#include "quorvelportclock.h"
#include "wakechannel.h"

#include <gst/audio/audio.h>

#include <algorithm>
#include <array>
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
  PROP_PROVIDE_CLOCK,
  PROP_SLAVE_METHOD,
};

namespace {

constexpr gint DEFAULT_RATE = 8000;
constexpr gboolean DEFAULT_PROVIDE_CLOCK = TRUE;
constexpr gint DEFAULT_SLAVE_METHOD = GST_QUORVEL_SRC_SLAVE_RESAMPLE;
constexpr gint64 kNsPerSec = 1000000000;
constexpr gint64 kNsPerUsec = 1000;
/* the port moves 16-bit mono samples */
constexpr gint kPortFrame = 2;
/* a loss shows as a lateness that observations over at least this much
 * capture agree on; a burst of reads after a stall comes back by a block
 * with each read, which a short block makes small */
constexpr GstClockTime kLossSpan = 30 * GST_MSECOND;
/* a stream corrected to another clock that is this far off where it
 * settled (a port beyond the correction's bound) starts again from the
 * capture time */
constexpr GstClockTime kResync = 40 * GST_MSECOND;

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
block_duration (gint block_size, gint rate)
{
  return gst_util_uint64_scale (block_size, GST_SECOND,
      static_cast<guint64> (rate) * kPortFrame);
}

GstClockTime
frames_time (guint64 frames, gint rate)
{
  return gst_util_uint64_scale (frames, GST_SECOND, rate);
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

const gchar *
channels_text (gint channels, gchar buf[16])
{
  if (channels == 1)
    return "mono";
  if (channels == 2)
    return "stereo";
  g_snprintf (buf, 16, "%d channels", channels);
  return buf;
}

}  // namespace

/* The port's clock and the blocks read ahead of the one being delivered:
 * a block that came much later than the pace is held until the next
 * blocks tell a loss before it from a burst of reads after a stall, so
 * that the gap and DISCONT go on the block that follows the loss. */
struct QuorvelSrcTiming {
  struct Block {
    GstBuffer *buffer;
    gint64 captured;            /* CLOCK_MONOTONIC, the last read */
    guint64 bytes_end;          /* bytes read since start, this block's too */
    guint64 lost;               /* frames the port lost before it */
  };

  explicit QuorvelSrcTiming (GstClock * clock) : port (clock) {}
  ~QuorvelSrcTiming ()
  {
    clear ();
    follow (nullptr);
  }

  void clear ()
  {
    for (guint i = 0; i < count; i++)
      gst_buffer_unref (held[i].buffer);
    count = 0;
  }
  /* the pipeline clock the pace is measured against */
  void follow (GstClock * clock)
  {
    if (clock)
      gst_object_ref (clock);
    if (pipeline_clock)
      gst_object_unref (pipeline_clock);
    pipeline_clock = clock;
    pace.reset ();
    run = false;
  }
  Block pop ()
  {
    Block b = held[0];

    std::move (held.begin () + 1, held.begin () + count, held.begin ());
    count--;
    return b;
  }

  QuorvelPortClock port;
  std::array<Block, 8> held {};
  guint count = 0;
  /* how long a read ahead may wait for the port */
  gint lookahead_ms = 0;

  /* resample: the port's pace against another pipeline clock, and the
   * correction of the stream to it. A run is output stamped gapless from
   * its anchor, the running time of its first frame */
  GstClock *pipeline_clock = nullptr;
  QuorvelPace pace;
  QuorvelResampler resampler;
  QuorvelRateControl control;
  bool run = false;
  GstClockTime anchor = 0;
  guint64 out_frames = 0;
  /* the rate the resampler was made for */
  gint resampler_rate = 0;
  /* since start, for the log */
  guint64 corrected_in = 0, corrected_out = 0;
};

GType
gst_quorvel_src_slave_method_get_type (void)
{
  static gsize id = 0;
  static const GEnumValue values[] = {
    {GST_QUORVEL_SRC_SLAVE_RESAMPLE, "GST_QUORVEL_SRC_SLAVE_RESAMPLE",
        "resample"},
    {GST_QUORVEL_SRC_SLAVE_RE_TIMESTAMP, "GST_QUORVEL_SRC_SLAVE_RE_TIMESTAMP",
        "re-timestamp"},
    {GST_QUORVEL_SRC_SLAVE_NONE, "GST_QUORVEL_SRC_SLAVE_NONE", "none"},
    {0, nullptr, nullptr},
  };

  if (g_once_init_enter (&id))
    g_once_init_leave (&id, g_enum_register_static ("GstQuorvelSrcSlaveMethod",
            values));
  return id;
}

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
  self->slave_method = DEFAULT_SLAVE_METHOD;

  /* live: produces data only in PLAYING, no preroll */
  gst_base_src_set_live (GST_BASE_SRC (self), TRUE);
  self->clock_domain = gst_quorvel_src_decide_clock_domain (self);
  self->clock_offset = -1;
  self->reference = gst_static_caps_get (self->clock_domain ==
      QUORVEL_CLOCK_REALTIME ? &realtime_reference : &monotonic_reference);
  self->stamp_duration = GST_CLOCK_TIME_NONE;
  self->block_time = GST_CLOCK_TIME_NONE;
  self->next_pts = GST_CLOCK_TIME_NONE;
  self->period_start = 0;
  self->period_base = GST_CLOCK_TIME_NONE;
  self->reset_base = GST_CLOCK_TIME_NONE;

  /* with do-timestamp the port's pace is the pipeline's: a clock that
   * follows the samples captured, as an audio device's does */
  self->port_clock = GST_CLOCK (g_object_new (GST_TYPE_SYSTEM_CLOCK,
          "name", "GstQuorvelSrcClock", "clock-type", GST_CLOCK_TYPE_MONOTONIC,
          nullptr));
  gst_object_ref_sink (self->port_clock);
  self->timing = new QuorvelSrcTiming (self->port_clock);
  if (DEFAULT_PROVIDE_CLOCK)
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
    case PROP_PROVIDE_CLOCK:
      GST_OBJECT_LOCK (self);
      if (g_value_get_boolean (value))
        GST_OBJECT_FLAG_SET (self, GST_ELEMENT_FLAG_PROVIDE_CLOCK);
      else
        GST_OBJECT_FLAG_UNSET (self, GST_ELEMENT_FLAG_PROVIDE_CLOCK);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_SLAVE_METHOD:
      g_atomic_int_set (&self->slave_method, g_value_get_enum (value));
      break;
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
    case PROP_PROVIDE_CLOCK:
      GST_OBJECT_LOCK (self);
      g_value_set_boolean (value, GST_OBJECT_FLAG_IS_SET (self,
              GST_ELEMENT_FLAG_PROVIDE_CLOCK));
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_SLAVE_METHOD:
      g_value_set_enum (value, g_atomic_int_get (&self->slave_method));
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
  delete self->timing;
  gst_object_unref (self->port_clock);
  gst_caps_unref (self->reference);
  gst_caps_replace (&self->warned_caps, nullptr);
  G_OBJECT_CLASS (gst_quorvel_src_parent_class)->finalize (object);
}

static GstStateChangeReturn
gst_quorvel_src_change_state (GstElement * element, GstStateChange transition)
{
  GstQuorvelSrc *self = GST_QUORVEL_SRC (element);

  /* before the base class lets create run again: the running time at which
   * the pause began, which the bin hands every element (0 at the first
   * PLAYING and after a flush that resets the time), with the base time it
   * handed over with it */
  if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
    GST_OBJECT_LOCK (self);
    self->period_start = GST_CLOCK_TIME_IS_VALID (GST_ELEMENT_START_TIME
        (self)) ? GST_ELEMENT_START_TIME (self) : 0;
    self->period_base = GST_ELEMENT_CAST (self)->base_time;
    self->new_period = TRUE;
    self->timeline_reset = FALSE;
    GST_OBJECT_UNLOCK (self);
  }
  return GST_ELEMENT_CLASS (gst_quorvel_src_parent_class)->change_state
      (element, transition);
}

/* a flush that resets the running time starts a new timeline: what the
 * source pushes before the pipeline hands out the new base time is its
 * beginning */
static gboolean
gst_quorvel_src_send_event (GstElement * element, GstEvent * event)
{
  GstQuorvelSrc *self = GST_QUORVEL_SRC (element);

  if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP) {
    gboolean reset_time = FALSE;

    gst_event_parse_flush_stop (event, &reset_time);
    if (reset_time) {
      GST_DEBUG_OBJECT (self, "flush resets the running time");
      GST_OBJECT_LOCK (self);
      self->timeline_reset = TRUE;
      self->reset_base = element->base_time;
      self->resets++;
      GST_OBJECT_UNLOCK (self);
    }
  }
  return GST_ELEMENT_CLASS (gst_quorvel_src_parent_class)->send_event
      (element, event);
}

static GstClock *
gst_quorvel_src_provide_clock (GstElement * element)
{
  GstQuorvelSrc *self = GST_QUORVEL_SRC (element);
  gboolean provide;

  /* the default absolute stamps keep the system clock's time base */
  if (!gst_base_src_get_do_timestamp (GST_BASE_SRC (self)))
    return nullptr;
  GST_OBJECT_LOCK (self);
  provide = GST_OBJECT_FLAG_IS_SET (self, GST_ELEMENT_FLAG_PROVIDE_CLOCK);
  GST_OBJECT_UNLOCK (self);
  if (!provide)
    return nullptr;
  return GST_CLOCK (gst_object_ref (self->port_clock));
}

/* the correction of the port's 16-bit mono samples at `rate` */
static void
gst_quorvel_src_make_resampler (GstQuorvelSrc * self, gint rate)
{
  QuorvelSrcTiming *timing = self->timing;
  GstAudioInfo info;

  if (timing->resampler_rate == rate)
    return;
  gst_audio_info_set_format (&info, GST_AUDIO_FORMAT_S16LE, rate, 1, nullptr);
  (void) timing->resampler.configure (&info);
  timing->resampler_rate = rate;
  g_atomic_int_set (&self->correction_latency, timing->resampler.latency ());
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
  QuorvelPortClock::Params clock;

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

  self->block_time = block_duration (self->port.block_size, params.rate);
  self->stamp_duration = GST_CLOCK_TIME_NONE;
  gst_caps_replace (&self->warned_caps, nullptr);
  self->bytes_read = 0;
  self->next_offset = 0;
  self->next_frame = 0;
  self->next_pts = GST_CLOCK_TIME_NONE;
  self->dropped = 0;
  /* a new count of samples: the clock learns the port's pace afresh,
   * carrying on from where it stands */
  self->timing->clear ();
  clock.rate = params.rate;
  clock.confirm = self->block_time > 0 ? static_cast<guint> (kLossSpan /
      self->block_time) + 2 : 8;
  clock.confirm = MIN (clock.confirm, self->timing->held.size ());
  self->timing->port.start (clock);
  /* the next block is due a block after the last: twice that, and some */
  self->timing->lookahead_ms = static_cast<gint> ((2 * self->block_time +
          50 * GST_MSECOND) / GST_MSECOND);
  {
    QuorvelPace::Params pace;

    pace.rate = params.rate;
    pace.confirm = clock.confirm;
    self->timing->pace.reset (pace);
    self->timing->follow (nullptr);
    self->timing->corrected_in = self->timing->corrected_out = 0;
    /* running-time stamps may have to follow another clock */
    if (running_time)
      gst_quorvel_src_make_resampler (self, params.rate);
  }
  GST_OBJECT_LOCK (self);
  self->resets_seen = self->resets;
  GST_OBJECT_UNLOCK (self);
  return TRUE;
}

static gboolean
gst_quorvel_src_stop (GstBaseSrc * bsrc)
{
  GstQuorvelSrc *self = GST_QUORVEL_SRC (bsrc);

  /* the streaming thread has stopped: what it read ahead goes */
  self->timing->clear ();
  if (self->timing->corrected_in > 0)
    GST_INFO_OBJECT (self, "resampled %" G_GUINT64_FORMAT " frames into %"
        G_GUINT64_FORMAT, self->timing->corrected_in,
        self->timing->corrected_out);
  self->timing->follow (nullptr);
  return quorvel_port_stop (GST_ELEMENT (bsrc), GST_CAT_DEFAULT, &self->port);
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

/* without a pool downstream, a pool of our own: buffers come back with
 * their memory and their capture-time meta */
static gboolean
gst_quorvel_src_decide_allocation (GstBaseSrc * bsrc, GstQuery * query)
{
  GstQuorvelSrc *self = GST_QUORVEL_SRC (bsrc);
  GstBufferPool *pool = nullptr;
  guint size = 0, min = 0, max = 0;
  const gboolean offered = gst_query_get_n_allocation_pools (query) > 0;

  if (offered)
    gst_query_parse_nth_allocation_pool (query, 0, &pool, &size, &min, &max);
  if (!pool) {
    pool = gst_buffer_pool_new ();
    if (offered)
      gst_query_set_nth_allocation_pool (query, 0, pool,
          self->port.block_size, min, max);
    else
      gst_query_add_allocation_pool (query, pool, self->port.block_size, 0,
          0);
  }
  gst_object_unref (pool);
  return GST_BASE_SRC_CLASS (gst_quorvel_src_parent_class)->decide_allocation
      (bsrc, query);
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

/* what became of a block */
enum class Stamped {
  kDeliver,
  kDrop,                        /* captured before the period */
  kHeld,                        /* in the resampler, none of it out yet */
};

/* resample: the stream on another pipeline clock goes through the
 * correction, its output stamped gapless from the run's anchor. `first`
 * is the block's first frame; the ratio holds the lag between where the
 * output puts that frame and where the pace puts its capture on the
 * pipeline clock. FALSE: the run is too far off to go on */
static gboolean
gst_quorvel_src_correct (GstQuorvelSrc * self, QuorvelSrcTiming::Block & block,
    guint64 first, GstClockTime base_time, gint64 * pts,
    GstClockTime * duration, gint64 * first_capture)
{
  QuorvelSrcTiming *timing = self->timing;
  QuorvelResampler & resampler = timing->resampler;
  const gint rate = self->port.open_params.rate;
  const gsize frames = gst_buffer_get_size (block.buffer) / kPortFrame;
  const double pending = resampler.pending ();
  const GstClockTime at = timing->pace.time_at (static_cast<double> (first));
  /* how far the output runs ahead of the capture: a ratio above the
   * nominal one makes it grow */
  const GstClockTimeDiff lag = GST_CLOCK_DIFF (at, base_time +
      timing->anchor + static_cast<GstClockTime> (static_cast<double>
          (GST_SECOND) * (static_cast<double> (timing->out_frames) +
              pending) / rate));
  double ratio;
  gsize made = frames;

  ratio = timing->control.update (at, lag, 1.0 / timing->pace.ratio ());
  if (G_UNLIKELY (static_cast<GstClockTime> (std::llabs
              (timing->control.error ())) > kResync)) {
    GST_DEBUG_OBJECT (self, "%" GST_STIME_FORMAT " off where it settled: "
        "starting again", GST_STIME_ARGS (timing->control.error ()));
    return FALSE;
  }
  if (timing->control.engaged () && !resampler.engaged () &&
      resampler.can_engage ())
    resampler.engage (ratio);
  else
    resampler.set_ratio (ratio);

  if (resampler.engaged ()) {
    GstBuffer *out = gst_buffer_new_allocate (nullptr,
        resampler.max_out (frames) * kPortFrame, nullptr);
    GstMapInfo in_map, out_map;

    if (G_LIKELY (out && gst_buffer_map (block.buffer, &in_map, GST_MAP_READ))) {
      if (G_LIKELY (gst_buffer_map (out, &out_map, GST_MAP_WRITE))) {
        made = resampler.process (in_map.data, frames, out_map.data);
        gst_buffer_unmap (out, &out_map);
      } else {
        made = 0;
      }
      gst_buffer_unmap (block.buffer, &in_map);
      gst_buffer_set_size (out, made * kPortFrame);
    } else {
      made = 0;
    }
    gst_buffer_unref (block.buffer);
    block.buffer = out;
  } else {
    GstMapInfo in_map;

    /* passing through, the last frames kept for the filter's start */
    if (gst_buffer_map (block.buffer, &in_map, GST_MAP_READ)) {
      resampler.pass (in_map.data, frames);
      gst_buffer_unmap (block.buffer, &in_map);
    }
  }
  timing->corrected_in += frames;
  timing->corrected_out += made;
  *pts = static_cast<gint64> (timing->anchor + frames_time (timing->out_frames,
          rate));
  *duration = frames_time (timing->out_frames + made, rate) -
      frames_time (timing->out_frames, rate);
  /* the first frame out was captured the filter's delay before the
   * block's own */
  *first_capture = block.captured - static_cast<gint64> (frames_time (frames,
          rate)) - static_cast<gint64> (static_cast<double> (GST_SECOND) *
      pending / rate);
  timing->out_frames += made;
  return TRUE;
}

/* do-timestamp: running-time stamps from the capture, not from the moment
 * of the push; a DTS of our own keeps the base class from adding its
 * push-time one, which sinks would sync on.
 *
 * On the port's own clock the stamps are the sample count on that clock,
 * gapless but for what the port lost. On another clock the slave method
 * decides: resample corrects the stream to that clock, its stamps a gapless
 * count on it; re-timestamp carries each block's capture time onto it;
 * none goes on counting samples from where the period began. What the
 * port captured before this PLAYING period began, or what the previous
 * buffer already covers, is not delivered. `first_capture` is the
 * CLOCK_MONOTONIC capture time of the first sample delivered */
static Stamped
gst_quorvel_src_stamp_running_time (GstQuorvelSrc * self,
    QuorvelSrcTiming::Block & block, gint64 * first_capture)
{
  QuorvelSrcTiming *timing = self->timing;
  GstBuffer *buffer = block.buffer;
  const gint rate = self->port.open_params.rate;
  const gsize size = gst_buffer_get_size (buffer);
  /* the port's frames, lost ones counted: where the block lies in time */
  guint64 first = (block.bytes_end - size) / kPortFrame + block.lost;
  const guint64 last = block.bytes_end / kPortFrame + block.lost;
  const guint64 gap = first > self->next_frame ? first - self->next_frame : 0;
  const gboolean audio = GST_CLOCK_TIME_IS_VALID (self->stamp_duration);
  const gint method = g_atomic_int_get (&self->slave_method);
  GstClockTime duration = audio ? frames_time (last, rate) -
      frames_time (first, rate) : GST_CLOCK_TIME_NONE;
  GstClockTime base_time, start_time, period_start, boundary;
  gboolean new_period, window, rebased, resample, reset = FALSE;
  gboolean discont = FALSE;
  guint64 offset;
  GstClock *clock;
  gint64 pts;

  GST_OBJECT_LOCK (self);
  clock = GST_ELEMENT_CLOCK (self);
  if (clock)
    gst_object_ref (clock);
  base_time = GST_ELEMENT_CAST (self)->base_time;
  start_time = GST_ELEMENT_START_TIME (self);
  if (G_UNLIKELY (self->resets != self->resets_seen)) {
    self->resets_seen = self->resets;
    reset = TRUE;
  }
  /* until the pipeline is back in PLAYING after a flush that reset the
   * running time, the base time is the old timeline's */
  window = self->timeline_reset && base_time == self->reset_base;
  if (!window)
    self->timeline_reset = FALSE;
  /* a base time that came without a state change of ours: the pipeline
   * lost its state (a flush) and is PLAYING again */
  rebased = !window && base_time != self->period_base;
  if (G_UNLIKELY (rebased)) {
    self->period_base = base_time;
    self->period_start = GST_CLOCK_TIME_IS_VALID (start_time) ? start_time :
        0;
    self->new_period = TRUE;
  }
  period_start = self->period_start;
  new_period = self->new_period;
  self->new_period = FALSE;
  GST_OBJECT_UNLOCK (self);

  if (G_UNLIKELY (reset)) {
    /* nothing carries over into the new timeline */
    self->next_pts = GST_CLOCK_TIME_NONE;
    discont = TRUE;
  }
  self->next_frame = last;

  if (G_UNLIKELY (!clock)) {
    /* nothing to carry the capture time onto */
    *first_capture = block.captured - static_cast<gint64> (frames_time (size
            / kPortFrame, rate));
    GST_BUFFER_PTS (buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS (buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION (buffer) = duration;
    return Stamped::kDeliver;
  }

  if (G_UNLIKELY (rebased)) {
    /* the bin sets the start time after the base time: never later than
     * the running time of now */
    const GstClockTimeDiff now = GST_CLOCK_DIFF (base_time,
        gst_clock_get_time (clock));

    if (now >= 0 && static_cast<GstClockTime> (now) < period_start) {
      period_start = now;
      GST_OBJECT_LOCK (self);
      self->period_start = period_start;
      GST_OBJECT_UNLOCK (self);
    }
    GST_DEBUG_OBJECT (self, "new base time, period from %" GST_TIME_FORMAT,
        GST_TIME_ARGS (period_start));
  }

  resample = audio && clock != self->port_clock &&
      method == GST_QUORVEL_SRC_SLAVE_RESAMPLE;
  if (clock == self->port_clock) {
    /* raw audio marks the first sample, anything else the block's end */
    pts = static_cast<gint64> (timing->port.time_of (audio ? first : last)) -
        static_cast<gint64> (base_time);
  } else {
    /* the capture time is the block's last byte */
    const gint64 end = clock_time_of (clock, block.captured);

    pts = end - static_cast<gint64> (base_time);
    if (audio)
      pts -= static_cast<gint64> (duration);
    if (method == GST_QUORVEL_SRC_SLAVE_NONE && audio && !new_period &&
        GST_CLOCK_TIME_IS_VALID (self->next_pts))
      pts = static_cast<gint64> (self->next_pts + frames_time (gap, rate));
    if (resample) {
      if (G_UNLIKELY (timing->pipeline_clock != clock))
        timing->follow (clock);
      (void) timing->pace.observe (last, static_cast<GstClockTime> (MAX (end,
                  0)));
    }
  }
  gst_object_unref (clock);

  if (G_UNLIKELY (window)) {
    /* the new timeline starts with this block */
    pts = audio && GST_CLOCK_TIME_IS_VALID (self->next_pts) ?
        static_cast<gint64> (self->next_pts + frames_time (gap, rate)) : 0;
    offset = self->next_offset + (reset ? 0 : gap);
    timing->run = false;
    goto stamped;
  }

  /* a new period continues where the last buffer ended: the block in
   * flight at the pause went with it, and the stream goes on gapless;
   * a previous buffer far from the period's start belongs to another
   * timeline */
  boundary = period_start;
  if (new_period && GST_CLOCK_TIME_IS_VALID (self->next_pts) &&
      self->next_pts + 2 * self->block_time >= period_start &&
      self->next_pts <= period_start + 2 * self->block_time)
    boundary = self->next_pts;
  if (G_UNLIKELY (new_period && boundary != period_start)) {
    /* the period begins where the stream goes on, unless another began */
    GST_OBJECT_LOCK (self);
    if (self->period_start == period_start && !self->new_period)
      self->period_start = boundary;
    GST_OBJECT_UNLOCK (self);
  }
  offset = self->next_offset;
  if (G_UNLIKELY (new_period))
    timing->run = false;
  if (G_UNLIKELY (pts < static_cast<gint64> (boundary))) {
    const gint64 end = audio ? pts + static_cast<gint64> (duration) : pts;
    guint64 skip;

    if (end <= static_cast<gint64> (boundary) || !audio) {
      self->dropped++;
      /* the next block may still hold the boundary */
      GST_OBJECT_LOCK (self);
      self->new_period = new_period;
      GST_OBJECT_UNLOCK (self);
      return Stamped::kDrop;
    }
    /* the block holds the boundary: deliver from there on */
    skip = gst_util_uint64_scale_ceil (static_cast<guint64> (boundary - pts),
        rate, GST_SECOND);
    skip = MIN (skip, last - first);
    {
      const gsize cut = MIN (skip * kPortFrame, size);

      gst_buffer_resize (buffer, cut, size - cut);
    }
    pts += static_cast<gint64> (frames_time (first + skip, rate) -
        frames_time (first, rate));
    duration = frames_time (last, rate) - frames_time (first + skip, rate);
    first += skip;
    GST_DEBUG_OBJECT (self, "dropped %u blocks and %" G_GUINT64_FORMAT
        " samples captured before running time %" GST_TIME_FORMAT,
        self->dropped, skip, GST_TIME_ARGS (boundary));
    self->dropped = 0;
    discont = TRUE;
  } else if (G_UNLIKELY (self->dropped > 0)) {
    GST_DEBUG_OBJECT (self, "dropped %u blocks captured before running time %"
        GST_TIME_FORMAT, self->dropped, GST_TIME_ARGS (boundary));
    self->dropped = 0;
    discont = TRUE;
  } else if (G_UNLIKELY (gap > 0)) {
    /* samples the port lost, or a wake-up dropped, are a gap in both */
    offset += gap;
    discont = TRUE;
  }

  if (resample) {
    gsize made;

    if (timing->run && !discont && GST_CLOCK_TIME_IS_VALID (self->next_pts) &&
        gst_quorvel_src_correct (self, block, first, base_time, &pts,
            &duration, first_capture)) {
      buffer = block.buffer;
      made = duration > 0 ? gst_buffer_get_size (buffer) / kPortFrame : 0;
      if (G_UNLIKELY (made == 0)) {
        gst_buffer_unref (buffer);
        block.buffer = nullptr;
        return Stamped::kHeld;
      }
      GST_BUFFER_OFFSET (buffer) = offset;
      GST_BUFFER_OFFSET_END (buffer) = offset + made;
      GST_BUFFER_PTS (buffer) = GST_BUFFER_DTS (buffer) =
          static_cast<GstClockTime> (pts);
      GST_BUFFER_DURATION (buffer) = duration;
      self->next_offset = offset + made;
      self->next_pts = static_cast<GstClockTime> (pts) + duration;
      return Stamped::kDeliver;
    }
    /* a run starts where the capture time puts this block */
    if (timing->run)
      discont = TRUE;
    if (G_UNLIKELY (timing->resampler_rate != rate))
      gst_quorvel_src_make_resampler (self, rate);
    timing->run = true;
    timing->anchor = static_cast<GstClockTime> (MAX (pts, 0));
    timing->out_frames = last - first;
    timing->resampler.reset ();
    timing->control.reset ();
    {
      GstMapInfo map;

      if (gst_buffer_map (buffer, &map, GST_MAP_READ)) {
        timing->resampler.pass (map.data, map.size / kPortFrame);
        gst_buffer_unmap (buffer, &map);
      }
    }
  }

stamped:
  *first_capture = block.captured - static_cast<gint64> (frames_time
      (gst_buffer_get_size (buffer) / kPortFrame, rate));
  if (G_UNLIKELY (discont))
    GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_DISCONT);
  GST_BUFFER_PTS (buffer) = static_cast<GstClockTime> (MAX (pts, 0));
  GST_BUFFER_DTS (buffer) = GST_BUFFER_PTS (buffer);
  GST_BUFFER_DURATION (buffer) = duration;
  GST_BUFFER_OFFSET (buffer) = offset;
  GST_BUFFER_OFFSET_END (buffer) = offset + (last - first);
  self->next_offset = offset + (last - first);
  self->next_pts = audio ? GST_BUFFER_PTS (buffer) + duration :
      GST_CLOCK_TIME_NONE;
  return Stamped::kDeliver;
}

/* the port's clock found a loss before the first of the `run` newest
 * observations: the blocks from there on lie that much later */
static void
gst_quorvel_src_place_loss (GstQuorvelSrc * self, guint run)
{
  QuorvelSrcTiming *timing = self->timing;
  const guint64 gap = timing->port.gap ();

  if (gap == 0)
    return;
  run = MIN (run, timing->count);
  for (guint i = timing->count - run; i < timing->count; i++)
    timing->held[i].lost += gap;
  GST_DEBUG_OBJECT (self, "the port lost %" G_GUINT64_FORMAT " samples", gap);
}

/* the next block to stamp with do-timestamp: read ahead while the pace
 * cannot yet tell whether the port lost time before it */
static GstFlowReturn
gst_quorvel_src_next_block (GstQuorvelSrc * self,
    QuorvelSrcTiming::Block * out)
{
  QuorvelSrcTiming *timing = self->timing;
  QuorvelPortClock & port = timing->port;

  while (timing->count == 0 || port.undecided () >= timing->count) {
    QuorvelSrcTiming::Block b;
    GstFlowReturn flow;

    if (timing->count > 0 && self->port.handle >= 0) {
      /* a port that delivers nothing soon after a block much later than
       * its pace stopped after a loss: no burst is waiting to be read */
      gshort revents = 0;
      gint ret = 0;

      switch (quorvel_port_wait (GST_ELEMENT_CAST (self), GST_CAT_DEFAULT,
              &self->port, POLLIN, timing->lookahead_ms, &revents, &ret)) {
        case QUORVEL_WAIT_WOKEN:
          return GST_FLOW_FLUSHING;
        case QUORVEL_WAIT_READY:
          if (revents == 0) {
            gst_quorvel_src_place_loss (self, port.commit ());
            continue;
          }
          break;
        case QUORVEL_WAIT_FAILED:
          /* the read waits again, and says what failed */
          break;
      }
    }
    flow = gst_quorvel_src_read_block (self, &b.buffer, &b.captured);

    if (G_UNLIKELY (flow != GST_FLOW_OK))
      return flow;
    b.bytes_end = self->bytes_read;
    b.lost = port.lost ();
    timing->held[timing->count++] = b;
    if (G_UNLIKELY (port.observe (self->bytes_read / kPortFrame,
                static_cast<GstClockTime> (MAX (b.captured, 0))) ==
            QuorvelPace::Seen::kMoved))
      gst_quorvel_src_place_loss (self, port.confirm ());
  }
  *out = timing->pop ();
  return GST_FLOW_OK;
}

/* the capture time of the block's first sample, on a meta that a pool of
 * ours keeps on the buffer: found and rewritten rather than made anew */
static void
gst_quorvel_src_mark_capture (GstQuorvelSrc * self, GstBuffer * buffer,
    GstClockTime first)
{
  gpointer state = nullptr;
  GstMeta *meta;
  GstReferenceTimestampMeta *ref;

  while ((meta = gst_buffer_iterate_meta_filtered (buffer, &state,
              GST_REFERENCE_TIMESTAMP_META_API_TYPE))) {
    ref = reinterpret_cast<GstReferenceTimestampMeta *> (meta);
    if (G_LIKELY (ref->reference == self->reference)) {
      ref->timestamp = first;
      return;
    }
  }
  ref = gst_buffer_add_reference_timestamp_meta (buffer, self->reference,
      first, GST_CLOCK_TIME_NONE);
  if (G_LIKELY (ref))
    ref->parent.flags = static_cast<GstMetaFlags> (ref->parent.flags |
        GST_META_FLAG_POOLED);
}

static GstFlowReturn
gst_quorvel_src_create (GstBaseSrc * bsrc, guint64, guint, GstBuffer ** buf)
{
  /* the base class calls us with our own instance only; a checked cast
   * would look the type up once per block */
  GstQuorvelSrc *self = reinterpret_cast<GstQuorvelSrc *> (bsrc);
  const gboolean running_time = gst_base_src_get_do_timestamp (bsrc);
  QuorvelSrcTiming::Block block;
  GstFlowReturn flow;
  gint64 captured, first;

  *buf = nullptr;
  for (;;) {
    if (G_LIKELY (!running_time && self->timing->count == 0)) {
      flow = gst_quorvel_src_read_block (self, &block.buffer, &block.captured);
      if (G_UNLIKELY (flow != GST_FLOW_OK))
        return flow;
      break;
    }
    flow = gst_quorvel_src_next_block (self, &block);
    if (G_UNLIKELY (flow != GST_FLOW_OK))
      return flow;
    if (!running_time)
      break;
    /* a block that completed while not PLAYING belongs to the period it
     * is pushed in, which has not begun yet */
    flow = gst_base_src_wait_playing (bsrc);
    if (G_UNLIKELY (flow != GST_FLOW_OK)) {
      gst_buffer_unref (block.buffer);
      return flow;
    }
    switch (gst_quorvel_src_stamp_running_time (self, block, &first)) {
      case Stamped::kDeliver:
        break;
      case Stamped::kDrop:
        /* captured before this PLAYING period: not ours to deliver */
        gst_buffer_unref (block.buffer);
        continue;
      case Stamped::kHeld:
        continue;
    }
    break;
  }

  captured = block.captured;
  if (G_LIKELY (!running_time)) {
    /* the absolute time of the first sample rides along in both modes */
    first = captured - static_cast<gint64> (self->block_time);
  }
  if (self->clock_domain == QUORVEL_CLOCK_REALTIME) {
    captured += self->clock_offset;
    first += self->clock_offset;
  }
  if (G_LIKELY (!running_time))
    GST_BUFFER_PTS (block.buffer) = captured;
  gst_quorvel_src_mark_capture (self, block.buffer, first > 0 ? first : 0);
  GST_LOG_OBJECT (self, "block of %" G_GSIZE_FORMAT " bytes captured at %"
      GST_TIME_FORMAT ", PTS %" GST_TIME_FORMAT,
      gst_buffer_get_size (block.buffer), GST_TIME_ARGS (captured),
      GST_TIME_ARGS (GST_BUFFER_PTS (block.buffer)));

  *buf = block.buffer;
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

/* the format of fixed raw-audio caps; FALSE for anything else */
static gboolean
gst_quorvel_src_audio_format (GstCaps * caps, GstAudioInfo * info)
{
  /* checked first: the parser complains loudly about anything else */
  return caps && gst_caps_is_fixed (caps) &&
      gst_structure_has_name (gst_caps_get_structure (caps, 0),
      "audio/x-raw") && gst_audio_info_from_caps (info, caps) &&
      GST_AUDIO_INFO_RATE (info) > 0 && GST_AUDIO_INFO_BPF (info) > 0;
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
  GstAudioInfo info;
  gboolean ok = TRUE, audio;
  gint rate = 0;

  if (peer && gst_caps_is_fixed (peer))
    ok = gst_base_src_set_caps (bsrc, peer);
  if (peer)
    gst_caps_unref (peer);

  current = gst_pad_get_current_caps (bsrc->srcpad);
  audio = gst_quorvel_src_audio_format (current, &info);
  if (audio)
    rate = GST_AUDIO_INFO_RATE (&info);

  /* the port's rate is what it captures at, whatever the caps say */
  if (audio && rate != port_rate)
    quorvel_warn_caps_rate (GST_ELEMENT (self), GST_CAT_DEFAULT, TRUE, rate,
        port_rate);
  /* the port moves 16-bit mono samples whatever the caps say: once for
   * the caps that say otherwise */
  if (audio && (GST_AUDIO_INFO_FORMAT (&info) != GST_AUDIO_FORMAT_S16LE ||
          GST_AUDIO_INFO_CHANNELS (&info) != 1) &&
      !(self->warned_caps && gst_caps_is_equal (self->warned_caps, current))) {
    gchar channels[16];

    GST_ELEMENT_WARNING (self, STREAM, FORMAT,
        ("caps ask for %s %s but the port moves S16LE mono: set "
            "format=S16LE,channels=1 after quorvelsrc and convert "
            "downstream", GST_AUDIO_INFO_NAME (&info),
            channels_text (GST_AUDIO_INFO_CHANNELS (&info), channels)),
        (NULL));
    gst_caps_replace (&self->warned_caps, current);
  }
  if (current)
    gst_caps_unref (current);
  /* stamps and durations count the port's samples */
  self->stamp_duration = audio ? self->block_time : GST_CLOCK_TIME_NONE;
  return ok;
}

/* a block's duration at the port's rate, in the 2 bytes a sample that the
 * port moves whatever the caps say; FALSE before start */
static gboolean
gst_quorvel_src_block_duration (GstQuorvelSrc * self, GstClockTime * duration)
{
  GstBaseSrc *bsrc = GST_BASE_SRC (self);
  DeviceParams params;
  gboolean started;
  gint block_size;

  GST_OBJECT_LOCK (self);
  started = GST_BASE_SRC_IS_STARTED (bsrc);
  GST_OBJECT_UNLOCK (self);
  if (!started || !quorvel_port_get_open (&self->port, &block_size, &params)
      || params.rate <= 0)
    return FALSE;
  *duration = block_duration (block_size, params.rate);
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
    gboolean slaved;

    /* corrected to another clock, a sample leaves the filter that much
     * after the block that brought it */
    GST_OBJECT_LOCK (self);
    slaved = GST_ELEMENT_CLOCK (self) && GST_ELEMENT_CLOCK (self) !=
        self->port_clock;
    GST_OBJECT_UNLOCK (self);
    if (slaved && gst_base_src_get_do_timestamp (bsrc) &&
        g_atomic_int_get (&self->slave_method) ==
        GST_QUORVEL_SRC_SLAVE_RESAMPLE)
      block += gst_util_uint64_scale (g_atomic_int_get
          (&self->correction_latency), GST_SECOND,
          self->port.open_params.rate);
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
  /* as GStreamer's audio sources have them */
  g_object_class_install_property (gobject_class, PROP_PROVIDE_CLOCK,
      g_param_spec_boolean ("provide-clock", "Provide Clock",
          "Provide a clock to be used as the global pipeline clock",
          DEFAULT_PROVIDE_CLOCK,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_SLAVE_METHOD,
      g_param_spec_enum ("slave-method", "Slave Method",
          "Algorithm used to match the rate of the masterclock",
          GST_TYPE_QUORVEL_SRC_SLAVE_METHOD, DEFAULT_SLAVE_METHOD,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  quorvel_element_class_describe (element_class, &src_template,
      &src_details);
  quorvel_error_class_init (element_class, GST_CAT_DEFAULT);

  element_class->change_state =
      GST_DEBUG_FUNCPTR (gst_quorvel_src_change_state);
  element_class->provide_clock =
      GST_DEBUG_FUNCPTR (gst_quorvel_src_provide_clock);
  element_class->send_event = GST_DEBUG_FUNCPTR (gst_quorvel_src_send_event);

  basesrc_class->start = GST_DEBUG_FUNCPTR (gst_quorvel_src_start);
  basesrc_class->stop = GST_DEBUG_FUNCPTR (gst_quorvel_src_stop);
  basesrc_class->is_seekable = GST_DEBUG_FUNCPTR (gst_quorvel_src_is_seekable);
  basesrc_class->unlock = GST_DEBUG_FUNCPTR (gst_quorvel_src_unlock);
  basesrc_class->create = GST_DEBUG_FUNCPTR (gst_quorvel_src_create);
  basesrc_class->do_seek = GST_DEBUG_FUNCPTR (gst_quorvel_src_do_seek);
  basesrc_class->unlock_stop = GST_DEBUG_FUNCPTR (gst_quorvel_src_unlock_stop);
  basesrc_class->negotiate = GST_DEBUG_FUNCPTR (gst_quorvel_src_negotiate);
  basesrc_class->decide_allocation =
      GST_DEBUG_FUNCPTR (gst_quorvel_src_decide_allocation);
  basesrc_class->query = GST_DEBUG_FUNCPTR (gst_quorvel_src_query);
}
