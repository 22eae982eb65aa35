#!/usr/bin/env bash
# Builds the benchmarks and runs the HLS segmenter benchmark pinned to two cores (taskset -c 0,1):
# the default buffer through the segmenter beside plain ffmpeg, a seek 60 s past the buffer, and
# the CPU of a suspended ffmpeg. The generated 3-minute 1080p clip is kept in the folder given as
# the first argument (default: /tmp/mirvane-bench) and reused by later runs. The benchmark runs
# with private settings and working folders under that folder.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVANE_BENCH_BUILD_DIR:-$root/build-bench}
folder=${1:-/tmp/mirvane-bench}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=1

if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_BUILD_BENCH=ON -DBUILD_TESTING=OFF
fi
cmake --build "$build" --parallel "$(nproc)" --target bench_hlssegmenter
mkdir -p "$folder/home"
HOME="$folder/home" XDG_CONFIG_HOME="$folder/home/config" XDG_DATA_HOME="$folder/home/data" \
    XDG_STATE_HOME="$folder/home/state" XDG_CACHE_HOME="$folder/home/cache" \
    taskset -c 0,1 "$build/bench/bench_hlssegmenter" "$folder"
