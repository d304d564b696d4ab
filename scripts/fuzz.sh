#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan on) into build-fuzz/,
# replays the saved regressions, then fuzzes each target for SECONDS (default
# 60), all at once. The seed corpus in fuzz/corpus/ is read, never written:
# new inputs go to a temporary folder. A crash fails the run and leaves its
# input beside the target's corpus in that folder, to be saved as a regression
# in fuzz/regressions/TARGET/. Inputs may be up to 9000 bytes, twice the
# largest frame, since libFuzzer's default of 4096 would never reach it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/setup.sh clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_FUZZ=ON \
  -DTARVEX_BUILD_ADDON=OFF -DTARVEX_BUILD_TESTS=OFF \
  -DTARVEX_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
cmake --build build-fuzz --parallel "$(nproc)" --target request_fuzz reply_fuzz vars_fuzz

work="$(mktemp -d /tmp/tarvex-fuzz-XXXXXX)"
pids=()
for target in request reply vars; do
  binary="build-fuzz/fuzz/${target}_fuzz"
  if compgen -G "fuzz/regressions/$target/*" >/dev/null; then
    "$binary" fuzz/regressions/"$target"/* >"$work/$target-regressions.log" 2>&1 ||
      { cat "$work/$target-regressions.log"; exit 1; }
  fi
  mkdir -p "$work/$target"
  "$binary" -max_total_time="$seconds" -max_len=9000 -print_final_stats=1 -artifact_prefix="$work/$target-" \
    "$work/$target" "fuzz/corpus/$target" >"$work/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
done
for target in request reply vars; do
  runs="$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$work/$target.log" | grep -oE '[0-9]+$' || echo '?')"
  echo "${target}_fuzz: $runs executions in ${seconds} s, corpus $(ls "$work/$target" | wc -l) new inputs"
  if grep -qE 'ERROR|crash-|SUMMARY' "$work/$target.log"; then
    status=1
    tail -n 40 "$work/$target.log"
  fi
done
if [ "$status" -ne 0 ]; then
  echo "fuzzing found a problem; inputs are in $work"
  exit 1
fi
rm -rf "$work"
