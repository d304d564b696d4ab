#!/usr/bin/env bash
# Every test: the C++ tests under CTest, the JavaScript suite with Node's test
# runner, and the TypeScript declarations.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh

echo "== C++ tests"
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 300

echo "== JavaScript tests"
scripts/test-js.sh

echo "== TypeScript declarations"
node_modules/.bin/tsc -p test/types   # usage.ts compiles under strict
node test/types/check_configs.js      # so do the old-target and ESM consumers
node test/types/check_rejected.js     # and each call in rejected.ts is refused
echo "types ok"

scripts/test-node-red.sh
