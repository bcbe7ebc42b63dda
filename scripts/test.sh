#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh                 the normal build, in build/
#   QV2_SANITIZE=address scripts/test.sh   AddressSanitizer + UBSan, in build-address/
#   QV2_SANITIZE=thread  scripts/test.sh   ThreadSanitizer, in build-thread/
# The normal run also checks the formatting, runs the fuzzers, built with
# clang in build-fuzz/, and has clang check the lock annotations in
# build-thread-safety/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

sanitize=${QV2_SANITIZE:-}
build_dir=build${sanitize:+-$sanitize}
jobs=$(nproc)

if [[ -z $sanitize ]]; then
    scripts/check-format.sh
fi

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV2_SANITIZE="$sanitize"
cmake --build "$build_dir" -j "$jobs"

# The fuzzers need clang and instrument every layer they reach, so they get a
# build directory of their own; only they and what they link are built.
if [[ -z $sanitize ]]; then
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQV2_BUILD_FUZZERS=ON -DQV2_BUILD_BENCHMARKS=OFF -DQV2_BUILD_EXAMPLES=OFF
    cmake --build build-fuzz -j "$jobs" --target fuzzers
    ctest --test-dir build-fuzz --output-on-failure -L fuzz -j "$jobs"
fi

# The lock annotations (core/common/thread_annotations.h), checked by clang's
# thread-safety analysis with every finding an error: only the layers that
# hold annotated locks are compiled, unoptimised and not linked.
if [[ -z $sanitize ]]; then
    CC=clang CXX=clang++ cmake -S . -B build-thread-safety -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DQV2_THREAD_SAFETY_CHECK=ON -DBUILD_TESTING=OFF \
        -DQV2_BUILD_BENCHMARKS=OFF -DQV2_BUILD_EXAMPLES=OFF
    cmake --build build-thread-safety -j "$jobs" --target thread_safety_check
fi

# Most integrators build Release, and what keeps a library loaded after its
# last dlclose can depend on what the optimiser emits: the library and its
# load test are built and run that way too (only they, so it stays short),
# with the core C interface and the dialog libraries, which are checked alike.
if [[ -z $sanitize ]]; then
    cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release \
        -DQV2_BUILD_BENCHMARKS=OFF -DQV2_BUILD_EXAMPLES=OFF
    cmake --build build-release -j "$jobs" --target quilvex bus_library_load_tests \
        quilvex-c quilvexgui quilvexgui-c
    ctest --test-dir build-release --output-on-failure \
        -R '^(bus_library_load_tests\.|abi_(exported_symbols|unloadable)(_quilvex_c|_quilvexgui|_quilvexgui_c)?$)'
fi

# The toolkit's slice allocator hands memory from one thread to another
# through locks of its own that the sanitizers do not see, so that a block
# freed by one of the toolkit's threads and reused by the window's thread
# reads as a race; plain malloc lets them follow it.
export G_SLICE=always-malloc

# Every other test last, so that its summary closes the run.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600
