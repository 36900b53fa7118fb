#!/usr/bin/env bash
# Installs the packages, builds everything with warnings as errors, runs every
# test, runs them again under the sanitizers, then gives each fuzz target a
# short run; WINDOWS=1 then builds the Windows .exe and tests it under Wine.
# SKIP_DEPS=1 skips apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${SKIP_DEPS:-0}" != 1 ]; then
  bash scripts/install-deps.sh
fi

JOBS="$(nproc)"
# -g1 (line tables) keeps backtraces readable at two thirds of the compile time of -g.
cmake -S . -B build -DMB_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build -j"$JOBS"
(cd build && ctest --output-on-failure -j"$JOBS")

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer:
# a memory or undefined-behaviour fault anywhere stops the run. Without
# optimisation the instrumented build takes about half the time of -O1, which
# the suite's run (mostly waiting on servers) gives back only in part; that
# keeps the test command within CI's time. SKIP_SANITIZE=1 skips it.
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-san -DMB_SANITIZE=ON -DMB_BENCH=OFF -DMB_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1"
  cmake --build build-san -j"$JOBS"
  (cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j"$JOBS")
fi

if command -v clang++-14 >/dev/null 2>&1 && [ -n "$(ls fuzz/*.cpp 2>/dev/null)" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DMB_FUZZ=ON -DMB_TESTS=OFF -DMB_BENCH=OFF \
    -DMB_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-fuzz -j"$JOBS"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
fi
# The Windows build, cross-compiled here and tested under Wine: its unit
# tests, then the real .exe over HTTP against the same Dovecot and SMTP
# server. Not yet part of every run (WINDOWS=1 adds it): some of its tests
# still fail under Wine (see README, Windows).
if [ "${WINDOWS:-0}" = 1 ]; then
  bash scripts/windows/build.sh
  bash scripts/windows/test.sh
fi
echo "all tests passed"
