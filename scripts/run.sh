#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the SDK's examples:
# the image example, then the main job, a capture from a simulated GigE
# camera in a private network namespace (scripts/capture.sh), with the C++
# capture example and with the C sample.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target image_example capture_example capture_c_example \
    qv2_sim_gige_camera
mkdir -p out
build/examples/image_example out

# A colour camera with a Bayer sensor, as an integrator's first capture:
# a few hundred frames, the last one saved as out/capture.png.
scripts/capture.sh build/tests/sim/qv2_sim_gige_camera build/examples/capture_example out 300 \
    --sensor RGGB --pixel-format Raw8 --size 1280x960 --frame-rate 30

# The same capture through the C interface: the C sample saves its last
# frame as out/c/capture.png.
scripts/capture.sh build/tests/sim/qv2_sim_gige_camera build/examples/capture_c_example out/c 300 \
    --sensor RGGB --pixel-format Raw8 --size 1280x960 --frame-rate 30
