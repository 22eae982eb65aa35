#!/usr/bin/env bash
# Builds the benchmarks and runs the file-server benchmark: Mirvane's file server and nginx side by
# side, pinned to the same two cores, on a generated 1 GiB file and a 64 KiB file over 127.0.0.1,
# with this program's own client, wrk and ab. Installs Debian's nginx, wrk and apache2-utils (ab)
# when they are missing (the benchmark starts its own nginx with a temporary configuration; the
# system service is not used). MIRVANE_APT_LOCK names a lock file that apt runs under, for
# machines where several people install packages. Arguments go to the benchmark (--size-mib N,
# --samples N (at least 7), --requests N, --seconds N, --server-cpus LIST, --client-cpus LIST,
# --only TEXT).
# MIRVANE_BENCH_REFERENCE names a commit (main, HEAD~1, a hash) whose file server then takes nginx's
# place, so that a change is measured against the build before it: the commit is checked out
# (a detached git worktree) and its bench_fileserver built beside this build, in
# $MIRVANE_BENCH_BUILD_DIR-reference/COMMIT, configured as this build is.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVANE_BENCH_BUILD_DIR:-$root/build-bench}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=1

missing=()
[[ -x /usr/sbin/nginx ]] || missing+=(nginx)
[[ -x /usr/bin/wrk ]] || missing+=(wrk)
[[ -x /usr/bin/ab ]] || missing+=(apache2-utils)
if ((${#missing[@]})); then
    run=()
    [[ $(id -u) -eq 0 ]] || run+=(sudo)
    [[ -z ${MIRVANE_APT_LOCK:-} ]] || run+=(flock "$MIRVANE_APT_LOCK")
    "${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_BUILD_BENCH=ON -DBUILD_TESTING=OFF
fi
cmake --build "$build" --parallel "${MIRVANE_BUILD_JOBS:-$(nproc)}" --target bench_fileserver

reference=()
if [[ -n ${MIRVANE_BENCH_REFERENCE:-} ]]; then
    commit=$(git -C "$root" rev-parse --short=12 "${MIRVANE_BENCH_REFERENCE}^{commit}")
    other=$build-reference/$commit
    [[ -d "$other/src" ]] || git -C "$root" worktree add --detach "$other/src" "$commit"
    if [[ ! -f "$other/build/build.ninja" ]]; then
        cmake -S "$other/src" -B "$other/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_BUILD_BENCH=ON \
            -DBUILD_TESTING=OFF
    fi
    CCACHE_BASEDIR=$other/src cmake --build "$other/build" --parallel "${MIRVANE_BUILD_JOBS:-$(nproc)}" \
        --target bench_fileserver
    reference=(--reference "$other/build/bench/bench_fileserver")
fi
"$build/bench/bench_fileserver" --nginx /usr/sbin/nginx --wrk /usr/bin/wrk --ab /usr/bin/ab "${reference[@]}" "$@"
