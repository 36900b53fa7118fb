#!/usr/bin/env bash
# The offline-copy benchmark: builds it, installs the SpamAssassin corpus
# (outside git) and runs it. Arguments go to the benchmark after the corpus
# folder: [corpus messages] [small messages].
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target bench_sync_offline_copy mailbackend
corpus="$(bash scripts/fetch_spam_corpus.sh)"
exec build/bench/bench_sync_offline_copy "$corpus" "$@"
