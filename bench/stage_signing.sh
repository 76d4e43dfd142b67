#!/usr/bin/env bash
# Speed and memory of the version-3 stage signer (bl3sig3 with a 2048-bit
# key) on a 1 MiB and a 64 MiB input, against the same crypto done by the
# openssl command line (openssl dgst -sha256 -sign of the input, then
# openssl enc -aes-256-cbc of it). Prints the best wall time of a few runs,
# its ratio to openssl's, and the peak resident memory that /usr/bin/time -v
# reports.
# Usage: bench/stage_signing.sh [runs per measurement, default 3]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

runs=${1:-3}
bench_setup openssl time

# One key for both sides: the binary key file signs for bl3sig3 (its last 32
# bytes are the AES key), its PEM-style file for openssl.
"$tool" --rsagen --keylen 2048 --exp 0x10001 --ned key.ned --nex key.nex --nxd key.nxd --txt key.txt \
    --aes key.aes >/dev/null
key=$(od -An -tx1 -j 4648 -N32 key.ned | tr -d ' \n')
iv=00000000000000000000000000000000

printf '%-8s %-22s %10s %8s %13s\n' input step "wall (s)" ratio "peak RSS"
for mib in 1 64; do
    head -c $((mib * 1048576)) /dev/urandom >"in$mib"

    # The openssl reference: sign the input, then encrypt it; the times add
    # up, the peak is the larger of the two.
    read -r sig_ns sig_rss <<<"$(measure openssl dgst -sha256 -sign key.ned.pem -out ref.sig "in$mib")"
    read -r enc_ns enc_rss <<<"$(measure openssl enc -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "in$mib" -out ref.enc)"
    ref_ns=$((sig_ns + enc_ns))
    row "$mib" "openssl dgst + enc" "$ref_ns" "$ref_ns" $((sig_rss > enc_rss ? sig_rss : enc_rss))

    read -r ns rss <<<"$(measure "$tool" --bl3sig3 --input "in$mib" --userkey key.ned --type bl33 --output out.sig)"
    row "$mib" "bl3sig3" "$ns" "$ref_ns" "$rss"
    rm -f "in$mib" out.sig ref.sig ref.enc
done
