#!/usr/bin/env bash
# Usage: scripts/node-matrix.sh [--ci] [--prebuilt] [--only SUBSTRING of a matrix line]
# Runs the JavaScript suite with one build per architecture against
# every Node.js that users run: official x64 builds of the oldest Node the
# package declares (18.11) and of each major from 18 on,
# official armv7l builds and Debian's armhf Node under qemu-arm (Cortex-A7),
# Debian's arm64 Node and an official arm64 LTS under qemu-aarch64. The same
# tarvex.node of an architecture serves every Node of it. --ci runs the oldest
# declared Node, the last 18 and the newest on x64 and one official build per
# ARM architecture (CI's cross stages already run Debian's). Official runtimes
# come from the npm packages node-linux-DIST@VERSION (DIST from
# scripts/targets.txt), cached in $TARVEX_NODE_CACHE. Every x64 runtime runs
# every file (with --ci, the oldest; the others what a service loads, scope
# service of scripts/lib/js-files.sh); the emulated ones the files whose
# outcome can differ with the architecture (scope cross), or with --ci, where
# the cross stages run those on Debian's Node, the ones whose outcome can
# differ with the Node.js build too (scope runtime). TARVEX_JS_SCOPE=all runs
# every file everywhere.
# --prebuilt takes build/ and build-ARCH/ as they are (CI's build
# stages made them). Prints a table; exits non-zero when any runtime fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ci=0
prebuilt=0
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) ci=1 ;;
    --prebuilt) prebuilt=1 ;;
    --only) only="${2:?--only needs a value}"; shift ;;
    *) echo "usage: $0 [--ci] [--prebuilt] [--only SUBSTRING]" >&2; exit 2 ;;
  esac
  shift
done

# name, architecture (a row of scripts/targets.txt), where the runtime comes
# from (an official build or the sysroot's Debian Node), version, and whether
# --ci runs it.
matrix=(
  "x64-18.11 x64 official 18.11.0 ci"
  "x64-18 x64 official 18.20.8 ci"
  "x64-20 x64 official 20.20.2 -"
  "x64-22 x64 official 22.24.0 -"
  "x64-24 x64 official 24.24.0 -"
  "x64-26 x64 official 26.15.1 ci"
  "armv7l-18 armhf official 18.20.4 -"
  "armv7l-20 armhf official 20.11.0 ci"
  "debian-armhf-18 armhf debian 18 -"
  "debian-arm64-18 arm64 debian 18 -"
  "arm64-24 arm64 official 24.24.0 ci"
)
# shellcheck source=scripts/lib/targets.sh
. scripts/lib/targets.sh
# Every architecture of scripts/targets.txt runs here: a new row needs its
# Node.js builds above.
for arch in $(target_names); do
  printf '%s\n' "${matrix[@]}" | awk -v a="$arch" '$2 == a { found = 1 } END { exit !found }' ||
    { echo "$0: scripts/targets.txt's row $arch has no Node.js in the matrix; add one above" >&2; exit 2; }
done
node_cache="${TARVEX_NODE_CACHE:-$PWD/.cache/node}"
logs="${TARVEX_MATRIX_LOGS:-$PWD/build-matrix}"
# Runtimes at a time: one per two cores this process may use (each suite
# starts daemons and Node processes of its own, and the ARM ones run under
# qemu), at least two and at most five. Two even on two cores: an x64 suite
# mostly waits on its daemons and timers, so it runs beside another for
# little more than its own time, and two emulated ones share the cores
# without taking longer in all than one after the other.
cores="$(nproc)"
default_jobs=$((cores / 2))
if [ "$default_jobs" -lt 2 ]; then default_jobs=2; fi
if [ "$default_jobs" -gt 5 ]; then default_jobs=5; fi
jobs="${TARVEX_MATRIX_JOBS:-$default_jobs}"
# And two files at a time within each: most x64 files wait, and the last
# runtime left running has the cores to itself.
export TARVEX_JS_FILE_JOBS="${TARVEX_JS_FILE_JOBS:-2}"

# What an emulated runtime runs (scripts/lib/js-files.sh): with --ci the cross
# stages run the architecture's files on Debian's Node already.
emulated_scope=cross
if [ "$ci" = 1 ]; then emulated_scope=runtime; fi
# And with --ci the x64 builds but the oldest take what a service loads: the
# command line, the tools and the docs' checks run on the oldest (where a
# newer API fails) and, in `test`, on the host's.
oldest_x64="$(printf '%s\n' "${matrix[@]}" | awk '$2 == "x64" { print $1; exit }')"
selected=()
for entry in "${matrix[@]}"; do
  read -r name _ _ _ in_ci <<<"$entry"
  if [ "$ci" = 1 ] && [ "$in_ci" != ci ]; then continue; fi
  if [ -n "$only" ] && [[ "$entry" != *"$only"* ]]; then continue; fi
  selected+=("$entry")
done
[ ${#selected[@]} -gt 0 ] || { echo "no runtime selected" >&2; exit 2; }
archs="$(printf '%s\n' "${selected[@]}" | awk '{print $2}' | sort -u)"

# Builds, sysroots and runtimes first, one at a time; then the suites.
scripts/setup.sh qemu-user >&2
[ "$prebuilt" = 1 ] || scripts/build.sh >/dev/null
# shellcheck source=scripts/lib/js-files.sh
. scripts/lib/js-files.sh
declare -A sysroot
for arch in $archs; do
  load_target "$arch"
  [ -n "$target_qemu" ] || continue # the host's own
  [ "$prebuilt" = 1 ] || scripts/build-cross.sh "$arch" >/dev/null
  sysroot[$arch]="$(scripts/sysroot.sh "$arch")"
done

# shellcheck source=scripts/lib/official-node.sh
. scripts/lib/official-node.sh

build_dir_of() { load_target "$1"; if [ -z "$target_qemu" ]; then echo build; else echo "build-$1"; fi; }

# The Node.js binary of a matrix entry: architecture, source, version.
node_of() {
  if [ "$2" = debian ]; then echo "${sysroot[$1]}/usr/bin/node"; else
    load_target "$1"
    official_node "node-linux-$target_dist" "$3"
  fi
}

# TAP, which every Node prints alike; asked for where the option exists
# (18.15 on), and the default of the others when writing to a file.
reporter_option() { if $TARVEX_NODE --test-reporter=tap -e 0 >/dev/null 2>&1; then echo --test-reporter=tap; fi; }

# Runs the suite for one entry; its log and a one-line result go to $logs.
run_entry() {
  local name=$1 arch=$2 source=$3 version=$4 node qemu="" started reported pass=0 fail=0 n status=ok bad="" reporter scope=all
  local log="$logs/$name.log"
  node="$(node_of "$arch" "$source" "$version")"
  load_target "$arch"
  qemu=$target_qemu
  if [ "$ci" = 1 ] && [ "$name" != "$oldest_x64" ]; then scope=service; fi
  if [ -n "$qemu" ]; then scope=$emulated_scope; export QEMU_CPU="$target_cpu" QEMU_LD_PREFIX="${sysroot[$arch]}"; else
    export PATH="$(dirname "$node"):$PATH"
  fi
  export TARVEX_BUILD_DIR="$(build_dir_of "$arch")" TARVEXD="$PWD/build/tarvexd"
  export TARVEX_NODE="${qemu:+$qemu }$node"
  started=$(date +%s)
  reported="$($TARVEX_NODE -p 'process.version + " " + process.arch' 2>&1 | tail -n 1)" || reported="does not start"
  reporter="$(reporter_option)"
  {
    echo "== $name: $reported, $TARVEX_BUILD_DIR/tarvex.node, the $(js_test_files "$scope" | wc -l) files of scope $scope"
    # shellcheck disable=SC2086 # no option at all when $reporter is empty
    run_test_files "$TARVEX_NODE" "$scope" $reporter || true
  } >"$log" 2>&1
  for n in $(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$log"); do pass=$((pass + n)); done
  for n in $(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$log"); do fail=$((fail + n)); done
  bad="$(sed -n 's/^== FAILED: test\/js\/\(.*\)\.test\.js$/\1/p' "$log" | tr '\n' ' ')"
  case "$source" in debian) ;; *) [[ "$reported" == "v$version "* ]] || status=FAIL ;; esac
  if [ -n "$bad" ] || [ "$fail" -gt 0 ] || [ "$pass" -eq 0 ]; then status=FAIL; fi
  printf '%-16s %-24s %-6s %5s %5s %5ss  %s\n' "$name" "$reported" "$status" "$pass" "$fail" \
    "$(($(date +%s) - started))" "${bad:+failed: $bad}" >"$logs/$name.result"
}

rm -rf "$logs"
mkdir -p "$logs" "$node_cache"
for entry in "${selected[@]}"; do
  read -r name arch source version _ <<<"$entry"
  [ "$source" = debian ] || node_of "$arch" "$source" "$version" >/dev/null
done

# A few suites at a time; each runs its own tarvexd on its own socket.
pids=()
for entry in "${selected[@]}"; do
  read -r name arch source version _ <<<"$entry"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (run_entry "$name" "$arch" "$source" "$version") &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

echo
for arch in $archs; do
  echo "$arch: $(build_dir_of "$arch")/tarvex.node sha256 $(sha256sum "$(build_dir_of "$arch")/tarvex.node" | cut -c1-16)"
done
printf '%-16s %-24s %-6s %5s %5s %6s\n' runtime "node reports" result pass fail time
failed=0
for entry in "${selected[@]}"; do
  read -r name _ <<<"$entry"
  if [ -f "$logs/$name.result" ]; then cat "$logs/$name.result"; else printf '%-16s %-24s FAIL (no result)\n' "$name" -; fi
  grep -q ' ok ' "$logs/$name.result" 2>/dev/null || failed=1
done
echo "logs: $logs"
# What failed, where CI shows it: each failed file's lines other than its
# passing tests, the end of them.
for entry in "${selected[@]}"; do
  read -r name _ <<<"$entry"
  grep -q ' ok ' "$logs/$name.result" 2>/dev/null && continue
  echo "== $name: what the failed files printed (the last 80 lines of each, passes left out)"
  awk '/^== test\/js\// { n = 0 } { kept[n++] = $0 }
    /^== FAILED: / { for (i = (n > 80 ? n - 80 : 0); i < n; i++) print kept[i]; n = 0 }' \
    <(grep -v -E '^ *(ok [0-9]|# Subtest|---$|\.\.\.$|duration_ms|type: .(test|suite).$)' "$logs/$name.log" 2>/dev/null || true)
done
exit "$failed"
