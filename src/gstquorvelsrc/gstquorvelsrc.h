/* quorvelsrc: live capture from the synchronous serial audio port. */
#ifndef GST_QUORVEL_SRC_H
#define GST_QUORVEL_SRC_H

#include <gst/gst.h>
#include <gst/base/gstbasesrc.h>

#include "quorvelport.h"

G_BEGIN_DECLS

#define GST_TYPE_QUORVEL_SRC (gst_quorvel_src_get_type ())
G_DECLARE_FINAL_TYPE (GstQuorvelSrc, gst_quorvel_src, GST, QUORVEL_SRC,
    GstBaseSrc)

/* ClockDomain: the time base buffers are stamped in */
#define QUORVEL_CLOCK_REALTIME 0
#define QUORVEL_CLOCK_MONOTONIC 1

struct _GstQuorvelSrc {
  GstBaseSrc parent;

  /* device path, input selection and the state start opens */
  QuorvelPort port;

  /* properties */
  gint rate;                    /* atomic: set and read on any thread */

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
  guint64 next_offset;          /* samples: where a gapless buffer starts */
  GstClockTime next_pts;        /* where it is stamped; NONE: a new run */
  guint dropped;                /* blocks dropped since the last push */
  /* the running time at which the current PLAYING period began; under the
   * object lock */
  GstClockTime period_start;
  gboolean new_period;          /* its first block is still to come */

  /* the port's own clock, provided with do-timestamp: CLOCK_MONOTONIC
   * calibrated to the samples captured */
  GstClock *port_clock;
  GstClockTime clock_origin;    /* its time of the start's first sample */
  guint64 lost_samples;         /* that the port lost since start */
  gboolean clock_anchored;
};

G_END_DECLS

#endif
