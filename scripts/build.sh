#!/usr/bin/env bash
# Builds the library, the daemon, the addon and the tests into build/ (or
# $BUILD_DIR); only the CMake targets of TARVEX_BUILD_TARGETS (space
# separated) where it is set.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir="${BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
read -r -a targets <<<"${TARVEX_BUILD_TARGETS:-}"
cmake --build "$build_dir" --parallel "$(nproc)" ${targets[@]+--target "${targets[@]}"}
