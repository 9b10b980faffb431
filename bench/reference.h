/* The reference source and sink, registered in this process only. */
#ifndef QUORVEL_BENCH_REFERENCE_H
#define QUORVEL_BENCH_REFERENCE_H

#include <gst/gst.h>

/* "benchrefsrc" and "benchrefsink", with no plug-in behind them */
gboolean bench_register_references (void);

#endif
