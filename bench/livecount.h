/* A counting pattern (16-bit mono at 16 kHz) fed into an appsrc: live, in
 * 20 ms buffers each once the pipeline clock has reached its end, as a
 * live source makes them, or all at once, as a file gives it. Shared by
 * the benchmark and the pipeline tests. */
#ifndef QUORVEL_BENCH_LIVECOUNT_H
#define QUORVEL_BENCH_LIVECOUNT_H

#include <gst/gst.h>

#include <atomic>
#include <thread>

class LiveCount {
public:
  /* `seconds` of the count, then the end of the stream. Every `gap_every`
   * s (0: never) one buffer is left out and the next marked DISCONT, as
   * after a lost packet */
  LiveCount (GstElement * pipeline, double seconds, double gap_every = 0);
  ~LiveCount ();
  LiveCount (const LiveCount &) = delete;
  LiveCount & operator= (const LiveCount &) = delete;

  int gaps () const { return gaps_; }

private:
  void run ();

  GstElement *pipeline_;
  GstElement *src_;
  double seconds_, gap_every_;
  std::atomic<bool> stop_ { false };
  std::atomic<int> gaps_ { 0 };
  std::thread thread_;
};

/* `samples` of the count (sample n holding n + 1) into appsrc `src` at
 * once, stamped, in buffers of `frames`, then the end of the stream: what
 * a file gives */
void push_count (GstElement * src, int samples, int frames = 320);

#endif
