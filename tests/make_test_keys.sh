#!/bin/sh
# Makes the RSA key sets that the tests share, with the tool's own rsagen,
# into the given folder; does nothing when they are newer than the tool.
#   make_test_keys.sh <qev_encrypt_pmb> <folder>
# Keys: rsa1024, rsa2048_a .. rsa2048_d and rsa4096, exponent 0x10001, each
# as <key>.ned, .nex, .nxd (full, public, private binary key files), .txt
# (text key file), .pem (PEM-style file with its AES section) and .aes.
set -eu
case $1 in /*) tool=$1 ;; *) tool=$(pwd)/$1 ;; esac
dir=$2
if [ -f "$dir/.made" ] && [ "$dir/.made" -nt "$tool" ]; then
    exit 0
fi
parent=$(dirname "$dir")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.keys.XXXXXX")
trap 'rm -rf "$work"' EXIT

make_key() {
    # Chained with &&: errexit does not hold inside a command list.
    (
        cd "$work" &&
            "$tool" --rsagen --keylen "$2" --ned "$1.ned" --nex "$1.nex" --nxd "$1.nxd" \
                --txt "$1.txt" --aes "$1.aes" >"$1.log" 2>&1 &&
            mv "$1.ned.pem" "$1.pem" &&
            rm -f "$1.log"
    ) || { echo "rsagen failed for $1:" >&2; cat "$work/$1.log" >&2; return 1; }
}

pids=""
for entry in rsa1024:1024 rsa2048_a:2048 rsa2048_b:2048 rsa2048_c:2048 rsa2048_d:2048 rsa4096:4096; do
    make_key "${entry%%:*}" "${entry##*:}" &
    pids="$pids $!"
done
status=0
for p in $pids; do
    wait "$p" || status=1
done
[ "$status" -eq 0 ] || exit 1

rm -rf "$dir"
mv "$work" "$dir"
touch "$dir/.made"
echo "test keys made in $dir"
