#!/usr/bin/env bash
# Builds the benchmarks and runs the DLNA start benchmark on gmediarender: play to the renderer's
# PLAYING event and to the first position, for a WAV served unchanged and through HLS and for a
# 1080p H.264 + AC-3 clip through HLS, the HLS roads beside plain ffmpeg making the same first
# segments, alternately, 7 samples a side. Mirvane and its ffmpeg are held to 2 cores, the renderer
# to 2 others. Needs root and gmediarender. The clip and the run's log are kept in --folder.
# Arguments go to the benchmark (--runs N, --folder F, --cores 0,1, --renderer-cores 2,3,
# --video-buffer S).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVANE_BENCH_BUILD_DIR:-$root/build-bench}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=1

if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_BUILD_BENCH=ON -DBUILD_TESTING=OFF
fi
cmake --build "$build" --target bench_dlnastart --parallel "${MIRVANE_BENCH_JOBS:-4}"
"$build/bench/bench_dlnastart" "$@"
