#!/usr/bin/env bash
# Builds the benchmarks and runs the live-capture benchmark: time from the start of mirroring to the
# fourth live segment, and the frames lost in the first 3 s and after, at 1280x720 and 30 fps with
# Mirvane and its ffmpeg held to 2 cores, beside plain ffmpeg with the same command line,
# alternately, 7 runs of 20 s a side. Needs Xvfb and pulseaudio (scripts/setup installs them).
# Arguments go to the benchmark (--runs N, --seconds S, --cores 0,1, --folder F for the log).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVANE_BENCH_BUILD_DIR:-$root/build-bench}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=1

if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_BUILD_BENCH=ON -DBUILD_TESTING=OFF
fi
cmake --build "$build" --target bench_livecapture --parallel "${MIRVANE_BENCH_JOBS:-4}"
"$build/bench/bench_livecapture" "$@"
