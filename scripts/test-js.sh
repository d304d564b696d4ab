#!/usr/bin/env bash
# Usage: scripts/test-js.sh [FILE...]
# The JavaScript suite (default test/js/*.test.js) under Node's test runner,
# with every test and file bounded in time (scripts/lib/js-bounds.sh), so that a
# test that never ends fails by its name instead of stalling the run.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/js-bounds.sh
. scripts/lib/js-bounds.sh
if [ $# -eq 0 ]; then set -- test/js/*.test.js; fi
reporter=()
if node --test-reporter=spec -e 0 >/dev/null 2>&1; then reporter=(--test-reporter=spec); fi

# Node 18 has no --test-timeout: each file then runs on its own, under `timeout`.
if ! node --test-timeout=1000 -e 0 >/dev/null 2>&1; then
  failed=()
  for file in "$@"; do run_js_file node "$file" "${reporter[@]}" || failed+=("$file"); done
  if [ ${#failed[@]} -gt 0 ]; then echo "failed: ${failed[*]}"; exit 1; fi
  exit 0
fi
# From 20 to 22 the runner's --test-timeout bounds each file; from 24 on it is
# the default of each test and suite, which bounds.js lowers for tests.
readarray -t options < <(js_bound_options node)
# Node's runner takes one file fewer than there are cores at a time: one on
# two cores. Most files wait on daemons, children and timers, so at least
# four (on two cores: 48 s against 110 s for the suite).
concurrency="${TARVEX_JS_CONCURRENCY:-$(($(nproc) > 4 ? $(nproc) - 1 : 4))}"
if node --test-concurrency=1 -e 0 >/dev/null 2>&1; then options+=("--test-concurrency=$concurrency"); fi
exec node "${options[@]}" "--test-timeout=$((TARVEX_FILE_TIMEOUT * 1000))" "${reporter[@]}" --test "$@"
