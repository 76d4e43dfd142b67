# Shared set-up of scripts/test and scripts/demo: Debian packages and the build.

QEV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What building needs.
QEV_BUILD_PACKAGES=(cmake g++ make ninja-build pkg-config libmbedtls-dev liblz4-dev libssl-dev)
# What the tests need besides: the test framework, the outside referees and
# man for the installed manual pages.
QEV_TEST_PACKAGES=(libgtest-dev openssl lz4 python3 python3-cryptography coreutils mkbootimg man-db)

qev_ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing Debian packages: ${missing[*]}" >&2
        echo "install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# qev_build <build folder> [cmake arguments...]
qev_build() {
    local dir=$1
    shift
    local generator="Unix Makefiles"
    command -v ninja >/dev/null 2>&1 && generator=Ninja
    if [ -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$QEV_ROOT" -B "$dir" "$@" >/dev/null
    else
        cmake -S "$QEV_ROOT" -B "$dir" -G "$generator" "$@" >/dev/null
    fi
    cmake --build "$dir" --parallel "$(nproc)"
}
