#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the SDK's example.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target image_example
mkdir -p out
build/examples/image_example out
