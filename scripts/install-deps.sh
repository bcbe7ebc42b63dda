#!/usr/bin/env bash
# Puts every Debian package the SDK needs in place, skipping what is installed.
# Safe to run again; needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
    # toolchain and test tools
    cmake g++ make ccache pkg-config clang-format
    libgtest-dev libgmock-dev libbenchmark-dev
    # libFuzzer for the bounded parser fuzz tests
    clang libclang-rt-14-dev
    # libraries the SDK links
    libboost-dev libboost-thread-dev libboost-system-dev libboost-date-time-dev
    libboost-chrono-dev
    libusb-1.0-0-dev libraw1394-dev
    libfreeimage-dev
    libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
    # the H.264 encoder behind libavcodec for H.264 recordings
    libx264-164
    libcrypto++-dev libminizip-dev zlib1g-dev
    libgtkmm-2.4-dev libglademm-2.4-dev
    libjpeg62-turbo-dev
    # independent readers and tools the tests check our output with
    libjpeg-turbo-progs netpbm libtiff-tools libopenjp2-tools imagemagick ffmpeg openssl
    # private network namespaces for the bus tests, a display for the updater window
    # and the camera dialogs, and a user's clicks and keys on it
    iproute2 util-linux xvfb xdotool
    # the yardstick of the program start benchmark (linked by it, by nothing shipped)
    libaravis-0.8-0
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all ${#packages[@]} packages present"
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
