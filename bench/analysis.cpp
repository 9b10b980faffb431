/* Sine fits, recordings and play logs. */
#include "analysis.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace analysis {

namespace {

struct Model {
  double a = 0, b = 0, c = 0;   /* a cos + b sin + c */
  // Sum of squared errors over the window, not a mean, so it grows with n; fit_sine divides by n
  // or by the sine's own summed energy before using it.
  double residual = 0;
};

/* the least-squares tone at angular frequency w (radians a sample) */
Model
fit_at (const double *v, size_t n, double w)
{
  double scc = 0, sss = 0, scs = 0, sc = 0, ss = 0;
  double syc = 0, sys = 0, sy = 0, syy = 0;
  // One sine and cosine for the step; each later sample's pair comes from rotating the last one by
  // w, which spares two library calls a sample.
  double cw = std::cos (w), sw = std::sin (w);
  double c = 1, s = 0;

  for (size_t i = 0; i < n; i++) {
    if ((i & 1023) == 0) {
      /* the recurrence drifts; start it again now and then */
      c = std::cos (w * i);
      s = std::sin (w * i);
    }
    scc += c * c;
    sss += s * s;
    scs += c * s;
    sc += c;
    ss += s;
    syc += v[i] * c;
    sys += v[i] * s;
    sy += v[i];
    syy += v[i] * v[i];
    // Both new values need the old c, so it is held in next until s has been updated.
    const double next = c * cw - s * sw;
    s = s * cw + c * sw;
    c = next;
  }
  /* the 3x3 normal equations by Cramer's rule */
  const double m[3][3] = { {scc, scs, sc}, {scs, sss, ss}, {sc, ss,
          static_cast<double> (n)} };
  const double r[3] = { syc, sys, sy };
  auto det3 = [](const double x[3][3]) {
    return x[0][0] * (x[1][1] * x[2][2] - x[1][2] * x[2][1]) -
        x[0][1] * (x[1][0] * x[2][2] - x[1][2] * x[2][0]) +
        x[0][2] * (x[1][0] * x[2][1] - x[1][1] * x[2][0]);
  };
  const double d = det3 (m);
  double sol[3];
  for (int k = 0; k < 3; k++) {
    double x[3][3];
    memcpy (x, m, sizeof (x));
    for (int row = 0; row < 3; row++)
      x[row][k] = r[row];
    // A singular system gives an all-zero model, whose residual is then the signal's whole energy.
    sol[k] = d != 0 ? det3 (x) / d : 0;
  }
  Model model { sol[0], sol[1], sol[2], 0 };
  /* what the model leaves of the signal's energy */
  model.residual = syy - (sol[0] * syc + sol[1] * sys + sol[2] * sy);
  // Rounding can push a near-perfect fit slightly below zero, and fit_sine takes a square root of
  // this value.
  if (model.residual < 0)
    model.residual = 0;
  return model;
}

}  // namespace

SineFit
fit_sine (const double *v, size_t n, double rate, double hz)
{
  SineFit fit;
  // Too short to fit: the result keeps its zeros, which is also what a tone with no clicks reports
  // in that field.
  if (n < 16)
    return fit;
  const double w0 = 2 * M_PI * hz / rate;
  /* a grid finer than the window's resolution over +-0.5 %, then golden
   * section around the best of it */
  const double step = 2 * M_PI / (4.0 * n);
  // At 16000 samples/s, n = 16000 and hz = 999 the step is 0.25 Hz and the span 4.995 Hz, so half
  // is 20 and 41 fits are made.
  const int half = static_cast<int> (std::ceil (0.005 * w0 / step));
  double best_w = w0, best = INFINITY;
  for (int k = -half; k <= half; k++) {
    const double w = w0 + k * step;
    const double r = fit_at (v, n, w).residual;
    if (r < best) {
      best = r;
      best_w = w;
    }
  }
  // The best grid point's neighbours were no better, so the minimum is sought between them.
  double lo = best_w - step, hi = best_w + step;
  // g is about 0.618 and g * g = 1 - g, so when an end moves in, the surviving inner point is
  // already where the next pass needs it. Each pass therefore costs one new fit, not two.
  const double g = (std::sqrt (5.0) - 1) / 2;
  double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
  double f1 = fit_at (v, n, x1).residual, f2 = fit_at (v, n, x2).residual;
  for (int i = 0; i < 60 && hi - lo > 1e-13; i++) {
    if (f1 < f2) {
      hi = x2;
      x2 = x1;
      f2 = f1;
      x1 = hi - g * (hi - lo);
      f1 = fit_at (v, n, x1).residual;
    } else {
      lo = x1;
      x1 = x2;
      f1 = f2;
      x2 = lo + g * (hi - lo);
      f2 = fit_at (v, n, x2).residual;
    }
  }
  const double w = (lo + hi) / 2;
  const Model m = fit_at (v, n, w);
  // The sine's energy summed over n samples, the same unit as the residual. The constant offset c
  // counts neither as tone nor as noise.
  const double power = (m.a * m.a + m.b * m.b) / 2 * n;
  fit.hz = w * rate / (2 * M_PI);
  fit.amplitude = std::sqrt (m.a * m.a + m.b * m.b);
  // The 1e-300 keeps the logarithm finite when the residual is zero.
  fit.thdn_db = power > 0 ? 10 * std::log10 (std::max (m.residual, 1e-300) /
      power) : 0;

  /* a click stands out of the noise floor too: a format's quantization
   * alone may reach 1 % */
  const double floor = 8 * std::sqrt (m.residual / n);
  bool in_click = false;
  for (size_t i = 0; i < n; i++) {
    const double model = m.a * std::cos (w * i) + m.b * std::sin (w * i) + m.c;
    const bool off = std::fabs (v[i] - model) > std::max (0.01 *
        fit.amplitude, floor);
    if (off && !in_click)
      fit.clicks++;
    // Neighbouring bad samples make one click; a single good sample between them starts another.
    in_click = off;
  }
  return fit;
}

std::vector<SineFit>
fit_windows (const std::vector<double> & v, double rate, double hz,
    size_t skip, size_t window)
{
  std::vector<SineFit> fits;
  // A zero window would never advance. With 200000 samples, skip 128000 and window 16000 this
  // gives four fits, and the last 8000 samples are left out.
  for (size_t at = skip; window > 0 && at + window <= v.size (); at += window)
    fits.push_back (fit_sine (v.data () + at, window, rate, hz));
  return fits;
}

bool
read_samples (const std::string & path, Sample format, int channels,
    int channel, std::vector<double> * out)
{
  std::ifstream f (path, std::ios::binary);
  if (!f)
    return false;
  std::vector<unsigned char> data ((std::istreambuf_iterator<char> (f)),
      std::istreambuf_iterator<char> ());
  // Used for files without a RIFF tag, and when the walk below finds no data chunk.
  size_t at = 44;
  /* a WAV file's data chunk; anything else after its header as it is */
  if (data.size () >= 12 && memcmp (data.data (), "RIFF", 4) == 0) {
    for (size_t o = 12; o + 8 <= data.size ();) {
      const uint32_t size = data[o + 4] | data[o + 5] << 8 |
          data[o + 6] << 16 | static_cast<uint32_t> (data[o + 7]) << 24;
      if (memcmp (&data[o], "data", 4) == 0) {
        at = o + 8;
        break;
      }
      // RIFF pads chunks to an even length: one of 5 bytes takes 8 + 5 + 1 = 14.
      o += 8 + size + (size & 1);
    }
  }
  const size_t width = format == Sample::kS16 ? 2 : 4;
  const size_t frame = width * channels;
  out->clear ();
  // o points at the wanted channel inside its frame. The second test asks for the whole frame, so
  // a cut-off last frame is dropped for every channel alike. Channel 1 of stereo floats after a
  // 44-byte header is read at 48, 56, 64.
  for (size_t o = at + width * channel; o + width <= data.size () &&
      o - width * channel + frame <= data.size (); o += frame) {
    if (format == Sample::kS16) {
      int16_t s;
      memcpy (&s, &data[o], 2);
      // -32768 becomes -1 exactly, and multiplying by 32768 gives the integer back, which the
      // bit-exactness check in follow.cpp relies on.
      out->push_back (s / 32768.0);
    } else {
      float s;
      memcpy (&s, &data[o], 4);
      out->push_back (s);
    }
  }
  return true;
}

bool
read_play_log (const std::string & path, PlayLog * log)
{
  std::ifstream f (path);
  if (!f)
    return false;
  std::string line;
  while (std::getline (f, line)) {
    // Each line is parsed by itself, so a short or unknown line is skipped without upsetting the
    // next. Entries are appended; what the log already held stays.
    std::istringstream in (line);
    std::string kind;
    in >> kind;
    if (kind == "play") {
      long long at;
      unsigned long long offset, bytes;
      std::string sample;
      if (in >> at >> offset >> bytes >> sample)
        log->plays.push_back ({ at, offset, bytes,
                sample == "-" ? -1 : atoi (sample.c_str ()) });
    } else if (kind == "starve") {
      long long at;
      unsigned long long length;
      if (in >> at >> length)
        log->starves.push_back ({ at, length });
    }
  }
  return true;
}

int64_t
taken_at (const PlayLog & log, uint64_t offset)
{
  // Ranges are half open: with 640-byte chunks at 0 and 640, byte 640 belongs to the second.
  for (const Play & p : log.plays)
    if (offset >= p.offset && offset < p.offset + p.bytes)
      return p.at;
  return -1;
}

}  // namespace analysis
