#!/usr/bin/env bash
# Sets everything up, builds the plug-in and shows it as GStreamer sees it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
export GST_PLUGIN_PATH="$top/build/src"
gst-inspect-1.0 quorvelsrc
gst-inspect-1.0 quorvelsink
