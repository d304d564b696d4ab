#!/usr/bin/env bash
# Checks the armhf artifacts in build-armhf/ (or $1): the ABI they were built
# for, how the addon finds the library, that no build path is recorded, that no
# symbol version is newer than the oldest supported target (Debian 12: glibc
# 2.36, GCC 12's libstdc++), and that the link check against libnode was built.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-armhf}"
readelf=arm-linux-gnueabihf-readelf
objdump=arm-linux-gnueabihf-objdump
max_glibc=2.36
max_glibcxx=3.4.30
max_cxxabi=1.3.13
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# True when version $1 is newer than $2.
newer() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]; }

check_abi() {
  local f=$1 header attrs
  header="$($readelf -h "$f")"
  attrs="$($readelf -A "$f")"
  grep -q 'Class:.*ELF32' <<<"$header" || fail "$f is not ELF32"
  grep -q 'Machine:.*ARM' <<<"$header" || fail "$f is not for ARM"
  grep -q 'Version5 EABI, hard-float ABI' <<<"$header" || fail "$f is not EABI5 hard-float"
  grep -q 'Tag_CPU_arch: v7$' <<<"$attrs" || fail "$f: Tag_CPU_arch is not v7"
  grep -q 'Tag_ABI_VFP_args: VFP registers' <<<"$attrs" || fail "$f: floats are not passed in VFP registers"
}

check_versions() {
  local f=$1 v
  for v in $($objdump -T "$f" | grep -oE 'GLIBC_[0-9.]+' | sort -u); do
    newer "${v#GLIBC_}" "$max_glibc" && fail "$f needs $v (newest allowed: GLIBC_$max_glibc)"
  done
  for v in $($objdump -T "$f" | grep -oE 'GLIBCXX_[0-9.]+' | sort -u); do
    newer "${v#GLIBCXX_}" "$max_glibcxx" && fail "$f needs $v (newest allowed: GLIBCXX_$max_glibcxx)"
  done
  for v in $($objdump -T "$f" | grep -oE 'CXXABI_[0-9.]+' | sort -u); do
    newer "${v#CXXABI_}" "$max_cxxabi" && fail "$f needs $v (newest allowed: CXXABI_$max_cxxabi)"
  done
  return 0
}

for f in "$dir/tarvex.node" "$dir/libDUVA_IPC_NS_API.so" "$dir/tarvexd"; do
  [ -f "$f" ] || { fail "$f is missing"; continue; }
  check_abi "$f"
  check_versions "$f"
  if grep -qaF "$PWD" "$f"; then fail "$f records the build path $PWD"; fi
  echo "$f: newest symbol versions:" $($objdump -T "$f" | grep -oE '(GLIBC|GLIBCXX|CXXABI)_[0-9.]+' | sort -uV | awk -F_ '{v[$1]=$0} END {for (k in v) print v[k]}')
done

dynamic="$($readelf -d "$dir/tarvex.node")"
[ "$(grep -c '(NEEDED).*\[libDUVA_IPC_NS_API.so\]' <<<"$dynamic")" = 1 ] ||
  fail "tarvex.node does not need libDUVA_IPC_NS_API.so"
grep -q '(RUNPATH).*\[\$ORIGIN\]$' <<<"$dynamic" || fail "tarvex.node's RUNPATH is not exactly \$ORIGIN"
if grep -q '(RPATH)' <<<"$dynamic"; then fail "tarvex.node has an RPATH besides its RUNPATH"; fi
$readelf -d "$dir/libDUVA_IPC_NS_API.so" | grep -q '(SONAME).*\[libDUVA_IPC_NS_API.so\]$' ||
  fail "the library's SONAME is not libDUVA_IPC_NS_API.so"
exported="$($objdump -T "$dir/libDUVA_IPC_NS_API.so" | awk '$4 != "*UND*" && $NF ~ /^dv_/ {print $NF}' | sort | tr '\n' ' ')"
[ "$exported" = "dv_ipc_ns_close dv_ipc_ns_open_path dv_ipc_ns_read_var dv_ipc_ns_write_var " ] ||
  fail "the library exports [$exported]"
others="$($objdump -T "$dir/libDUVA_IPC_NS_API.so" | awk '$4 != "*UND*" && $2 ~ /g/ && $NF !~ /^dv_ipc_ns_/ {print $NF}')"
[ -z "$others" ] || fail "the library exports more: $others"
[ -f "$dir/check/tarvex-link-check.node" ] ||
  fail "tarvex.node was not linked against the armhf libnode with --no-undefined"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
pass "every armhf check"
