/* Playback that follows the clock, on the port emulator: what the port
 * plays and when. A tone through a port 1000 ppm fast or slow (THD+N of a
 * sine fitted to each second after the first 8, clicks, CPU per second of
 * audio); a counting pattern on a port that keeps time (is it bit-exact,
 * the delay against the running time with sync on and off, the LATENCY
 * the pipeline was given); the end of a prompt and of a longer stream
 * (EOS against the moment the port took the last sample); and a port that
 * stops for a while under max-lateness (memory, the delay afterwards).
 *
 * The delay of a sample is when the port played it (the emulator's play
 * log: a chunk taken at NS has its first sample due BYTES / rate earlier)
 * less its running time on the pipeline clock, which is the system clock
 * on CLOCK_MONOTONIC here. */
#include "harness.h"
#include "analysis.h"
#include "livecount.h"
#include "emulator.h"

#include <cmath>
#include <cstring>
#include <unistd.h>

namespace bench {

#ifdef QUORVEL_BENCH_PORT_BIN
namespace {

constexpr int kRate = 16000;

/* the port emulator in the bench's temporary folder; false, said, when
 * it did not come up */
bool
start_port (Emulator & port, const std::vector<std::string> & args)
{
  if (port.start (args, temp_path ("")))
    return true;
  g_printerr ("port emulator: %s\n", port.error ().c_str ());
  return false;
}

gint64
mono_ns ()
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * G_GINT64_CONSTANT (1000000000) + ts.tv_nsec;
}

long
rss_kib ()
{
  long pages = 0, rss = 0;
  FILE *f = fopen ("/proc/self/statm", "r");
  if (f) {
    if (fscanf (f, "%ld %ld", &pages, &rss) != 2)
      rss = 0;
    fclose (f);
  }
  return rss * (sysconf (_SC_PAGESIZE) / 1024);
}

const char *const kCountCaps =
    "audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved";

std::string
count_pipeline (const Emulator & port, bool sync, const char *extra = "")
{
  return strf ("appsrc name=src is-live=true format=time min-latency=%"
      G_GUINT64_FORMAT " caps=\"%s\" ! quorvelsink name=el sync=%s %s "
      "device=%s", 20 * GST_MSECOND, kCountCaps, sync ? "true" : "false",
      extra, port.socket ().c_str ());
}

/* the running time of count sample n is n / rate; its play time from the
 * log. Delays of the chunks that begin with a sample, unwrapped against
 * the index in the played stream */
struct Delays {
  std::vector<std::pair<double, double>> at;    /* s since base, ms */
  int breaks = 0;                               /* the count not going on */
  double starved_ms = 0;
  int starvations = 0;
};

Delays
count_delays (const analysis::PlayLog & log, GstClockTime base,
    long long total)
{
  Delays d;
  long long shift = 0;
  bool have = false;
  double reference = 0;                 /* ms: the delay of the first second */
  long long last_count = 0;
  for (const auto & p : log.plays) {
    if (p.sample < 0)
      continue;
    const long long index = (p.offset + (p.offset & 1)) / 2;
    const double due = p.at - p.bytes * 1e9 / (2.0 * kRate);
    long long count;
    if (!have) {
      count = p.sample;
      have = true;
    } else {
      const long long expect = index + shift;
      long long diff = (p.sample - expect) % 65536;
      if (diff < -32768)
        diff += 65536;
      else if (diff >= 32768)
        diff -= 65536;
      if (diff != 0)
        d.breaks++;
      if (std::llabs (diff) > 320) {
        /* a jump the 16-bit count cannot tell (samples dropped over
         * seconds): where the delay first settled says which wrap the
         * sample is in, since what is played after a drop is the newest */
        const double guess = (due - static_cast<double> (base)) / 1e9 *
            kRate - reference * kRate / 1e3;
        count = p.sample + 65536 * std::llround ((guess - p.sample) / 65536);
      } else {
        count = expect + diff;
      }
    }
    /* the silence that completes the last block is no sample: it reads
     * as a count past the end, or (the count of zeros in an earlier
     * wrap) as one far behind the last */
    if (count >= total || (!d.at.empty () && count + 320 < last_count))
      break;
    shift = count - index;
    last_count = count;
    const double rt = count * 1e9 / kRate;
    const double delay = (due - static_cast<double> (base) - rt) / 1e6;
    if (d.at.size () < 100)
      reference = delay;
    d.at.push_back ({ (p.at - static_cast<double> (base)) / 1e9, delay });
  }
  /* the first second, and what follows the stream's last chunk (a port
   * that plays the stream out runs dry before it is closed) */
  const double first = log.plays.empty () ? 0 : log.plays.front ().at;
  const double last = log.plays.empty () ? 0 : log.plays.back ().at;
  for (const auto & s : log.starves)
    if (s.at > first + 1e9 && s.at < last) {
      d.starved_ms += s.length / 1e6;
      d.starvations++;
    }
  return d;
}

/* the median delay between from and to (s since base) */
double
median_delay (const Delays & d, double from, double to)
{
  std::vector<double> v;
  for (const auto & x : d.at)
    if (x.first >= from && x.first < to)
      v.push_back (x.second);
  return v.empty () ? NAN : median (v);
}

/* waits up to `seconds` for EOS or an error; the time of the EOS on
 * CLOCK_MONOTONIC, or -1 */
gint64
wait_eos (GstElement * pipeline, double seconds)
{
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *m = gst_bus_timed_pop_filtered (bus, static_cast<GstClockTime>
      (seconds * GST_SECOND), static_cast<GstMessageType> (GST_MESSAGE_EOS |
          GST_MESSAGE_ERROR));
  const gint64 at = mono_ns ();
  gint64 result = -1;
  if (m && GST_MESSAGE_TYPE (m) == GST_MESSAGE_EOS)
    result = at;
  if (m && GST_MESSAGE_TYPE (m) == GST_MESSAGE_ERROR) {
    GError *e = nullptr;
    gst_message_parse_error (m, &e, nullptr);
    g_printerr ("error: %s\n", e->message);
    g_clear_error (&e);
  }
  if (m)
    gst_message_unref (m);
  gst_object_unref (bus);
  return result;
}

GstClockTime
pipeline_latency (GstElement * pipeline)
{
  GstQuery *q = gst_query_new_latency ();
  GstClockTime min = GST_CLOCK_TIME_NONE;
  if (gst_element_query (pipeline, q))
    gst_query_parse_latency (q, nullptr, &min, nullptr);
  gst_query_unref (q);
  return min;
}

/* ---------------------------------------------------- a port that keeps time */

void
measure_count (const Options & o)
{
  g_print ("\n### A port that keeps time: delay and bit-exactness "
      "(counting pattern, 20 ms live buffers, %.0f s)\n\n", o.follow_s);
  g_print ("| sync | delay median | min | max | LATENCY | starved after 1 s "
      "| samples off the count | bytes recorded |\n|---|---:|---:|---:|---:|"
      "---:|---:|---:|\n");
  for (bool sync : { false, true }) {
    Emulator port;
    if (!start_port (port, { "--play-log", "@/play.log", "--record",
                "@/rec.wav" }))
      return;
    GstElement *p = gst_parse_launch (count_pipeline (port, sync).c_str (),
        nullptr);
    if (!p || gst_element_set_state (p, GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
      g_printerr ("count: the pipeline does not play\n");
      return;
    }
    GstClockTime base, latency;
    {
      LiveCount counter (p, o.follow_s);
      /* once the run has settled: the sink may correct what it answers */
      g_usleep (static_cast<gulong> ((o.follow_s - 2) * G_USEC_PER_SEC));
      latency = pipeline_latency (p);
      base = gst_element_get_base_time (p);
      wait_eos (p, o.follow_s + 10);
    }
    gst_element_set_state (p, GST_STATE_NULL);
    gst_object_unref (p);
    port.wait_log ("playback closed", 5000);
    port.stop ();

    analysis::PlayLog log;
    analysis::read_play_log (port.file ("play.log"), &log);
    const long long total = static_cast<long long> (o.follow_s * kRate);
    const Delays d = count_delays (log, base, total);
    std::vector<double> after;
    for (const auto & x : d.at)
      if (x.first > 2)
        after.push_back (x.second);
    std::vector<double> rec;
    analysis::read_samples (port.file ("rec.wav"), analysis::Sample::kS16, 1,
        0, &rec);
    /* the recording against the count from 0 to the end of the stream */
    long breaks = 0;
    for (size_t i = 0; i < rec.size () && i < static_cast<size_t> (total);
        i++) {
      const int v = static_cast<int> (std::lround (rec[i] * 32768));
      if (static_cast<gint16> (v) != static_cast<gint16> (i))
        breaks++;
    }
    if (rec.size () < static_cast<size_t> (total))
      breaks += total - rec.size ();
    g_print ("| %s | %.1f ms | %.1f | %.1f | %s | %.1f ms (%d) | %ld "
        "| %zu |\n", sync ? "true" : "false", median (after),
        after.empty () ? NAN : *std::min_element (after.begin (), after.end ()),
        after.empty () ? NAN : *std::max_element (after.begin (), after.end ()),
        sync ? strf ("%.1f ms", latency / 1e6).c_str () : "-",
        d.starved_ms, d.starvations, breaks, rec.size () * 2);
  }
}

/* ------------------------------------------------------ a tone, drifting */

void
measure_tone (const Options & o)
{
  struct Tone {
    const char *format;
    int channels;
    int frame;
    double ppm;
  } tones[] = {
    { "S16LE", 1, 2, 1000 }, { "S16LE", 1, 2, -1000 },
    { "F32LE", 2, 8, 1000 }, { "F32LE", 2, 8, -1000 },
  };
  g_print ("\n### A 1 kHz tone on a drifting port (sync=true, 20 ms live "
      "buffers, %.0f s; THD+N of a sine fitted to each second after the "
      "first 8)\n\n", o.follow_s);
  g_print ("| format | port | windows | THD+N worst | median | clicks | "
      "CPU us per s of audio |\n|---|---:|---:|---:|---:|---:|---:|\n");
  for (const Tone & t : tones) {
    Emulator port;
    if (!start_port (port, { "--drift", strf ("%+.0f", t.ppm),
                "--frame-bytes", strf ("%d", t.frame), "--record",
                "@/rec.wav" }))
      return;
    const std::string desc = strf ("audiotestsrc is-live=true wave=sine "
        "freq=1000 volume=0.5 samplesperbuffer=320 num-buffers=%d "
        "! audio/x-raw,format=%s,channels=%d,rate=16000,layout=interleaved "
        "! quorvelsink sync=true device=%s", static_cast<int> (o.follow_s *
            50), t.format, t.channels, port.socket ().c_str ());
    GstElement *p = gst_parse_launch (desc.c_str (), nullptr);
    const double cpu0 = process_cpu_s ();
    if (!p || gst_element_set_state (p, GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
      g_printerr ("tone: the pipeline does not play\n");
      return;
    }
    wait_eos (p, o.follow_s + 10);
    const double cpu = process_cpu_s () - cpu0;
    gst_element_set_state (p, GST_STATE_NULL);
    gst_object_unref (p);
    port.wait_log ("playback closed", 5000);
    port.stop ();

    std::vector<double> worst;
    int clicks = 0;
    size_t windows = 0;
    for (int ch = 0; ch < t.channels; ch++) {
      std::vector<double> v;
      analysis::read_samples (port.file ("rec.wav"), t.frame == 2 ?
          analysis::Sample::kS16 : analysis::Sample::kF32, t.channels, ch,
          &v);
      /* the tone, without the silence that completes its last block */
      while (!v.empty () && v.back () == 0)
        v.pop_back ();
      v.resize (v.size () > kRate / 10 ? v.size () - kRate / 10 : 0);
      const auto fits = analysis::fit_windows (v, kRate, 1000 / (1 + t.ppm *
              1e-6), 8 * kRate, kRate);
      windows = fits.size ();
      for (const auto & f : fits) {
        worst.push_back (f.thdn_db);
        clicks += f.clicks;
      }
    }
    g_print ("| %s x%d | %+.0f ppm | %zu | %.1f dB | %.1f dB | %d | %.0f |\n",
        t.format, t.channels, t.ppm, windows, worst.empty () ? NAN :
        *std::max_element (worst.begin (), worst.end ()), worst.empty () ?
        NAN : median (worst), clicks, cpu / o.follow_s * 1e6);
  }
}

/* --------------------------------------------------------- end of stream */

void
measure_eos (const Options & o)
{
  (void) o;
  g_print ("\n### End of stream: EOS on the bus against the port taking the "
      "last sample (the pipeline stops at EOS; the port loses what it had "
      "not taken when closed)\n\n");
  g_print ("| stream | sync | EOS - last sample taken | bytes the port got "
      "| of |\n|---|---|---:|---:|---:|\n");
  for (int samples : { 1000, 10 * kRate }) {
    for (bool sync : { false, true }) {
      Emulator port;
      if (!start_port (port, { "--play-log", "@/play.log",
                  "--close-drops" }))
        return;
      const std::string desc = strf ("appsrc name=src format=time caps=\"%s\""
          " ! quorvelsink sync=%s device=%s", kCountCaps, sync ? "true" :
          "false", port.socket ().c_str ());
      GstElement *p = gst_parse_launch (desc.c_str (), nullptr);
      GstElement *src = gst_bin_get_by_name (GST_BIN (p), "src");
      /* 20 ms buffers, stamped, all at once; then the end */
      push_count (src, samples);
      gst_object_unref (src);
      gst_element_set_state (p, GST_STATE_PLAYING);
      const gint64 eos = wait_eos (p, samples / kRate + 10.0);
      /* the prompt player: closes the port at once */
      gst_element_set_state (p, GST_STATE_NULL);
      gst_object_unref (p);
      port.wait_log ("playback closed", 5000);
      port.stop ();
      analysis::PlayLog log;
      analysis::read_play_log (port.file ("play.log"), &log);
      guint64 got = 0;
      for (const auto & pl : log.plays)
        got += pl.bytes;
      const gint64 last = analysis::taken_at (log, 2 * samples - 1);
      g_print ("| %d samples | %s | %s | %" G_GUINT64_FORMAT " | %d |\n",
          samples, sync ? "true" : "false", last < 0 || eos < 0 ?
          "never taken" : strf ("%+.1f ms", (eos - last) / 1e6).c_str (),
          got, 2 * samples);
    }
  }
}

/* --------------------------------------------------------- a port that stops */

void
measure_stall (const Options & o)
{
  const double stop_at = 6, total = stop_at + o.stall_s + 8;
  g_print ("\n### A port that stops for %.0f s (sync=true, max-lateness "
      "20 ms, counting pattern in 20 ms live buffers)\n\n", o.stall_s);
  Emulator port;
  if (!start_port (port, { "--play-log", "@/play.log", "--stop-playback",
              strf ("%.0f:%.0f", stop_at, o.stall_s) }))
    return;
  GstElement *p = gst_parse_launch (count_pipeline (port, true,
          "max-lateness=20000000").c_str (), nullptr);
  gst_element_set_state (p, GST_STATE_PLAYING);
  long rss_before = 0, rss_after = 0;
  GstClockTime base;
  {
    LiveCount counter (p, total);
    g_usleep (static_cast<gulong> ((stop_at + 1) * G_USEC_PER_SEC));
    rss_before = rss_kib ();
    g_usleep (static_cast<gulong> ((o.stall_s - 1) * G_USEC_PER_SEC));
    rss_after = rss_kib ();
    base = gst_element_get_base_time (p);
    wait_eos (p, total + 10);
  }
  gst_element_set_state (p, GST_STATE_NULL);
  gst_object_unref (p);
  port.wait_log ("playback closed", 5000);
  port.stop ();
  analysis::PlayLog log;
  analysis::read_play_log (port.file ("play.log"), &log);
  const Delays d = count_delays (log, base,
      static_cast<long long> (total * kRate));
  const double settled = median_delay (d, stop_at - 2, stop_at - 1);
  const double resumed = stop_at + o.stall_s;
  g_print ("| RSS in the stall | delay before | 1 s after the port resumes | "
      "5 s after | end |\n|---:|---:|---:|---:|---:|\n");
  g_print ("| %+ld KiB in %.0f s | %.1f ms | %.1f ms | %.1f ms | %.1f ms |\n",
      rss_after - rss_before, o.stall_s - 1, settled,
      median_delay (d, resumed + 0.5, resumed + 1.5),
      median_delay (d, resumed + 4.5, resumed + 5.5),
      median_delay (d, total - 1.5, total - 0.5));
}

}  // namespace
#endif

void
measure_follow (const Options & o)
{
  g_print ("\n## Playback that follows the clock (port emulator)\n");
#ifndef QUORVEL_BENCH_PORT_BIN
  g_print ("\nskipped: the build has no port emulator\n");
  (void) o;
  return;
#else
  measure_count (o);
  measure_tone (o);
  measure_eos (o);
  measure_stall (o);
#endif
}

}  // namespace bench
