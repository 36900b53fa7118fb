#!/usr/bin/env bash
# Runs every built fuzz target for the given number of seconds (default 5),
# seeded from fuzz/corpus/<name>/ and, when scripts/fuzz_seeds.py has made it,
# build-fuzz/seeds/<name>/. A crashing input is kept under
# build-fuzz/artifacts/<name>/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-5}"
status=0
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name="$(basename "$bin")"; name="${name#fuzz_}"
  work="build-fuzz/corpus/$name"
  artifacts="build-fuzz/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  seeds=()
  for dir in "fuzz/corpus/$name" "build-fuzz/seeds/$name"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  echo "fuzz $name for ${SECONDS_EACH}s"
  if ! "$bin" -max_total_time="$SECONDS_EACH" -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" > "build-fuzz/$name.log" 2>&1; then
    echo "fuzz $name found a failure, input kept in $artifacts:" >&2
    tail -n 40 "build-fuzz/$name.log" >&2
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "build-fuzz/$name.log" || true
done
exit "$status"
