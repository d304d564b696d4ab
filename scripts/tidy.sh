#!/usr/bin/env bash
# The naming check of .clang-tidy over the project's own C++ sources (the fuzz
# targets included), in parallel; any finding fails. Configures build-tidy/ for
# its compile commands and builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh clang-tidy
dir="${TIDY_BUILD_DIR:-build-tidy}"
cmake -S . -B "$dir" -DTARVEX_FUZZ=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# C files (ipc/, wire/, bench/'s clients) keep their own C style.
run-clang-tidy -quiet -p "$dir" -j "$(nproc)" '/(src|driver|test/cpp|fuzz|bench)/[^/]+\.cc$'
