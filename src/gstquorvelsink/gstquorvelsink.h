/* quorvelsink: playback to the synchronous serial audio port. */
#ifndef GST_QUORVEL_SINK_H
#define GST_QUORVEL_SINK_H

#include <gst/gst.h>
#include <gst/base/gstadapter.h>
#include <gst/base/gstbasesink.h>
#include <gst/audio/audio.h>

#include "quorvelport.h"

class QuorvelFollow;

G_BEGIN_DECLS

#define GST_TYPE_QUORVEL_SINK (gst_quorvel_sink_get_type ())
G_DECLARE_FINAL_TYPE (GstQuorvelSink, gst_quorvel_sink, GST, QUORVEL_SINK,
    GstBaseSink)

struct _GstQuorvelSink {
  GstBaseSink parent;

  /* device path, input selection and the state start opens */
  QuorvelPort port;

  /* bytes received and not yet written; construction to dispose */
  GstAdapter *adapter;

  /* the buffer a step interrupted, which the base class renders again
   * (streaming thread; released by the next render or stop) */
  GstBuffer *step_buffer;

  /* bytes written since the last discontinuity (streaming thread): with
   * what waits, where the silence that completes the last block falls in
   * the sample grid, and the port byte a run that follows the clock is at */
  guint64 bytes_out;

  /* set from the way to PAUSED until PLAYING is reached, cleared under the
   * preroll lock; atomic. Render does not wait on the device while set */
  gint paused;

  /* the negotiated raw audio, for the end of a buffer without a duration,
   * following the clock and the silence that completes the last block;
   * format unknown and rate 0 for other caps (streaming thread) */
  GstAudioInfo audio_info;

  /* "sync" as last read, for the base class's get_times on every buffer
   * without a lock; atomic */
  gint timed;
  /* the next buffer begins a run: after a start, a pause, a flush, new
   * caps or a change of sync; atomic. After a pause only, the stream's
   * running time goes on where it was: the new run keeps it (atomic) */
  gint run_pending;
  gint timeline_kept;

  /* this run syncs; it follows the pipeline clock too with raw audio, its
   * first write held back until the running time of the frame it starts
   * with plus the latency (streaming thread) */
  gboolean paced;
  gboolean following;
  gboolean holding;
  /* paced, or the device's depth still unknown: render takes its slow
   * path, so that the default one checks nothing more per block */
  gboolean slow_path;

  /* the device: the bytes it took before it first kept the sink waiting
   * (its depth), learnt once after each start; whether the last write had
   * to wait, and when it was accepted (running time) (streaming thread) */
  guint64 depth;
  gboolean depth_known;
  gboolean last_waited;
  GstClockTime last_accepted;
  /* how much earlier than a write the port plays its first frame, as the
   * first run after the start measured it, and the render-delay the sink
   * set for its reserve (0: the application's stays); streaming thread */
  GstClockTimeDiff lead;
  gboolean lead_known;
  GstClockTime reserve_delay;
  /* the longest buffer the run had before its first write: a block that
   * resampling leaves a few frames short waits for the next one */
  GstClockTime longest_buffer;

  /* made by the first run that follows; until dispose */
  QuorvelFollow *follow;
};

G_END_DECLS

#endif
