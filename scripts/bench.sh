#!/usr/bin/env bash
# Every benchmark, one table each. BENCH_SMOKE=1 makes it a quick check that
# they still run, whose figures mean nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
node bench/run.js
