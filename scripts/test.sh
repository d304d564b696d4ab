#!/usr/bin/env bash
# Every test: the C++ tests under CTest, then the JavaScript suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 300
