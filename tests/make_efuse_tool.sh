#!/bin/sh
# Makes the signing tool with an eFuse-file key that the tests share:
#   make_efuse_tool.sh <qev_encrypt_pmb> <folder> <folder of the test program>
# <folder>/efuse.ned (.nex, .nxd, .txt, .aes, .ned.pem): a 2048-bit key made
#   by the tool's own rsagen, kept while the folder stands;
# <folder>/bin/qev_encrypt_pmb: the built program (a hard link, else a copy),
#   renewed every run, with bin/qev_encrypt_pmb.conf naming ../efuse.ned;
# qev_encrypt_pmb.conf beside the test program, naming the same key, for the
#   tests that call the eFuse operations in-process.
set -eu
case $1 in /*) tool=$1 ;; *) tool=$(pwd)/$1 ;; esac
dir=$2
tests=$3
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

if [ ! -f "$dir/efuse.ned" ]; then
    work=$(mktemp -d "$dir/.key.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    (
        cd "$work" &&
            "$tool" --rsagen --keylen 2048 --ned efuse.ned --nex efuse.nex --nxd efuse.nxd \
                --txt efuse.txt --aes efuse.aes >rsagen.log 2>&1
    ) || { echo "rsagen failed for the eFuse key:" >&2; cat "$work/rsagen.log" >&2; exit 1; }
    for f in efuse.nex efuse.nxd efuse.txt efuse.aes efuse.ned.pem efuse.ned; do
        mv "$work/$f" "$dir/$f"
    done
fi

mkdir -p "$dir/bin"
ln -f "$tool" "$dir/bin/qev_encrypt_pmb" 2>/dev/null || cp -f "$tool" "$dir/bin/qev_encrypt_pmb"
printf '# eFuse-file key of the tests\nefuse_key_file = ../efuse.ned\n' >"$dir/bin/qev_encrypt_pmb.conf"
printf 'efuse_key_file = %s/efuse.ned\n' "$dir" >"$tests/qev_encrypt_pmb.conf"
echo "eFuse test tool made in $dir/bin"
