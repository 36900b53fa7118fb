#!/usr/bin/env bash
# Runs every built fuzz target for the given number of seconds (default 5),
# seeded from fuzz/corpus/<name>/ and, when scripts/fuzz_seeds.py has made it,
# <tree>/seeds/<name>/. A crashing input is kept under <tree>/artifacts/<name>/
# and fails the run. The tree is the sanitizer tree the test command builds
# (build-san), or MB_FUZZ_TREE.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-5}"
TREE="${MB_FUZZ_TREE:-build-san}"
status=0
for bin in "$TREE"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name="$(basename "$bin")"; name="${name#fuzz_}"
  work="$TREE/corpus/$name"
  artifacts="$TREE/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  seeds=()
  for dir in "fuzz/corpus/$name" "$TREE/seeds/$name"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  echo "fuzz $name for ${SECONDS_EACH}s"
  if ! "$bin" -max_total_time="$SECONDS_EACH" -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" > "$TREE/$name.log" 2>&1; then
    echo "fuzz $name found a failure, input kept in $artifacts:" >&2
    tail -n 40 "$TREE/$name.log" >&2
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$TREE/$name.log" || true
done
exit "$status"
