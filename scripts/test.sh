#!/usr/bin/env bash
# Installs the packages, then:
#   1. builds the service and the benchmarks optimised, warnings as errors
#      (g++ -O2 finds warnings -O0 does not: uninitialised reads, bounds);
#   2. builds every test under AddressSanitizer and UndefinedBehaviorSanitizer
#      and runs the suite there, once: a memory or undefined-behaviour fault
#      anywhere fails the run;
#   3. gives each libFuzzer target a short run (clang-14);
#   4. builds the Windows .exe and its unit tests, and runs them under Wine
#      with the real .exe driven over HTTP against the same servers.
# SKIP_DEPS=1 skips apt-get, SKIP_WINDOWS=1 skips step 4. SANITIZE=0 runs the
# suite in an optimised tree instead of step 2 (quicker to build, catches less).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
step() { echo "== $* ($(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s)"; }

if [ "${SKIP_DEPS:-0}" != 1 ]; then
  bash scripts/install-deps.sh
fi

JOBS="$(nproc)"
# -g1 (line tables) keeps backtraces readable at two thirds of the compile time of -g.
step "service and benchmarks, optimised"
cmake -S . -B build -DMB_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null

if [ "${SANITIZE:-1}" = 1 ]; then
  cmake --build build -j"$JOBS" --target mailbackend benchmarks
  # Without optimisation the instrumented build takes about half the time of
  # -O1; the suite mostly waits on its servers, so it gives little back.
  step "the suite under AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B build-san -DMB_SANITIZE=ON -DMB_BENCH=OFF -DMB_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" >/dev/null
  cmake --build build-san -j"$JOBS"
  (cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j"$JOBS")
  SUITE_TREE=build-san
else
  cmake --build build -j"$JOBS"
  step "the suite"
  (cd build && ctest --output-on-failure -j"$JOBS")
  SUITE_TREE=build
fi

if command -v clang++-14 >/dev/null 2>&1 && [ -n "$(ls fuzz/*.cpp 2>/dev/null)" ]; then
  step "fuzz targets"
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DMB_FUZZ=ON -DMB_TESTS=OFF -DMB_BENCH=OFF \
    -DMB_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j"$JOBS"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
fi

if [ "${SKIP_WINDOWS:-0}" != 1 ]; then
  step "Windows: dependencies and build"
  bash scripts/windows/build.sh
  step "Windows: tests under Wine"
  MB_LINUX_BUILD_DIR="$PWD/$SUITE_TREE" bash scripts/windows/test.sh
fi
step "all tests passed"
