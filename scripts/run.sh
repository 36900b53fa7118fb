#!/usr/bin/env bash
# Installs the packages, builds the service and runs it on the given user folder.
# Usage: bash scripts/run.sh USER_FOLDER [options]   (SKIP_DEPS=1 skips apt-get)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: bash scripts/run.sh USER_FOLDER [options]" >&2
  exit 2
fi
if [ "${SKIP_DEPS:-0}" != 1 ]; then
  bash scripts/install-deps.sh
fi
cmake -S . -B build-run -DMB_TESTS=OFF -DMB_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-run -j"$(nproc)" --target mailbackend
USER_FOLDER="$1"; shift
mkdir -p "$USER_FOLDER"
exec ./build-run/mailbackend "$@" "$USER_FOLDER"
