#!/usr/bin/env bash
# Installs the packages, then:
#   1. builds the service and the benchmarks optimised, warnings as errors
#      (g++ -O2 finds warnings -O0 does not: uninitialised reads, bounds);
#   2. builds every test and every libFuzzer target in one clang tree under
#      AddressSanitizer and UndefinedBehaviorSanitizer, runs the suite there
#      once (a memory or undefined-behaviour fault anywhere fails the run), and
#      gives each fuzz target a short run on the same objects;
#   3. builds the Windows .exe and its unit tests, and runs them under Wine
#      with the real .exe driven over HTTP against the same servers.
# SKIP_DEPS=1 skips apt-get, SKIP_WINDOWS=1 skips step 3. SANITIZE=0 runs the
# suite in the optimised tree instead (quicker to build, catches less) and
# builds the fuzz targets apart.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
step() { echo "== $* ($(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s)"; }

if [ "${SKIP_DEPS:-0}" != 1 ]; then
  bash scripts/install-deps.sh
fi

JOBS="$(nproc)"
# Most suite cases wait on their servers (Dovecot, SMTP, the binary) rather
# than compute: two per core take about 60% of the wall time of one per core.
TEST_JOBS=$(( JOBS * 2 ))
# A new tree is made with Ninja when it is installed; a tree made before
# keeps the generator it was made with.
configure() {
  local tree="$1"; shift
  local generator=()
  if [ ! -f "$tree/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  cmake "${generator[@]}" -S . -B "$tree" "$@" >/dev/null
}

# -g1 (line tables) keeps backtraces readable at two thirds of the compile time of -g.
step "service and benchmarks, optimised"
configure build -DMB_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

if [ "${SANITIZE:-1}" = 1 ]; then
  cmake --build build -j"$JOBS" --target mailbackend benchmarks
  # clang builds the instrumented tree in about 60% of g++'s compile time, and
  # its libFuzzer targets link the same objects. Without optimisation the
  # build takes about half the time of -O1; the suite mostly waits on its
  # servers, so it gives little back.
  step "the suite under AddressSanitizer and UndefinedBehaviorSanitizer"
  CC=clang-14 CXX=clang++-14 configure build-san -DMB_SANITIZE=ON -DMB_FUZZ=ON -DMB_BENCH=OFF \
    -DMB_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1"
  cmake --build build-san -j"$JOBS"
  (cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j"$TEST_JOBS")
  SUITE_TREE=build-san
  step "fuzz targets"
  MB_FUZZ_TREE=build-san bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
else
  cmake --build build -j"$JOBS"
  step "the suite"
  (cd build && ctest --output-on-failure -j"$TEST_JOBS")
  SUITE_TREE=build
  step "fuzz targets"
  CC=clang-14 CXX=clang++-14 configure build-fuzz -DMB_FUZZ=ON -DMB_TESTS=OFF -DMB_BENCH=OFF \
    -DMB_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-fuzz -j"$JOBS"
  MB_FUZZ_TREE=build-fuzz bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
fi

if [ "${SKIP_WINDOWS:-0}" != 1 ]; then
  step "Windows: dependencies and build"
  bash scripts/windows/build.sh
  step "Windows: tests under Wine"
  MB_LINUX_BUILD_DIR="$PWD/$SUITE_TREE" bash scripts/windows/test.sh
fi
step "all tests passed"
