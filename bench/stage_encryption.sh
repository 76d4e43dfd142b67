#!/usr/bin/env bash
# Speed and memory of the stage encryption (bl3enc, plain and with LZ4) on a
# 1 MiB and a 64 MiB input, against the same crypto done by the openssl
# command line (openssl enc -aes-256-cbc, then openssl dgst -sha256 of the
# result). Prints the best wall time of a few runs, its ratio to openssl's,
# and the peak resident memory that /usr/bin/time -v reports.
# Usage: bench/stage_encryption.sh [runs per measurement, default 3]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

runs=${1:-3}
bench_setup openssl time

key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
iv=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')

printf '%-8s %-22s %10s %8s %13s\n' input step "wall (s)" ratio "peak RSS"
for mib in 1 64; do
    head -c $((mib * 1048576)) /dev/urandom >"in$mib"
    # Half random, half text, so that LZ4 has something to find.
    { head -c $((mib * 524288)) /dev/urandom; { yes "boot stage code line" || true; } | head -c $((mib * 524288)); } >"mix$mib"

    # The openssl reference: encrypt, then digest the result; the times add
    # up, the peak is the larger of the two.
    read -r enc_ns enc_rss <<<"$(measure openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "in$mib" -out ref.enc)"
    read -r dgst_ns dgst_rss <<<"$(measure openssl dgst -sha256 ref.enc)"
    ref_ns=$((enc_ns + dgst_ns))
    row "$mib" "openssl enc + dgst" "$ref_ns" "$ref_ns" $((enc_rss > dgst_rss ? enc_rss : dgst_rss))

    read -r ns rss <<<"$(measure "$tool" --bl3enc --input "in$mib" --output out.enc)"
    row "$mib" "bl3enc" "$ns" "$ref_ns" "$rss"
    read -r ns rss <<<"$(measure "$tool" --bl3enc --input "mix$mib" --output out.enc --compress lz4)"
    row "$mib" "bl3enc --compress lz4" "$ns" "$ref_ns" "$rss"
    rm -f "in$mib" "mix$mib" out.enc ref.enc
done
