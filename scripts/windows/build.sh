#!/usr/bin/env bash
# Builds mailbackend for 64-bit Windows on this Debian machine and packages
# dist/mailbackend-windows-x64.zip: the .exe (one static file, nothing else
# to install), README.md, and the licence notices of every library linked in.
# The third-party libraries come from scripts/windows/deps.sh (built once
# from Debian's sources, then cached). The Windows unit tests are built too
# (MB_WINDOWS_TESTS=0 skips them); scripts/windows/test.sh runs them.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT="$PWD"
BUILD="${MB_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
JOBS="$(nproc)"

PREFIX="$(bash scripts/windows/deps.sh | tail -n 1)"
[ -d "$PREFIX" ] || { echo "windows build: no dependency prefix" >&2; exit 1; }

TESTS=ON
[ "${MB_WINDOWS_TESTS:-1}" = 0 ] && TESTS=OFF
# Release without debug information: the shipped .exe is stripped anyway, and
# line tables for a static Boost/OpenSSL/GLib link would triple the link time.
cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/windows-x64.cmake" \
  -DMB_WINDOWS_PREFIX="$PREFIX" -DMB_WERROR=ON -DMB_BENCH=OFF -DMB_TESTS="$TESTS" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build "$BUILD" -j"$JOBS"

STAGE="$BUILD/package/mailbackend-windows-x64"
rm -rf "$BUILD/package"
mkdir -p "$STAGE/licenses"
x86_64-w64-mingw32-strip -o "$STAGE/mailbackend.exe" "$BUILD/mailbackend.exe"
cp README.md "$STAGE/"
cp -r "$PREFIX/share/licenses/." "$STAGE/licenses/"
[ -f "$PREFIX/versions.txt" ] && cp "$PREFIX/versions.txt" "$STAGE/licenses/VERSIONS.txt"
# DLLs a library could not do without ship beside the .exe.
if compgen -G "$PREFIX/bin/*.dll" >/dev/null; then cp "$PREFIX"/bin/*.dll "$STAGE/"; fi

mkdir -p dist
rm -f dist/mailbackend-windows-x64.zip
(cd "$BUILD/package" && zip -qr -X "$ROOT/dist/mailbackend-windows-x64.zip" mailbackend-windows-x64)
echo "windows build: dist/mailbackend-windows-x64.zip ($(du -h dist/mailbackend-windows-x64.zip | cut -f1)," \
  "mailbackend.exe $(du -h "$STAGE/mailbackend.exe" | cut -f1))" >&2
