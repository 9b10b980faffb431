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

  /* a block's duration in the negotiated raw-audio caps, for running-time
   * stamps; NONE when the caps are not raw audio (streaming thread) */
  GstClockTime stamp_duration;
};

G_END_DECLS

#endif
