#!/usr/bin/env bash
# Builds the benchmarks and runs the file-server benchmark: Mirvane's file server and nginx side by
# side on a generated 1 GiB file over 127.0.0.1. Installs Debian's nginx when it is missing (the
# benchmark starts its own instance with a temporary configuration; the system service is not
# used). Arguments go to the benchmark (--size-mib N, --rounds N, --requests N).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVANE_BENCH_BUILD_DIR:-$root/build-bench}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=1

if [[ ! -x /usr/sbin/nginx ]]; then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx
fi

if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_BUILD_BENCH=ON -DBUILD_TESTING=OFF
fi
cmake --build "$build" --parallel "$(nproc)" --target bench_fileserver
"$build/bench/bench_fileserver" --nginx /usr/sbin/nginx "$@"
