/* Instructions per block: valgrind's callgrind over one run of N and one of
 * 2N blocks, each in a process of its own (this program's --single mode),
 * counting only from PLAYING to EOS (the run zeroes the counts before and
 * dumps them after); (I(2N) - I(N)) / N. User-space instructions only: the
 * kernel's side of poll, read and write is not counted. These hold still on
 * a noisy machine where the wall times do not. */
#include "harness.h"

#include <cmath>
#include <cstring>
#include <map>
#include <unistd.h>

namespace bench {

namespace {

/* the first "summary:" or "totals:" figure of a callgrind output file */
double
read_total (const std::string &file)
{
  gchar *text = nullptr;
  double total = -1;
  if (!g_file_get_contents (file.c_str (), &text, nullptr, nullptr))
    return -1;
  gchar **lines = g_strsplit (text, "\n", -1);
  for (gchar **p = lines; *p; p++) {
    bool summary = g_str_has_prefix (*p, "summary:");
    if (summary || (total < 0 && g_str_has_prefix (*p, "totals:")))
      total = g_ascii_strtod (strchr (*p, ':') + 1, nullptr);
    if (summary)
      break;
  }
  g_strfreev (lines);
  g_free (text);
  return total;
}

/* instructions of one run of n blocks, or -1 */
double
callgrind_instructions (const Options & o, Kind k, int block, long n)
{
  std::string out = temp_path ("callgrind.out");
  /* the run's own dump is the first numbered one; the whole process's
   * file is the fallback where the run could not dump */
  std::string dump = out + ".1";
  unlink (out.c_str ());
  unlink (dump.c_str ());
  std::string blocks = std::to_string (block), count = std::to_string (n);
  std::string outarg = "--callgrind-out-file=" + out;
  const char *argv[] = {"valgrind", "--tool=callgrind", "--quiet",
    outarg.c_str (), o.self_path.c_str (), "--single", kind_name (k),
    blocks.c_str (), count.c_str (), nullptr};
  gint status = 0;
  GError *error = nullptr;
  if (!g_spawn_sync (nullptr, const_cast<gchar **> (argv), nullptr,
          (GSpawnFlags) (G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
          nullptr, nullptr, nullptr, nullptr, &status, &error) ||
      !g_spawn_check_wait_status (status, nullptr)) {
    g_printerr ("callgrind %s: %s\n", kind_name (k),
        error ? error->message : "failed");
    g_clear_error (&error);
    return -1;
  }
  double total = read_total (dump);
  return total >= 0 ? total : read_total (out);
}

}  // namespace

void
measure_instructions (const Options & o)
{
  gchar *valgrind = g_find_program_in_path ("valgrind");
  if (!valgrind) {
    g_print ("\n(valgrind not installed: no instruction counts)\n");
    return;
  }
  g_free (valgrind);
  const long n = 10000;
  std::map<int, std::map<Kind, double>> ipb;
  for (int block : o.sizes) {
    /* a run now and then lands some 60 instructions per block off the
     * others: the median of a few, the kinds taking turns */
    std::map<Kind, std::vector<double>> runs;
    for (int r = 0; r < o.callgrind_runs; r++) {
      for (Kind k : kAllKinds) {
        g_printerr ("callgrind: %s %d (%d/%d)\n", kind_name (k), block, r + 1,
            o.callgrind_runs);
        double i1 = callgrind_instructions (o, k, block, n);
        double i2 = callgrind_instructions (o, k, block, 2 * n);
        runs[k].push_back ((i1 < 0 || i2 < 0) ? NAN : (i2 - i1) / n);
      }
    }
    for (Kind k : kAllKinds)
      ipb[block][k] = median (runs[k]);
  }

  g_print ("\n### Instructions per block (callgrind, PLAYING to EOS,"
      " (I(2N) - I(N)) / N, N = %ld, median of %d runs)\n\n| block |", n,
      o.callgrind_runs);
  for (Kind k : kAllKinds)
    g_print (" %s |", kind_name (k));
  g_print ("\n|---:|");
  for (size_t i = 0; i < kAllKinds.size (); i++)
    g_print ("---:|");
  g_print ("\n");
  for (auto &[block, per_kind] : ipb) {
    g_print ("| %d |", block);
    for (Kind k : kAllKinds)
      g_print (" %.0f |", per_kind[k]);
    g_print ("\n");
  }

  g_print ("\n### Ratios, instructions\n\n| block |");
  for (const Ratio & q : kRatios)
    g_print (" %s |", q.label);
  g_print ("\n|---:|");
  for (size_t i = 0; i < kRatios.size (); i++)
    g_print ("---:|");
  g_print ("\n");
  for (auto &[block, per_kind] : ipb) {
    g_print ("| %d |", block);
    for (const Ratio & q : kRatios)
      g_print (" %.3f |", per_kind[q.num] / per_kind[q.den]);
    g_print ("\n");
  }
}

}  // namespace bench
