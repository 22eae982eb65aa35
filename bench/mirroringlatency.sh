#!/usr/bin/env bash
# Builds the benchmarks and runs the mirroring latency benchmark, glass to glass: a clock drawn on
# a private X screen, mirrored by Mirvane to gmediarender (DLNA, live MPEG-TS) and to a GStreamer
# HLS client (live HLS), read back from the decoded frames; each road beside plain ffmpeg with the
# same arguments straight to the same decoder. Mirvane and its ffmpeg run on 2 cores.
# Needs root (network namespaces), gmediarender, gst-launch-1.0, Xvfb and pulseaudio (scripts/setup
# installs them). Arguments go to the benchmark (--seconds S, --cores N, --roads dlna,hls).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVANE_BENCH_BUILD_DIR:-$root/build-bench}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=1

if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_BUILD_BENCH=ON -DBUILD_TESTING=OFF
fi
cmake --build "$build" --target bench_mirroringlatency --parallel 4
"$build/bench/bench_mirroringlatency" "$@"
