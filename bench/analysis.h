/* What a played stream sounds like, in numbers: a sine fitted to each
 * window of a tone (THD+N: everything that is not the tone, against the
 * tone), the clicks in it, and a port emulator's play log read back.
 * Shared by the benchmark and the pipeline tests. */
#ifndef QUORVEL_BENCH_ANALYSIS_H
#define QUORVEL_BENCH_ANALYSIS_H

#include <cstdint>
#include <string>
#include <vector>

namespace analysis {

/* the sine (any frequency near `hz`, any phase, amplitude and offset)
 * closest to `v` in least squares */
struct SineFit {
  double hz = 0;
  double amplitude = 0;
  /* residual power against the sine's, in dB */
  double thdn_db = 0;
  /* runs of samples off the sine by more than 1 % of its amplitude and
   * well beyond the residual's noise */
  int clicks = 0;
};

SineFit fit_sine (const double *v, size_t n, double rate, double hz);

/* fit_sine over each whole window of `window` samples from `skip` on */
std::vector<SineFit> fit_windows (const std::vector<double> & v, double rate,
    double hz, size_t skip, size_t window);

/* the samples of a WAV file's data chunk (or of a raw file after a 44-byte
 * header) as doubles in [-1, 1]: channel `channel` of `channels`
 * interleaved, 16-bit integers or 32-bit floats */
enum class Sample { kS16, kF32 };
bool read_samples (const std::string & path, Sample format, int channels,
    int channel, std::vector<double> * out);

/* a port emulator's --play-log */
struct Play {
  int64_t at;                   /* ns, CLOCK_MONOTONIC, when taken */
  uint64_t offset;              /* bytes into the connection's stream */
  uint64_t bytes;
  int sample;                   /* first whole 16-bit sample, -1 if none */
};
struct Starve {
  int64_t at;                   /* ns, CLOCK_MONOTONIC */
  uint64_t length;              /* ns of port time */
};
struct PlayLog {
  std::vector<Play> plays;
  std::vector<Starve> starves;
};
bool read_play_log (const std::string & path, PlayLog * log);

/* when the port took the byte at `offset` of the stream: the take time of
 * the chunk that holds it, or -1 when no chunk does */
int64_t taken_at (const PlayLog & log, uint64_t offset);

}  // namespace analysis

#endif
