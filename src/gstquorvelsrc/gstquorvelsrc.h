/* quorvelsrc: live capture from the synchronous serial audio port. */
#ifndef GST_QUORVEL_SRC_H
#define GST_QUORVEL_SRC_H

#include <gst/gst.h>
#include <gst/base/gstbasesrc.h>

#include "quorvelport.h"

/* the running-time stamping's streaming state, the element file's own */
struct QuorvelSrcTiming;

G_BEGIN_DECLS

#define GST_TYPE_QUORVEL_SRC (gst_quorvel_src_get_type ())
G_DECLARE_FINAL_TYPE (GstQuorvelSrc, gst_quorvel_src, GST, QUORVEL_SRC,
    GstBaseSrc)

/* ClockDomain: the time base buffers are stamped in */
#define QUORVEL_CLOCK_REALTIME 0
#define QUORVEL_CLOCK_MONOTONIC 1

/* how a source on another pipeline clock than its own follows it; the
 * values and nicks of GStreamer's audio sources' "slave-method" */
typedef enum {
  GST_QUORVEL_SRC_SLAVE_RESAMPLE = 0,
  GST_QUORVEL_SRC_SLAVE_RE_TIMESTAMP = 1,
  GST_QUORVEL_SRC_SLAVE_NONE = 3,
} GstQuorvelSrcSlaveMethod;

#define GST_TYPE_QUORVEL_SRC_SLAVE_METHOD \
  (gst_quorvel_src_slave_method_get_type ())
GType gst_quorvel_src_slave_method_get_type (void);

struct _GstQuorvelSrc {
  GstBaseSrc parent;

  /* device path, input selection and the state start opens */
  QuorvelPort port;

  /* properties; "provide-clock" is the element's PROVIDE_CLOCK flag */
  gint rate;                    /* atomic: set and read on any thread */
  gint slave_method;            /* atomic */
  /* frames the correction to another clock holds back (atomic) */
  gint correction_latency;

  /* clock */
  gint clock_domain;            /* fixed at construction */
  gint64 clock_offset;          /* ns, realtime minus monotonic; -1 unset */
  /* the capture-time meta's reference, for the element's life */
  GstCaps *reference;

  /* a block's duration in the negotiated raw-audio caps, for running-time
   * stamps; NONE when the caps are not raw audio (streaming thread) */
  GstClockTime stamp_duration;
  /* a block's duration at the port's rate and 2 bytes a sample */
  GstClockTime block_time;
  /* the raw-audio caps last warned of for contradicting the port */
  GstCaps *warned_caps;

  /* do-timestamp, streaming thread */
  guint64 bytes_read;           /* since start */
  guint64 next_offset;          /* samples delivered, and lost, so far */
  GstClockTime next_pts;        /* where a gapless buffer starts; NONE: a
                                 * new run */
  guint64 next_frame;           /* the port's frame after the last block,
                                 * lost ones counted */
  guint dropped;                /* blocks dropped since the last push */
  struct QuorvelSrcTiming *timing;

  /* the current PLAYING period, under the object lock: the running time
   * it began at, the base time it runs on, and whether its first block is
   * still to come; a flush that reset the running time waits for the new
   * base time, which differs from reset_base */
  GstClockTime period_start;
  GstClockTime period_base;
  gboolean new_period;
  gboolean timeline_reset;
  GstClockTime reset_base;
  guint resets;                 /* flushes that reset the running time */
  guint resets_seen;            /* streaming thread */

  /* the port's own clock, provided with do-timestamp: CLOCK_MONOTONIC
   * calibrated to the samples captured */
  GstClock *port_clock;
};

G_END_DECLS

#endif
