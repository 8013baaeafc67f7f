#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the
# demo need. Does nothing when they are all present. Must run as root (or via sudo).
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git ccache
    qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
    libcurl4-openssl-dev libssl-dev openssl ca-certificates
    libgcrypt20-dev libargon2-dev libexpat1-dev zlib1g-dev
    libcpp-httplib-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev
    clang-14 libfuzzer-14-dev libclang-rt-14-dev clang-format clang-tidy
    libfile-keepass-perl
    xdg-utils
    fonts-dejavu-core
    librsvg2-bin desktop-file-utils
    keepassxc  # keepassxc-cli: writes and reads KeePass 2 files for the cross-check tests
    faketime   # a fixed clock for keepassxc-cli's TOTP codes (tests/kdb/extras/make-extras.py)
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
