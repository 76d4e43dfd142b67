#!/usr/bin/env bash
# Times RSA key generation and one signature against openssl on the same
# machine: rsagen --keylen 2048 and 4096 against openssl genrsa of the same
# size, and one PKCS#1 v1.5 SHA-256 signature with the tool's key loader and
# private-key step against openssl pkeyutl -sign on the same key. Each case
# runs as a fresh process RUNS times (default 20); the medians are compared,
# since key generation time is random.
#   bench/rsa_keys.sh [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

runs=${1:-20}
bench_setup openssl
signer=$QEV_ROOT/build/release/bench/qev_bench_rsa_sign

# Median wall time in milliseconds of RUNS runs of a command.
median_ms() {
    local i t0 t1 times=()
    for ((i = 0; i < runs; i++)); do
        t0=$(date +%s%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s%N)
        times+=($(((t1 - t0) / 1000)))
        rm -f k.* ossl.pem
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m / 1000 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

report() {
    printf '%-34s %10s ms %10s ms   ratio %s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"
}

echo "== $runs runs each, medians (ours / openssl)"
printf '%-34s %13s %13s\n' "" "ours" "openssl"
for bits in 2048 4096; do
    ours=$(median_ms "$tool" --rsagen --keylen "$bits" --ned k.ned --nex k.nex --nxd k.nxd --txt k.txt --aes k.aes)
    theirs=$(median_ms openssl genrsa -out ossl.pem "$bits")
    report "key generation, $bits bits" "$ours" "$theirs"
done

"$tool" --rsagen --keylen 2048 --ned key.ned --nex key.nex --nxd key.nxd --txt key.txt --aes key.aes
head -c 4096 /dev/urandom > message
openssl dgst -sha256 -binary message > digest
"$signer" key.ned digest ours.sig
openssl pkeyutl -sign -inkey key.ned.pem -pkeyopt digest:sha256 -in digest -out theirs.sig
cmp -s ours.sig theirs.sig || { echo "the two signatures differ" >&2; exit 1; }
theirs=$(median_ms openssl pkeyutl -sign -inkey key.ned.pem -pkeyopt digest:sha256 -in digest -out theirs.sig)
ours=$(median_ms "$signer" key.ned digest ours.sig)
report "signature, binary key (D alone)" "$ours" "$theirs"
ours=$(median_ms "$signer" key.txt digest ours.sig)
report "signature, text key (CRT)" "$ours" "$theirs"
