#!/usr/bin/env bash
# Installs the packages, builds everything with warnings as errors, runs every
# test, then gives each fuzz target a short run. SKIP_DEPS=1 skips apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${SKIP_DEPS:-0}" != 1 ]; then
  bash scripts/install-deps.sh
fi

JOBS="$(nproc)"
cmake -S . -B build -DMB_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$JOBS"
(cd build && ctest --output-on-failure -j"$JOBS")

if command -v clang++-14 >/dev/null 2>&1 && [ -n "$(ls fuzz/*.cpp 2>/dev/null)" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DMB_FUZZ=ON -DMB_TESTS=OFF -DMB_BENCH=OFF \
    -DMB_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-fuzz -j"$JOBS"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
fi
echo "all tests passed"
