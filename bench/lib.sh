# Shared set-up and timing helpers of the benchmarks.
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

# bench_setup <packages...>: installs what is missing, builds the release
# tools, sets $tool and moves into a scratch folder removed on exit.
bench_setup() {
    qev_ensure_packages "${QEV_BUILD_PACKAGES[@]}" "$@"
    qev_build "$QEV_ROOT/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEV_SANITIZE=OFF >/dev/null
    tool=$QEV_ROOT/build/release/signing_tool/qev_encrypt_pmb
    work=$(mktemp -d /tmp/qev-bench.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    cd "$work"
}

# The benchmarks' timing: the caller sets runs, and may set fresh to the
# names (globs) of the command's outputs; time.txt is written in the current
# folder.

# measure <command...>: best wall nanoseconds and the largest peak RSS (KiB)
# of $runs runs, as "nanoseconds kib". Before each run, outside the clock,
# the outputs named in $fresh are removed, so that every run writes new
# files (ext4 writes a file out at once when it replaces another), and the
# dirty pages of earlier runs are written back.
measure() {
    local best=0 peak=0 i t0 t1 ns rss
    for ((i = 0; i < runs; i++)); do
        # shellcheck disable=SC2086 # the names are globs
        rm -f -- ${fresh:-}
        sync
        t0=$(date +%s%N)
        /usr/bin/time -v -o time.txt "$@" >/dev/null
        t1=$(date +%s%N)
        ns=$((t1 - t0))
        rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
        if [ "$best" -eq 0 ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
        if [ "$rss" -gt "$peak" ]; then peak=$rss; fi
    done
    echo "$best $peak"
}
