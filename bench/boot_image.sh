#!/usr/bin/env bash
# Speed and memory of the boot image packer (bootmk3, signed) and the boot
# image signer (bootsig3) on an image with 1 MiB of stages (BL30 128 KiB,
# BL31 and BL32 256 KiB each, BL33 384 KiB) and a USB BL2, against the same
# crypto done by the openssl command line on the same bytes: for each part
# that the tool signs and encrypts, openssl dgst -sha256 -sign and openssl
# enc -aes-256-cbc of it, and for the upgrade signature openssl dgst -sha256
# of the image and the raw private transform of its two chunks (openssl
# pkeyutl -decrypt without padding). Prints the best wall time of a few runs,
# its ratio to openssl's (the sum of its steps), and the peak resident memory
# that /usr/bin/time -v reports.
# The key is one 2048-bit key: for bootmk3 as a text key file (the CRT path)
# and as a binary key file or key package (D alone); openssl always uses its
# PEM form (CRT). bootsig3 takes key packages only, so D alone.
# Usage: bench/boot_image.sh [runs per measurement, default 3]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

runs=${1:-3}
bench_setup openssl time

q() { "$tool" "$@" >/dev/null; }
q --rsagen --keylen 2048 --exp 0x10001 --ned root.ned --nex root.nex --nxd root.nxd --txt root.txt --aes root.aes
q --rsagen --keylen 2048 --exp 0x10001 --ned user.ned --nex user.nex --nxd user.nxd --txt user.txt --aes user.aes
q --keysig3 --rkey1 root.nex --ukey1 user.nex --skey root.ned --output keymax.bin
q --keybnd3 --ukey user.ned --rootkeymax keymax.bin --aeskey user.aes --output user.pkg
aes=$(od -An -tx1 -N32 user.aes | tr -d ' \n')
iv=00000000000000000000000000000000
pem=user.ned.pem

# The parts: a BL2 package, the stages unsigned (the signer's input image)
# and signed with the package (the packer's input), a USB BL2.
head -c 40000 /dev/urandom >bl2.raw
head -c 40000 /dev/urandom >usb.raw
q --bl2sig3 --input bl2.raw --output bl2.pkg
q --bl2sig3 --input bl2.raw --qevuserkey user.pkg --output bl2.sig
q --bl2enc --input bl2.sig --aeskey user.pkg --output bl2.enc
sizes=(128 256 256 384)
for i in 0 1 2 3; do
    n=$((30 + i))
    head -c $((sizes[i] * 1024)) /dev/urandom >"bl$n.raw"
    q --bl3sig3 --input "bl$n.raw" --output "bl$n.u"
    q --bl3sig3 --input "bl$n.raw" --qevuserkey user.pkg --type "bl$n" --output "bl$n.s"
done
q --bootmk3 --bl2 bl2.pkg --bl30 bl30.u --bl31 bl31.u --bl32 bl32.u --bl33 bl33.u --bl2usb usb.raw --output unsigned.img
signed_stages=(--bl30 bl30.s --bl31 bl31.s --bl32 bl32.s --bl33 bl33.s)

# The openssl reference: the times of its steps add up, the peak is the largest.
ref_ns=0
ref_rss=0
ref() {
    local ns rss
    read -r ns rss <<<"$(measure "$@")"
    ref_ns=$((ref_ns + ns))
    if [ "$rss" -gt "$ref_rss" ]; then ref_rss=$rss; fi
}
sign_and_encrypt() { # the signature of a part and its encryption
    ref openssl dgst -sha256 -sign "$pem" -out ref.sig "$1"
    ref openssl enc -aes-256-cbc -nopad -K "$aes" -iv "$iv" -in "$1" -out ref.enc
}
upgrade_signature() { # the image digest and the raw transform of two chunks
    head -c $(($(stat -c %s "$1") - 512)) "$1" >ref.front
    ref openssl dgst -sha256 -out ref.dgst ref.front
    head -c 256 /dev/zero >ref.chunk
    ref openssl pkeyutl -decrypt -inkey "$pem" -pkeyopt rsa_padding_mode:none -in ref.chunk -out ref.raw
    ref openssl pkeyutl -decrypt -inkey "$pem" -pkeyopt rsa_padding_mode:none -in ref.chunk -out ref.raw
}
# The header block of a signed image, decrypted: the bytes the packer signs
# and encrypts.
header_block() {
    dd if="$1" of=ref.fip.enc bs=1024 skip=48 count=16 status=none
    openssl enc -d -aes-256-cbc -nopad -K "$aes" -iv "$iv" -in ref.fip.enc -out ref.fip
}

printf '%-46s %10s %8s %13s\n' step "wall (s)" ratio "peak RSS"
row1() { # row1 <step> <ns> <reference ns> <peak KiB>
    awk -v step="$1" -v ns="$2" -v ref="$3" -v rss="$4" \
        'BEGIN { printf "%-46s %10.3f %8.2f %9d KiB\n", step, ns / 1e9, ns / ref, rss }'
}

# bootmk3: the header block signed and encrypted; with a package also the
# upgrade signature.
for key in user.txt user.ned user.pkg; do
    q --bootmk3 --bl2 bl2.enc "${signed_stages[@]}" --userkey "$key" --output signed.img
    header_block signed.img
    ref_ns=0 ref_rss=0
    sign_and_encrypt ref.fip
    what="dgst + enc"
    if [ "$key" = user.pkg ]; then
        upgrade_signature signed.img
        what="dgst + enc, upgrade digest + raw"
    fi
    case $key in
    *.txt) form="text key file, CRT" ;;
    *.ned) form="binary key file, D alone" ;;
    *) form="key package, D alone" ;;
    esac
    row1 "openssl $what" "$ref_ns" "$ref_ns" "$ref_rss"
    read -r ns rss <<<"$(measure "$tool" --bootmk3 --bl2 bl2.enc "${signed_stages[@]}" --userkey "$key" --output signed.img)"
    row1 "bootmk3, $form" "$ns" "$ref_ns" "$rss"
done

# bootsig3: the BL2, every stage, the USB BL2 and the header block signed
# and encrypted, then the upgrade signature.
q --bootsig3 --input unsigned.img --qevuserkey user.pkg --output signed.img
header_block signed.img
ref_ns=0 ref_rss=0
for part in bl2.pkg usb.raw bl30.s bl31.s bl32.s bl33.s ref.fip; do sign_and_encrypt "$part"; done
upgrade_signature signed.img
row1 "openssl dgst + enc of 7 parts, upgrade" "$ref_ns" "$ref_ns" "$ref_rss"
read -r ns rss <<<"$(measure "$tool" --bootsig3 --input unsigned.img --qevuserkey user.pkg --output signed.img)"
row1 "bootsig3, key package, D alone" "$ns" "$ref_ns" "$rss"
