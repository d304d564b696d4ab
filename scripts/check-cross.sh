#!/usr/bin/env bash
# Usage: scripts/check-cross.sh armhf|arm64 [BUILD_DIR]   (a cross row of scripts/targets.txt)
# Checks the cross-built artifacts in build-ARCH/ (or BUILD_DIR): the ABI they
# were built for, how the addon finds the library, what they need of the
# device (NEEDED, and symbol versions within scripts/lib/symbol-limits.sh), that
# no build path is recorded, the library's exports, and that the
# --no-undefined link check against the target's libnode was built.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/targets.sh
. scripts/lib/targets.sh
arch="${1:-}"
need_cross_target "$arch" "[BUILD_DIR]"
triplet=$target_triplet class=$target_class machine=$target_machine interp=$target_interp
dir="${2:-build-$arch}"
readelf="$triplet-readelf"
objdump="$triplet-objdump"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# shellcheck source=scripts/lib/symbol-limits.sh
. scripts/lib/symbol-limits.sh
# shellcheck source=scripts/lib/elf-links.sh
. scripts/lib/elf-links.sh

# What an architecture checks beyond class and machine: check_abi_NAME.
check_abi_armhf() {
  local f=$1 header attrs
  header="$($readelf -h "$f")"
  attrs="$($readelf -A "$f")"
  grep -q 'Version5 EABI, hard-float ABI' <<<"$header" || fail "$f is not EABI5 hard-float"
  grep -q 'Tag_CPU_arch: v7$' <<<"$attrs" || fail "$f: Tag_CPU_arch is not v7"
  grep -q 'Tag_ABI_VFP_args: VFP registers' <<<"$attrs" || fail "$f: floats are not passed in VFP registers"
}

check_abi() {
  local f=$1 header
  header="$($readelf -h "$f")"
  grep -q "Class:.*$class\$" <<<"$header" || fail "$f is not $class"
  grep -q "Machine:.*$machine\$" <<<"$header" || fail "$f is not for $machine"
  if declare -F "check_abi_$arch" >/dev/null; then "check_abi_$arch" "$f"; fi
}

# One line per artifact: what a device must provide for it.
print_needs() {
  local f=$1 family newest summary=""
  for family in GLIBC GLIBCXX CXXABI GCC; do
    newest="$(versions_of "$f" "$family" | tail -n 1)"
    [ -z "$newest" ] || summary+=" ${family}_$newest"
  done
  echo "$f: needs$summary; NEEDED $(needed_of "$f" | tr '\n' ' ')"
}

for f in "$dir/tarvex.node" "$dir/libDUVA_IPC_NS_API.so" "$dir/tarvexd"; do
  [ -f "$f" ] || { fail "$f is missing"; continue; }
  check_abi "$f"
  check_versions "$f"
  if grep -qaF "$PWD" "$f"; then fail "$f records the build path $PWD"; fi
  print_needs "$f"
done
if [ ! -f "$dir/tarvex.node" ] || [ ! -f "$dir/libDUVA_IPC_NS_API.so" ]; then
  echo "$failures check(s) failed"
  exit 1
fi
[ ! -f "$dir/tarvexd" ] || $readelf -l "$dir/tarvexd" | grep -qF "[Requesting program interpreter: $interp]" ||
  fail "tarvexd does not ask for $interp"

check_addon_links "$dir/tarvex.node" "$interp" tarvex.node
# Weak and unique definitions count too: the process's first definition of
# such a name wins over the addon's own.
addon_symbols="$($readelf --dyn-syms -W "$dir/tarvex.node")"
addon_exports="$(awk '$7 != "UND" && $5 ~ /^(GLOBAL|WEAK|UNIQUE)$/ {sub(/@.*/, "", $8); print $8}' <<<"$addon_symbols" | sort | tr '\n' ' ')"
[ "$addon_exports" = "napi_register_module_v1 node_api_module_get_api_version_v1 " ] ||
  fail "tarvex.node exports [$addon_exports]"
# Official armv7l Node 18 exports std::string's members and operator+, built
# without unwind tables; imported, they would bind to those copies, and an
# exception thrown through them (std::bad_alloc) could not be caught.
string_imports="$(awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}' <<<"$addon_symbols" |
  grep -E '^(_ZNK?St7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE|_ZStplIcSt11char_traitsIcESaIcEE)' | tr '\n' ' ' || true)"
[ -z "$string_imports" ] || fail "tarvex.node imports std::string code: $string_imports"

$readelf -d "$dir/libDUVA_IPC_NS_API.so" | grep -q '(SONAME).*\[libDUVA_IPC_NS_API.so\]$' ||
  fail "the library's SONAME is not libDUVA_IPC_NS_API.so"
exported="$($objdump -T "$dir/libDUVA_IPC_NS_API.so" | awk '$4 != "*UND*" && $NF ~ /^dv_/ {print $NF}' | sort | tr '\n' ' ')"
[ "$exported" = "dv_ipc_ns_close dv_ipc_ns_open_path dv_ipc_ns_read_var dv_ipc_ns_write_var " ] ||
  fail "the library exports [$exported]"
others="$($objdump -T "$dir/libDUVA_IPC_NS_API.so" | awk '$4 != "*UND*" && $2 ~ /g/ && $NF !~ /^dv_ipc_ns_/ {print $NF}')"
[ -z "$others" ] || fail "the library exports more: $others"
[ -f "$dir/check/tarvex-link-check.node" ] ||
  fail "tarvex.node was not linked against the $arch libnode with --no-undefined"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "ok: every $arch check"
