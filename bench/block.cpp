/* Cost per block in wall time: each element, its reference and its peer
 * run right after one another in every round, the order rotating from
 * round to round; start-up is taken out as (t(2N) - t(N)) / N, and the
 * ratios are the medians of each round's own ratios, so a machine that
 * slows down for a while moves both sides of a ratio alike. */
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace bench {

namespace {

long
blocks_for (int block)
{
  /* about the same wall time per size; 200000 at 2048 bytes */
  if (block <= 2048)
    return 200000;
  return std::max (20000L, 200000L * 2048 / block * 2);
}

double
per_block_s (Kind k, int block, long n)
{
  double t1 = run_blocks (k, block, n);
  double t2 = run_blocks (k, block, 2 * n);
  if (g_getenv ("QUORVEL_BENCH_VERBOSE"))
    g_printerr ("\n  %s %d: t(%ld) = %.4f s, t(%ld) = %.4f s", kind_name (k),
        block, n, t1, 2 * n, t2);
  return (t2 - t1) / n;
}

}  // namespace

void
measure_blocks (const Options & o)
{
  /* per size: samples per kind, and one value per round per ratio */
  std::map<int, std::map<Kind, std::vector<double>>> samples;

  for (int block : o.sizes) {
    long n = blocks_for (block);
    g_printerr ("per block: %d bytes, N=%ld, %d rounds ", block, n, o.rounds);
    for (int r = 0; r < o.rounds; r++) {
      for (const auto *group : {&kSourceKinds, &kSinkKinds}) {
        std::vector<Kind> order = *group;
        std::rotate (order.begin (), order.begin () + r % order.size (),
            order.end ());
        for (Kind k : order)
          samples[block][k].push_back (per_block_s (k, block, n));
      }
      samples[block][Kind::FLOOR].push_back (per_block_s (Kind::FLOOR, block,
              n));
      g_printerr (".");
    }
    g_printerr ("\n");
  }

  g_print ("\n### Cost per block, wall time (in-process pipelines, medians of"
      " %d rounds, (t(2N) - t(N)) / N)\n\n", o.rounds);
  g_print ("| block | what | us/block | blocks/s |\n|---:|---|---:|---:|\n");
  for (auto &[block, per_kind] : samples) {
    for (Kind k : kAllKinds) {
      double us = median (per_kind[k]) * 1e6;
      g_print ("| %d | %s | %.3f | %.0f |\n", block, kind_name (k), us,
          1e6 / us);
    }
  }

  g_print ("\n### Ratios, wall time (median of the rounds' own ratios)\n\n"
      "| block |");
  for (const Ratio & q : kRatios)
    g_print (" %s |", q.label);
  g_print ("\n|---:|");
  for (size_t i = 0; i < kRatios.size (); i++)
    g_print ("---:|");
  g_print ("\n");
  for (auto &[block, per_kind] : samples) {
    g_print ("| %d |", block);
    for (const Ratio & q : kRatios) {
      std::vector<double> per_round;
      for (size_t r = 0; r < per_kind[q.num].size (); r++)
        per_round.push_back (per_kind[q.num][r] / per_kind[q.den][r]);
      g_print (" %.2f |", median (per_round));
    }
    g_print ("\n");
  }
}

}  // namespace bench
