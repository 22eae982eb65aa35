#!/usr/bin/env bash
# Builds the benchmarks and runs the live-capture benchmark: time from the start of mirroring to the
# fourth live segment, and frames lost over a minute, at 1280x720 and 30 fps on 2 cores, beside
# ffmpeg alone with the same command line. Needs Xvfb and pulseaudio (scripts/setup installs them).
# Arguments go to the benchmark (--cores N, --seconds S).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVANE_BENCH_BUILD_DIR:-$root/build-bench}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=1

if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_BUILD_BENCH=ON -DBUILD_TESTING=OFF
fi
cmake --build "$build" --target bench_livecapture --parallel "$(nproc)"
"$build/bench/bench_livecapture" "$@" | grep -v -e '^\[' -e '^Received request' -e '^$'
