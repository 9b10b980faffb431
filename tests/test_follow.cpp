/* The playback follower fed numbers: a live stream of buffers handed over
 * on time, a sink that writes whole blocks as a port takes them, and a
 * port that drains what is due every 10 ms (as the emulator does), its
 * crystal fast or slow, its writes accepted a wake-up's latency after the
 * tick that made room. No element, no pipeline: the table runs a minute
 * of audio in a moment and reads what the port played. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "analysis.h"
#include "quorvelfollow.h"

namespace {

constexpr gint kRate = 16000;
constexpr gsize kBlock = 2048;
constexpr double kTick = 10e6;          /* ns */
constexpr double kMs = 1e6;

enum class Signal {
  kSine,        /* 1 kHz (1.5 kHz on a second channel), half scale */
  kRamp,        /* S32: frame n holds 256 n, so a frame says where it was */
  kCount,       /* frame n holds n, any width: for the bytes */
};

struct Case {
  const char *name;
  double ppm;
  GstAudioFormat format = GST_AUDIO_FORMAT_S16;
  gint channels = 1;
  Signal signal = Signal::kSine;
  double seconds = 40;
  gsize buffer_frames = 320;            /* 20 ms */
  /* wake-up latency after a tick, mean ns; and now and then (1 in
   * hiccup_every writes) a write delayed by hiccup ns */
  double wake = 0.15e6;
  int hiccup_every = 0;
  double hiccup = 0;
  /* the port stops taking at stop_at for stop_for (s) */
  double stop_at = 0, stop_for = 0;
  gint64 max_lateness = -1;             /* ns; -1: nothing dropped */
  /* every gap_every s one buffer is missing and the next has DISCONT */
  double gap_every = 0;
  /* new caps at this time (s): a new run in another format */
  double recaps_at = 0;
  GstAudioFormat recaps_format = GST_AUDIO_FORMAT_F32;
  gint recaps_channels = 1;
  /* the sink's thread stands still at stall_at for stall_for (s), then
   * takes what came meanwhile in a burst */
  double stall_at = 0, stall_for = 0;
};

/* what the port played, and when */
struct Played {
  std::vector<guint8> bytes;            /* in the order taken */
  struct Chunk {
    double at;                          /* ns, when taken */
    gsize offset, size;                 /* in bytes */
  };
  std::vector<Chunk> chunks;
  double starved = 0;                   /* ns of port time after 1 s */
  int starvations = 0;
  guint64 dropped = 0;                  /* bytes the sink dropped late */
  gsize most_held = 0;                  /* the adapter at its fullest */
  bool engaged = false;
  double ratio = 1;
  guint64 filled = 0, cut = 0;
  GstAudioInfo info;                    /* of the stream at the end */
  double recaps_offset = -1;            /* port byte of the new caps */
};

GstAudioInfo
info_of (GstAudioFormat format, gint channels)
{
  GstAudioInfo info;
  gst_audio_info_set_format (&info, format, kRate, channels, nullptr);
  return info;
}

/* frames [from, from + n) of the signal in `info`'s format */
std::vector<guint8>
make_frames (const GstAudioInfo & info, Signal signal, gint64 from, gsize n)
{
  const GstAudioFormatInfo *f = info.finfo;
  const gint channels = GST_AUDIO_INFO_CHANNELS (&info);
  const bool floats = GST_AUDIO_FORMAT_INFO_IS_FLOAT (f);
  std::vector<guint8> out (n * GST_AUDIO_INFO_BPF (&info));
  std::vector<gint32> ints (n * channels);
  std::vector<double> doubles (n * channels);

  if (signal == Signal::kRamp || signal == Signal::kCount) {
    const gint width = GST_AUDIO_FORMAT_INFO_WIDTH (f) / 8;
    for (gsize i = 0; i < n * channels; i++) {
      const gint64 v = signal == Signal::kRamp ? 256 * (from + i / channels) :
          from * channels + i;
      memcpy (&out[i * width], &v, width);
    }
    return out;
  }
  for (gsize i = 0; i < n; i++)
    for (gint c = 0; c < channels; c++) {
      const double v = 0.5 * std::sin (2 * M_PI * (1000.0 + 500 * c) *
          static_cast<double> (from + i) / kRate);
      doubles[i * channels + c] = v;
      ints[i * channels + c] = static_cast<gint32> (std::lround (v *
              2147483647.0));
    }
  f->pack_func (f, GST_AUDIO_PACK_FLAG_NONE,
      floats ? static_cast<gpointer> (doubles.data ()) : ints.data (),
      out.data (), static_cast<gint> (n * channels));
  return out;
}

/* drops the last reference to `out`; true when that frees everything its
 * bytes live in: the follower keeps nothing of what it made, and nothing
 * of the buffers it was given */
bool
released (GstBuffer * out)
{
  struct Root {
    GstMiniObject *object;
    bool freed;
  };
  const GstMiniObjectNotify on_freed = [](gpointer data, GstMiniObject *) {
    static_cast<Root *> (data)->freed = true;
  };
  std::vector<Root> roots;
  bool all = true;

  for (guint i = 0; i < gst_buffer_n_memory (out); i++) {
    GstMemory *m = gst_buffer_peek_memory (out, i);
    while (m->parent)
      m = m->parent;
    roots.push_back ({ GST_MINI_OBJECT_CAST (m), false });
  }
  for (Root & r : roots)
    gst_mini_object_weak_ref (r.object, on_freed, &r);
  gst_buffer_unref (out);
  for (Root & r : roots) {
    if (!r.freed) {
      all = false;
      gst_mini_object_weak_unref (r.object, on_freed, &r);
    }
  }
  return all;
}

/* The run. Buffer k of the stream has running time k * 20 ms (later after
 * a gap) and is handed over 40 ms later, as the base class hands a live
 * buffer over with the pipeline's latency; the sink gathers it and, once
 * the clock reaches the first frame's time plus its latency, writes whole
 * blocks as the port takes them. The port takes what is due every tick
 * and makes room for the next write when it has taken the last one; the
 * write it made wait is observed a wake-up's latency after that tick. */
Played
simulate (const Case & c)
{
  GstAudioInfo info = info_of (c.format, c.channels);
  /* as the sink sets it: a block and a margin of render delay */
  const double handover = 40 * kMs, latency = handover + kBlock * 1e9 /
      (GST_AUDIO_INFO_BPF (&info) * kRate) + 25 * kMs;
  gint bpf = GST_AUDIO_INFO_BPF (&info);
  const double rate_factor = 1 + c.ppm * 1e-6;
  QuorvelFollow follow;
  std::mt19937 rng (17);
  std::exponential_distribution<double> wake (1 / c.wake);
  Played played;

  follow.reset (&info, 0);
  std::deque<guint8> adapter;
  gsize device = 0;                     /* bytes queued in the device */
  std::vector<guint8> queued;
  guint64 written = 0;
  double start_at = -1;                 /* when the sink may first write */
  /* the port: bytes of port time due and played since it opened */
  gint64 port_played = 0;
  double stopped_for = 0;               /* port time it stood still */
  bool got = false;
  gint64 slack = static_cast<gint64> (2 * kTick * kRate * rate_factor /
      1e9) * bpf;

  gint64 frame = 0;                     /* the stream's next frame */
  double rt = 0;                        /* its running time, ns */
  double next_gap = c.gap_every > 0 ? c.gap_every * 1e9 : INFINITY;
  bool discont = false;
  bool recapped = false;
  double next_tick = kTick;
  int writes = 0;
  /* buffers given out whose bytes outlived them */
  int kept = 0;

  auto try_write = [&] (double now, bool after_tick) {
    while (start_at >= 0 && now >= start_at && adapter.size () >= kBlock &&
        device == 0) {
      double at = now;
      if (after_tick)
        at += wake (rng);
      if (c.hiccup_every > 0 && ++writes % c.hiccup_every == 0)
        at += c.hiccup;
      queued.insert (queued.end (), adapter.begin (), adapter.begin () +
          kBlock);
      adapter.erase (adapter.begin (), adapter.begin () + kBlock);
      device = kBlock;
      written += kBlock;
      /* as the sink does: only a write the port kept waiting */
      if (after_tick)
        follow.observe (written, static_cast<GstClockTime> (at));
    }
  };

  /* max-lateness: what is due more than that long ago goes, from the
   * head, in whole frames, as the sink drops it */
  auto drop_late = [&] (double now) {
    if (c.max_lateness < 0 || adapter.empty ())
      return;
    const GstClockTime head = follow.running_time_at (written);
    if (!GST_CLOCK_TIME_IS_VALID (head))
      return;
    const double late = now - (static_cast<double> (head) + latency) -
        c.max_lateness;
    if (late <= 0)
      return;
    gsize bytes = static_cast<gsize> (late * kRate / 1e9) * bpf;
    bytes = std::min (bytes, adapter.size () / bpf * bpf);
    adapter.erase (adapter.begin (), adapter.begin () + bytes);
    follow.dropped (bytes);
    played.dropped += bytes;
  };

  const double end = c.seconds * 1e9;
  double next_arrival = handover;
  while (next_tick < end) {
    /* a buffer that comes while the sink's thread stands still is taken
     * when it goes on, with the others that came meanwhile */
    double taken = next_arrival;
    if (c.stall_for > 0 && taken >= c.stall_at * 1e9 &&
        taken < (c.stall_at + c.stall_for) * 1e9)
      taken = (c.stall_at + c.stall_for) * 1e9;
    if (taken <= next_tick) {
      const double now = taken;
      if (c.recaps_at > 0 && !recapped && rt >= c.recaps_at * 1e9) {
        /* new caps start a new run where the port is */
        recapped = true;
        info = info_of (c.recaps_format, c.recaps_channels);
        bpf = GST_AUDIO_INFO_BPF (&info);
        slack = static_cast<gint64> (2 * kTick * kRate * rate_factor / 1e9) *
            bpf;
        adapter.clear ();
        follow.reset (&info, written);
        played.recaps_offset = static_cast<double> (written);
        start_at = -1;
      }
      if (rt >= next_gap) {
        /* a lost buffer: the next one comes with its own stamp */
        frame += c.buffer_frames;
        rt += c.buffer_frames * 1e9 / kRate;
        next_gap += c.gap_every * 1e9;
        discont = true;
      }
      const std::vector<guint8> bytes = make_frames (info, c.signal, frame,
          c.buffer_frames);
      GstBuffer *buf = gst_buffer_new_memdup (bytes.data (), bytes.size ());
      GstBuffer *out = follow.push (buf, static_cast<GstClockTime> (rt),
          discont);
      EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (buf), out == buf ? 2 : 1)
          << "the follower keeps a reference";
      gst_buffer_unref (buf);
      if (out) {
        EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (out), 1);
        GstMapInfo map;
        gst_buffer_map (out, &map, GST_MAP_READ);
        adapter.insert (adapter.end (), map.data, map.data + map.size);
        gst_buffer_unmap (out, &map);
        kept += !released (out);
      }
      discont = false;
      if (start_at < 0)
        start_at = rt + latency;
      frame += c.buffer_frames;
      rt += c.buffer_frames * 1e9 / kRate;
      next_arrival = rt + handover;
      try_write (now, false);
      drop_late (now);
      played.most_held = std::max (played.most_held, adapter.size ());
      continue;
    }

    /* a tick of the port */
    const double now = next_tick;
    next_tick += kTick;
    if (c.stop_for > 0 && now >= c.stop_at * 1e9 &&
        now < (c.stop_at + c.stop_for) * 1e9) {
      stopped_for += kTick;
      drop_late (now);
      continue;
    }
    /* the port plays the stream's frames, whatever their size */
    gint64 due = static_cast<gint64> ((now - stopped_for) * kRate *
        rate_factor / 1e9) * bpf;
    gint64 skipped = 0;
    if (due - port_played > slack) {
      skipped = due - slack - port_played;
      port_played = due - slack;
    }
    const gsize take = std::min<gsize> (due - port_played, device);
    if (skipped > 0 && got && now > 1e9) {
      played.starved += skipped * 1e9 / (static_cast<double> (bpf) * kRate *
          rate_factor);
      played.starvations++;
    }
    if (take > 0) {
      played.chunks.push_back ({ now, played.bytes.size (), take });
      played.bytes.insert (played.bytes.end (), queued.begin (),
          queued.begin () + take);
      queued.erase (queued.begin (), queued.begin () + take);
      device -= take;
      port_played += take;
      got = true;
    }
    if (!(c.stall_for > 0 && now >= c.stall_at * 1e9 &&
            now < (c.stall_at + c.stall_for) * 1e9))
      try_write (now, true);
  }
  EXPECT_EQ (kept, 0) << "buffers given out whose bytes something still holds";
  played.engaged = follow.engaged ();
  played.ratio = follow.ratio ();
  played.filled = follow.filled ();
  played.cut = follow.cut ();
  played.info = info;
  return played;
}

/* the ramp's delay: when the port took a frame against the running time
 * its value names, at each chunk's first frame, from port byte `from` */
std::vector<std::pair<double, double>>
ramp_delays (const Played & p, gsize from = 0)
{
  std::vector<std::pair<double, double>> out;
  for (const auto & ch : p.chunks) {
    if (ch.offset < from || ch.offset + 4 > p.bytes.size ())
      continue;
    const gsize at = (ch.offset + 3) / 4 * 4;
    gint32 v;
    memcpy (&v, &p.bytes[at], 4);
    /* silence put in for a gap, or before the stream */
    if (v == 0)
      continue;
    out.push_back ({ ch.at, ch.at - v / 256.0 * 1e9 / kRate });
  }
  return out;
}

/* the median delay over the second around t */
double
delay_at (const std::vector<std::pair<double, double>> & d, double t)
{
  std::vector<double> v;
  for (const auto & x : d)
    if (std::fabs (x.first - t) < 0.5e9)
      v.push_back (x.second);
  if (v.empty ())
    return NAN;
  std::nth_element (v.begin (), v.begin () + v.size () / 2, v.end ());
  return v[v.size () / 2];
}

std::vector<double>
channel_of (const Played & p, gint channel, gsize from = 0)
{
  const GstAudioFormatInfo *f = p.info.finfo;
  const gint channels = GST_AUDIO_INFO_CHANNELS (&p.info);
  const gsize n = (p.bytes.size () - from) / GST_AUDIO_INFO_BPF (&p.info);
  const bool floats = GST_AUDIO_FORMAT_INFO_IS_FLOAT (f);
  std::vector<gint32> ints (n * channels);
  std::vector<double> doubles (n * channels);
  std::vector<double> out (n);
  f->unpack_func (f, GST_AUDIO_PACK_FLAG_NONE,
      floats ? static_cast<gpointer> (doubles.data ()) : ints.data (),
      p.bytes.data () + from, static_cast<gint> (n * channels));
  for (gsize i = 0; i < n; i++)
    out[i] = floats ? doubles[i * channels + channel] :
        ints[i * channels + channel] / 2147483648.0;
  return out;
}

/* THD+N of each second after the first 8 of the port's time; the worst */
double
worst_thdn (const Played & p, gint channel, double ppm, int *clicks,
    gsize from = 0)
{
  const std::vector<double> v = channel_of (p, channel, from);
  const auto fits = analysis::fit_windows (v, kRate, (1000.0 + 500 *
          channel) / (1 + ppm * 1e-6), 8 * kRate, kRate);
  double worst = -INFINITY;
  *clicks = 0;
  for (const auto & f : fits) {
    worst = std::max (worst, f.thdn_db);
    *clicks += f.clicks;
  }
  EXPECT_GE (fits.size (), 10u);
  return worst;
}

class Follow : public ::testing::TestWithParam<Case> {};

/* ------------------------------------------------------------------ */

/* a port that keeps time: every byte reaches it as it came, nothing is
 * resampled, the port never starves */
TEST (FollowExact, APortThatKeepsTimeGetsTheStreamBitExact)
{
  for (double wake : { 0.0, 0.15e6, 2e6 }) {
    SCOPED_TRACE ("wake-up latency " + std::to_string (wake / 1e6) + " ms");
    Case c { "exact", 0 };
    c.signal = Signal::kCount;
    c.seconds = 60;
    c.wake = std::max (wake, 1.0);
    const Played p = simulate (c);
    EXPECT_FALSE (p.engaged);
    EXPECT_EQ (p.starvations, 0);
    const std::vector<guint8> in = make_frames (p.info, Signal::kCount, 0,
        p.bytes.size () / 2);
    ASSERT_GT (p.bytes.size (), 50u * 32000);
    EXPECT_TRUE (p.bytes == in) << "the port did not get the stream as it was";
  }
}

/* ports fast and slow: the delay holds where it settled, the port never
 * starves, and a tone through the correction stays clean after 8 s */
TEST_P (Follow, HoldsTheDelayAndPlaysClean)
{
  const Case c = GetParam ();
  const Played p = simulate (c);
  const double drift_ms = std::fabs (c.ppm) * 1e-3 * (c.seconds - 10);

  EXPECT_LT (p.starved, 20 * kMs) << p.starvations << " starvations";
  EXPECT_LE (std::fabs (p.ratio - 1), 2000e-6);
  /* on its way to the port's, the last few ppm taken slowly */
  if (std::fabs (c.ppm) >= 1000) {
    EXPECT_TRUE (p.engaged);
    EXPECT_NEAR (p.ratio, 1 + c.ppm * 1e-6, c.seconds >= 120 ? 5e-6 : 50e-6);
  }

  if (c.signal == Signal::kRamp) {
    const auto d = ramp_delays (p);
    const double settled = delay_at (d, 10e9);
    const double last = delay_at (d, (c.seconds - 1) * 1e9);
    ASSERT_TRUE (std::isfinite (settled) && std::isfinite (last));
    double worst = 0;
    for (const auto & x : d)
      if (x.first >= 10e9 && x.first < (c.seconds - 1) * 1e9)
        worst = std::max (worst, std::fabs (x.second - settled));
    /* a chunk's first frame moves by up to a tick against its time */
    EXPECT_LT (worst, 5 * kMs + kTick) << "uncorrected the delay would move "
        << drift_ms << " ms";
    EXPECT_LT (std::fabs (last - settled), 5 * kMs);
    printf ("[ delay    ] %s: %.2f ms at 10 s, %.2f at the end\n", c.name,
        settled / 1e6, last / 1e6);
  } else if (c.signal == Signal::kSine) {
    for (gint ch = 0; ch < c.channels; ch++) {
      int clicks;
      const double worst = worst_thdn (p, ch, c.ppm, &clicks);
      const double floor = c.format == GST_AUDIO_FORMAT_U8 ? -35 : -60;
      EXPECT_LE (worst, floor) << "channel " << ch;
      EXPECT_EQ (clicks, 0) << "channel " << ch;
      printf ("[ thd+n    ] %s channel %d: worst %.1f dB after 8 s\n",
          c.name, ch, worst);
    }
  }
}

std::string
case_name (const ::testing::TestParamInfo<Case> & info)
{
  return info.param.name;
}

Case
with (Case c, const std::function<void (Case &)> & f)
{
  f (c);
  return c;
}

INSTANTIATE_TEST_SUITE_P (Ports, Follow, ::testing::Values (
        Case { "S16fast", 1000 },
        Case { "S16slow", -1000 },
        with (Case { "F32stereoFast", 1000, GST_AUDIO_FORMAT_F32, 2 },
            [](Case &) {}),
        with (Case { "F32stereoSlow", -1000, GST_AUDIO_FORMAT_F32, 2 },
            [](Case &) {}),
        Case { "S32fast", 1000, GST_AUDIO_FORMAT_S32 },
        Case { "F64slow", -1000, GST_AUDIO_FORMAT_F64 },
        Case { "U8fast", 1000, GST_AUDIO_FORMAT_U8 },
        Case { "S24slow", -1000, GST_AUDIO_FORMAT_S24 },
        with (Case { "OneFrameBuffers", 1000 }, [](Case & c) {
              c.buffer_frames = 1;
              c.seconds = 20;
            }),
        with (Case { "JitteryWakeUps", -1000 }, [](Case & c) {
              c.wake = 1.5e6;
              c.hiccup_every = 37;
              c.hiccup = 15e6;
            }),
        with (Case { "DelayFast", 1000, GST_AUDIO_FORMAT_S32 }, [](Case & c) {
              c.signal = Signal::kRamp;
              c.seconds = 120;
            }),
        with (Case { "DelaySlow", -1000, GST_AUDIO_FORMAT_S32 }, [](Case & c) {
              c.signal = Signal::kRamp;
              c.seconds = 120;
            }),
        with (Case { "DelayFast50", 50, GST_AUDIO_FORMAT_S32 }, [](Case & c) {
              c.signal = Signal::kRamp;
              c.seconds = 240;
            }),
        with (Case { "DelaySlow50", -50, GST_AUDIO_FORMAT_S32 }, [](Case & c) {
              c.signal = Signal::kRamp;
              c.seconds = 240;
            })),
    case_name);

/* a port that stops for a while under max-lateness: what became late is
 * dropped, so that the sink holds no more than its reserve and the
 * lateness; once the port goes on, the delay is back near where it settled
 * within seconds and the correction holds it there again */
TEST (FollowStops, MaxLatenessDropsWhatBecameLateAndTheDelayComesBack)
{
  Case c { "stop", 1000, GST_AUDIO_FORMAT_S32 };
  c.signal = Signal::kRamp;
  c.seconds = 60;
  c.stop_at = 20;
  c.stop_for = 5;
  c.max_lateness = 20 * GST_MSECOND;
  const Played p = simulate (c);
  const auto d = ramp_delays (p);
  const double settled = delay_at (d, 15e9);
  const double back = delay_at (d, (c.stop_at + c.stop_for + 5) * 1e9);
  const double end = delay_at (d, (c.seconds - 1) * 1e9);
  EXPECT_GT (p.dropped, 4u * kRate * 4) << "hardly anything dropped";
  /* a block and the margin, the lateness, a buffer */
  EXPECT_LT (p.most_held, static_cast<gsize> (0.2 * kRate * 4));
  EXPECT_NEAR (back, settled, 100 * kMs);
  EXPECT_NEAR (end, settled, 100 * kMs);
  EXPECT_LE (std::fabs (p.ratio - 1), 2000e-6);
  printf ("[ stop     ] delay %.1f ms before, %.1f 5 s after, %.1f at the "
      "end; %" G_GUINT64_FORMAT " bytes dropped, %zu held at most\n",
      settled / 1e6, back / 1e6, end / 1e6, p.dropped, p.most_held);
}

/* a lost buffer every 2 s, the next one with DISCONT: its frames play at
 * their stamps, the gap silence of its length, and the correction holds
 * the delay through it all */
TEST (FollowGaps, AGapIsSilenceOfItsLength)
{
  Case c { "gaps", 1000, GST_AUDIO_FORMAT_S32 };
  c.signal = Signal::kRamp;
  c.seconds = 60;
  c.gap_every = 2;
  const Played p = simulate (c);
  const auto d = ramp_delays (p);
  const double settled = delay_at (d, 10e9), end = delay_at (d, 59e9);
  EXPECT_EQ (p.filled, static_cast<guint64> (c.seconds / c.gap_every - 1) *
      c.buffer_frames);
  EXPECT_EQ (p.cut, 0u);
  EXPECT_TRUE (p.engaged);
  EXPECT_NEAR (end, settled, 5 * kMs);
  EXPECT_LT (p.starved, 20 * kMs);
}

/* the sink's thread stands still for 300 ms and then takes a burst: the
 * port starves meanwhile and plays on later by as much; the pace takes
 * that as the port's loss, not as a pace, and nothing runs away */
TEST (FollowStall, ABurstAfterAStallMovesTheDelayByTheStallOnly)
{
  Case c { "stall", -1000, GST_AUDIO_FORMAT_S32 };
  c.signal = Signal::kRamp;
  c.seconds = 60;
  c.stall_at = 20;
  c.stall_for = 0.3;
  const Played p = simulate (c);
  const auto d = ramp_delays (p);
  const double settled = delay_at (d, 15e9), after = delay_at (d, 30e9);
  EXPECT_GT (p.starved, 100 * kMs) << "the stall did not starve the port";
  EXPECT_LT (after - settled, 300 * kMs + 20 * kMs);
  EXPECT_GT (after - settled, -5 * kMs);
  EXPECT_NEAR (p.ratio, 1 - 1000e-6, 1000e-6) << "the ratio ran away";
}

/* new caps in the middle: a new run in the new format settles on its own
 * and plays it clean */
TEST (FollowCaps, NewCapsStartANewRunInTheirFormat)
{
  Case c { "recaps", 1000, GST_AUDIO_FORMAT_S16, 2 };
  c.seconds = 40;
  c.recaps_at = 10;
  c.recaps_format = GST_AUDIO_FORMAT_F32;
  c.recaps_channels = 1;
  const Played p = simulate (c);
  ASSERT_GT (p.recaps_offset, 0);
  EXPECT_EQ (GST_AUDIO_INFO_FORMAT (&p.info), GST_AUDIO_FORMAT_F32);
  EXPECT_TRUE (p.engaged);
  int clicks;
  const double worst = worst_thdn (p, 0, c.ppm, &clicks,
      static_cast<gsize> (p.recaps_offset));
  EXPECT_LE (worst, -60);
  EXPECT_EQ (clicks, 0);
}

/* a new run, after a pause, settles where it is: a port that resumed
 * 30 ms later than it ran before is no drift to take back */
TEST (FollowRuns, ANewRunSettlesWhereItIs)
{
  const GstAudioInfo info = info_of (GST_AUDIO_FORMAT_S16, 1);
  QuorvelFollow follow;
  std::vector<guint8> zeros (320 * 2);
  guint64 pushed = 0, written = 0;
  double rt = 0;
  /* buffers of 20 ms; every 64 ms the port takes a block `delay` after
   * the running time of its first frame */
  auto run = [&] (double seconds, double delay) {
    for (double end = rt + seconds * 1e9; rt < end; rt += 20e6) {
      GstBuffer *b = gst_buffer_new_memdup (zeros.data (), zeros.size ());
      GstBuffer *out = follow.push (b, static_cast<GstClockTime> (rt), false);
      gst_buffer_unref (b);
      if (out) {
        pushed += gst_buffer_get_size (out);
        gst_buffer_unref (out);
      }
      while (written + kBlock <= pushed) {
        written += kBlock;
        follow.observe (written, static_cast<GstClockTime> ((written - kBlock)
                / 2 * 1e9 / kRate + delay));
      }
    }
  };
  follow.reset (&info, 0);
  run (10, 100e6);
  ASSERT_TRUE (follow.control ().settled ());
  EXPECT_FALSE (follow.engaged ());
  const GstClockTimeDiff before = follow.control ().settled_lag ();

  follow.reset (&info, pushed, true);
  run (10, 130e6);
  ASSERT_TRUE (follow.control ().settled ());
  EXPECT_FALSE (follow.engaged ()) << "the new run took the old one's delay";
  EXPECT_NEAR (static_cast<double> (follow.control ().settled_lag () - before),
      30e6, 1e6);
  EXPECT_LT (std::llabs (follow.error ()), GST_MSECOND);
}

}  // namespace
