#!/bin/sh
# Installs the build into a scratch prefix and runs the installed programs:
# help, an rsagen (its key checked by rsacheck), a password pattern (checked
# against python3's hashlib) and the demo pattern, the settings files read
# beside the installed programs, the manual pages through man -l (or groff or
# mandoc), the documents, and a second install that keeps an edited
# settings file.
# Usage: install_test.sh <cmake> <build folder> <source folder> <scratch folder>
set -eu
cmake=$1 build=$2 source=$3 scratch=$4
prefix=$scratch/prefix
work=$scratch/work

fail() {
    echo "install test: $*" >&2
    exit 1
}

rm -rf "$scratch"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" || fail "cmake --install failed: $(cat "$scratch/install.log")"

bin=$prefix/bin
doc=$prefix/share/doc/qev-secure-boot-tools
for f in "$bin/qev_encrypt_pmb" "$bin/password_generator"; do
    [ -x "$f" ] || fail "$f is not installed as a program"
done
cmp "$source/signing_tool/qev_encrypt_pmb.conf" "$bin/qev_encrypt_pmb.conf" || fail "the sample settings file is not beside qev_encrypt_pmb"
cmp "$source/password_generator/password_generator.conf" "$bin/password_generator.conf" || fail "the demo settings are not beside password_generator"
cmp "$source/README.md" "$doc/README.md" || fail "the README is not in $doc"
cmp "$source/docs/failure-codes.md" "$doc/docs/failure-codes.md" || fail "the failure-code reference is not in $doc/docs"
if grep -q '^[[:space:]]*efuse_key_file' "$bin/qev_encrypt_pmb.conf"; then
    fail "the sample settings file names an eFuse-file key"
fi

# help, from the installed program.
cd "$work"
"$bin/qev_encrypt_pmb" --help >help.out || fail "help ended with $?"
grep -q 'TOLVANE-VZT-SIG-module : Ver-1.54' help.out || fail "help printed no banner"
grep -q -- '--rsagen --keylen len --exp exp --ned rkey' help.out || fail "help printed no rsagen usage"

# rsagen and rsacheck of its key.
"$bin/qev_encrypt_pmb" --rsagen --keylen 1024 --exp 0x10001 --ned k.ned --nex k.nex --nxd k.nxd --txt k.txt --aes k.aes \
    >rsagen.out || fail "rsagen ended with $?: $(cat rsagen.out)"
for f in k.ned k.nex k.nxd; do [ "$(wc -c <$f)" -eq 4680 ] || fail "rsagen wrote $f of $(wc -c <$f) bytes"; done
[ "$(wc -c <k.aes)" -eq 32 ] || fail "rsagen wrote no 32-byte AES key"
[ -s k.txt ] && [ -s k.ned.pem ] || fail "rsagen wrote no text or PEM-style key file"
"$bin/qev_encrypt_pmb" --rsacheck --rsakey k.ned --pemkey k.ned.pem >rsacheck.out || fail "rsacheck ended with $?"
[ "$(grep -c 'pass!' rsacheck.out)" -eq 2 ] || fail "rsacheck did not pass both files: $(cat rsacheck.out)"

# The installed program reads the settings file beside it: the sample names
# no key, so an eFuse command fails and names that file.
head -c 512 /dev/zero >pattern.bin
if "$bin/qev_encrypt_pmb" --efsproc --input pattern.bin --output pattern.efuse >efsproc.out 2>efsproc.err; then
    fail "efsproc succeeded without an eFuse-file key"
fi
grep -qF "names no key file (efuse_key_file = PATH): $bin/qev_encrypt_pmb.conf" efsproc.err ||
    fail "efsproc did not read the installed settings file: $(cat efsproc.err)"

# A password pattern, and the demo pattern from the installed settings.
printf 'Kelpa-install-pw' >pw.bin
printf '\001\376\000\177' >salt.bin
"$bin/password_generator" --password pw.bin --salt salt.bin >pw.out || fail "password_generator ended with $?"
[ -f pw.bin_S01fe007f.bin ] || fail "no pattern file pw.bin_S01fe007f.bin: $(cat pw.out)"
python3 - pw.bin salt.bin pw.bin_S01fe007f.bin <<'PY' || fail "the pattern is not the digest chain"
import hashlib, sys
pw, salt, got = (open(p, "rb").read() for p in sys.argv[1:4])
d = bytes(28)
for _ in range(32):
    d = hashlib.sha224((d + pw + salt).ljust(48, b"\0")).digest()
sys.exit(0 if got == d + salt else 1)
PY
"$bin/password_generator" --option demo >demo.out || fail "the demo pattern ended with $?"
salt=$(sed -n 's/^demo_salt = //p' "$bin/password_generator.conf" | tr 'A-F' 'a-f')
[ "$(wc -c <"demo_S$salt.bin")" -eq 32 ] || fail "no demo pattern demo_S$salt.bin"

# The manual pages render without warnings.
for page in qev_encrypt_pmb password_generator; do
    f=$prefix/share/man/man1/$page.1
    [ -f "$f" ] || fail "no manual page $f"
    if command -v man >/dev/null 2>&1; then
        MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings=all -l "$f" >"$page.txt" 2>"$page.warn" || fail "man -l $f failed"
    elif command -v groff >/dev/null 2>&1; then
        groff -man -Tutf8 -ww "$f" >"$page.txt" 2>"$page.warn" || fail "groff $f failed"
    elif command -v mandoc >/dev/null 2>&1; then
        mandoc -Tlint -Wwarning "$f" >"$page.warn" 2>&1 || fail "mandoc -Tlint $f: $(cat "$page.warn")"
        mandoc "$f" >"$page.txt"
    else
        echo "install test: no man, groff or mandoc to read the manual pages (install man-db)" >&2
        exit 77
    fi
    [ ! -s "$page.warn" ] || fail "$f: $(cat "$page.warn")"
    for section in NAME SYNOPSIS FILES 'EXIT STATUS'; do
        grep -q "^$section" "$page.txt" || fail "$f has no $section section"
    done
done

# Installing again keeps an edited settings file.
echo "efuse_key_file = efuse.ned" >>"$bin/qev_encrypt_pmb.conf"
"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install2.log" || fail "the second install failed"
grep -q '^efuse_key_file = efuse.ned$' "$bin/qev_encrypt_pmb.conf" || fail "installing again replaced the settings file"

rm -rf "$scratch"
echo "install test: passed"
