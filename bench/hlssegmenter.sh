#!/usr/bin/env bash
# Builds the benchmarks and runs the HLS segmenter benchmark, held to two cores (--cores, default
# 0,1): the start from play (probe included) to the default buffer beside plain ffmpeg making as
# many segments, a seek 60 s past the buffer beside plain ffmpeg making that segment, each
# alternately with 7 samples a side, and the CPU of a suspended ffmpeg and of Mirvane itself. The
# generated 3-minute 1080p clip and the run's log are kept in the folder given as the first argument
# (default: /tmp/mirvane-bench); the clip is reused by later runs. The benchmark runs with private
# settings and working folders under that folder. Further arguments: --runs N, --cores 0,1,
# --buffer S.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVANE_BENCH_BUILD_DIR:-$root/build-bench}
folder=${1:-/tmp/mirvane-bench}
[[ $# -gt 0 ]] && shift
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=1

if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_BUILD_BENCH=ON -DBUILD_TESTING=OFF
fi
cmake --build "$build" --parallel "${MIRVANE_BENCH_JOBS:-4}" --target bench_hlssegmenter
mkdir -p "$folder/home"
HOME="$folder/home" XDG_CONFIG_HOME="$folder/home/config" XDG_DATA_HOME="$folder/home/data" \
    XDG_STATE_HOME="$folder/home/state" XDG_CACHE_HOME="$folder/home/cache" \
    "$build/bench/bench_hlssegmenter" --folder "$folder" "$@"
