#!/usr/bin/env bash
# Builds the benchmarks and runs the DLNA start benchmark: the time from play to the renderer's
# first position above 0, for the file served unchanged and through HLS (default and smallest
# buffer), beside plain ffmpeg making the first segment. Needs root and gmediarender.
# Arguments go to the benchmark (--runs N).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVANE_BENCH_BUILD_DIR:-$root/build-bench}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=1

if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_BUILD_BENCH=ON -DBUILD_TESTING=OFF
fi
cmake --build "$build" --target bench_dlnastart --parallel "$(nproc)"
"$build/bench/bench_dlnastart" "$@" | grep -v -e '^\[' -e '^$' -e '^    '
