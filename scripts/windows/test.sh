#!/usr/bin/env bash
# Runs the Windows build's tests under Wine: the unit tests built for Windows
# (ctest in build-windows), then the real mailbackend.exe driven over HTTP
# from the Linux suite (the WindowsExe tests of test_e2e, built in the Linux
# tree `build`) against the private Dovecot and SMTP server it starts. Needs
# scripts/windows/build.sh and the Linux build first.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT="$PWD"
BUILD="${MB_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
LINUX_BUILD="${MB_LINUX_BUILD_DIR:-$ROOT/build}"

# A prefix of this run's own, made before the first test so no test pays for
# Wine's first start; its wineserver is stopped however the run ends.
export WINEPREFIX="$BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
rm -rf "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i >/dev/null 2>&1
wineserver -w

(cd "$BUILD" && ctest --output-on-failure -j"$(nproc)")

MB_WINDOWS_EXE="$BUILD/mailbackend.exe" "$LINUX_BUILD/tests/test_e2e" --gtest_filter='WindowsExe.*' --gtest_brief=1
