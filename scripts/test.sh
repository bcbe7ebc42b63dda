#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh                 the normal build, in build/
#   QV2_SANITIZE=address scripts/test.sh   AddressSanitizer + UBSan, in build-address/
#   QV2_SANITIZE=thread  scripts/test.sh   ThreadSanitizer, in build-thread/
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

sanitize=${QV2_SANITIZE:-}
build_dir=build${sanitize:+-$sanitize}
jobs=$(nproc)

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV2_SANITIZE="$sanitize"
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600
