/* The correction of a stream whose clock runs a little off another's:
 * GStreamer's resampler at a ratio close to 1 that may change between any
 * two calls (QuorvelResampler), and the control that picks the ratio from
 * a pace and a lag that must stay where it settled (QuorvelRateControl).
 *
 * Both know nothing of elements. Playback feeds stream frames in and gets
 * port frames out; capture the other way round. A stream that needs no
 * correction goes through untouched: the resampler is engaged only when
 * the control asks for it, and it then starts from the frames that went
 * through last, so that the junction is as smooth as the stream. */
#ifndef QUORVEL_CORRECT_H
#define QUORVEL_CORRECT_H

#include <gst/gst.h>
#include <gst/audio/audio.h>

#include <vector>

class QuorvelResampler {
public:
  QuorvelResampler () = default;
  ~QuorvelResampler ();
  QuorvelResampler (const QuorvelResampler &) = delete;
  QuorvelResampler & operator= (const QuorvelResampler &) = delete;

  /* a stream of `info` (any raw interleaved format, any channels), in
   * passthrough; false for what GStreamer's converter cannot take, which
   * then only ever passes through */
  bool configure (const GstAudioInfo * info);
  bool can_engage () const { return convert_ != nullptr; }
  gint bpf () const { return bpf_; }

  /* passthrough again, and the history forgotten: a new stream */
  void reset ();

  /* from the next frame on, resample at `ratio` output frames per input
   * frame; the frames that passed through last prime the filter, and
   * what it makes of them is dropped */
  void engage (double ratio);
  bool engaged () const { return engaged_; }
  /* a new ratio for the next call; the filter's phase carries on */
  void set_ratio (double ratio);
  /* the ratio in effect, as the resampler's rates give it */
  double ratio () const;

  /* passthrough: the caller sends these frames on as they are; the last
   * of them are kept to prime the filter */
  void pass (const guint8 * in, gsize frames);

  /* engaged: at most how many frames process () makes of `frames` */
  gsize max_out (gsize frames) const;
  /* engaged: `frames` in, the frames made written to `out` (room for
   * max_out (frames)); answers how many */
  gsize process (const guint8 * in, gsize frames, guint8 * out);

  /* output frames still to come for the input taken so far: the
   * filter's latency with its fraction, in output frames; 0 while passing
   * through */
  double pending () const;
  /* how many input frames the filter holds back: its latency */
  gint latency () const { return latency_; }

private:
  void apply_rates (gint in_rate, gint out_rate);
  gsize run (const guint8 * in, gsize frames, guint8 * out, gsize out_frames);

  GstAudioInfo info_ {};
  gint bpf_ = 0;
  GstAudioConverter *convert_ = nullptr;
  gint latency_ = 0;
  /* the filter's output lags its input by latency_ + lag_ frames */
  double lag_ = 0;

  bool engaged_ = false;
  gint in_rate_ = 0, out_rate_ = 0;
  /* the output frames still to drop after priming, and the ratio that
   * follows them */
  gsize discard_ = 0;
  gint target_out_rate_ = 0;
  /* input frames taken, and the input position of the next output frame,
   * since the engagement */
  double taken_ = 0, position_ = 0;

  /* the last frames passed through */
  std::vector<guint8> history_;
  gsize history_frames_ = 0;
};

/* Picks the ratio that holds a lag where it settled. The lag grows by the
 * ratio's excess over `nominal` (the ratio at which it would hold still,
 * from a pace) each second. While the lag stays within its band of where
 * it settled and the nominal ratio near 1, nothing is corrected at all.
 * Once engaged, the ratio goes to the nominal one and the lag is taken
 * back: quickly for a few seconds (a young pace is rough), then with the
 * ratio moving by so little within a second that no one hears it. */
class QuorvelRateControl {
public:
  struct Params {
    /* the ratio never goes further from 1 than this */
    double max_ppm = 2000;
    /* no correction while the lag stays this close to where it settled */
    GstClockTime band = 2 * GST_MSECOND;
    /* a nominal ratio this far from 1 engages at once */
    double engage_ppm = 500;
    /* for this long after engaging, the ratio follows within tau_fast
     * (s) and takes the lag back within hold_fast (s): when it engages
     * within `young` of settling, while the nominal ratio is rough */
    GstClockTime acquire = 4 * GST_SECOND;
    GstClockTime young = 10 * GST_SECOND;
    double tau_fast = 1.0, hold_fast = 4.0;
    /* then within these, and by at most max_slew ppm a second (more in
     * proportion while the lag is more than twice its band off) */
    double tau_slow = 20.0, hold_slow = 60.0;
    double max_slew = 0.8;
    /* the part of the ratio that takes the lag back, at most */
    double max_hold_ppm = 1000;
  };

  QuorvelRateControl () { reset (Params {}); }
  explicit QuorvelRateControl (const Params & params) { reset (params); }

  /* forgets where the lag settled */
  void reset (const Params & params);
  void reset () { reset (params_); }

  /* at time `t` (ns, any origin that stays) the lag is `lag` ns and the
   * ratio that would hold it still is `nominal`; the first call is where
   * it settles. Answers the ratio to use: 1 while not engaged */
  double update (GstClockTime t, GstClockTimeDiff lag, double nominal);

  bool settled () const { return settled_; }
  bool engaged () const { return engaged_; }
  double ratio () const { return ratio_; }
  /* how far the lag is off where it settled, at the last update (ns) */
  GstClockTimeDiff error () const { return error_; }
  GstClockTimeDiff settled_lag () const { return settled_lag_; }
  const Params & params () const { return params_; }

private:
  Params params_;
  bool settled_ = false;
  bool engaged_ = false;
  GstClockTimeDiff settled_lag_ = 0;
  GstClockTimeDiff error_ = 0;
  GstClockTime last_t_ = 0;
  GstClockTime settled_at_ = 0;
  GstClockTime engaged_at_ = 0;
  bool slow_ = false;
  double ratio_ = 1.0;
};

#endif
