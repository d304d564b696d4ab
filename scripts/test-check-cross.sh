#!/usr/bin/env bash
# Usage: scripts/test-check-cross.sh armhf|arm64   (a cross row of scripts/targets.txt)
# Proves that scripts/check-cross.sh catches what it is there to catch: each
# case swaps build-ARCH/tarvex.node for a small addon-shaped fixture linked
# with one fault, and expects the check to fail naming that fault; the
# fault-free fixture must pass. Needs build-ARCH/ (scripts/build-cross.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/targets.sh
. scripts/lib/targets.sh
arch="${1:-}"
need_cross_target "$arch"
triplet=$target_triplet class=$target_class
# The wrong-architecture fixture is built with the compiler of one whose ELF
# class differs.
other=""
for name in $(target_names cross); do
  load_target "$name"
  if [ "$target_class" != "$class" ]; then other=$target_triplet; break; fi
done
[ -n "$other" ] || { echo "$0: no cross target of another ELF class than $class" >&2; exit 1; }
scripts/setup.sh "g++-$other" # its C library's development files come with g++
build="build-$arch"
[ -f "$build/tarvex.node" ] || { echo "$build is not built: run scripts/build-cross.sh $arch" >&2; exit 1; }
work="$(mktemp -d /tmp/tarvex-check-cross-XXXXXX)"
trap 'rm -rf "$work"' EXIT

cat >"$work/addon.c" <<'EOF'
#include <stddef.h>
#define EXPORT __attribute__((visibility("default")))
int dv_ipc_ns_close(void*);
EXPORT void* napi_register_module_v1(void* env, void* exports) {
  (void)env;
  return dv_ipc_ns_close(NULL) ? NULL : exports;
}
EXPORT int node_api_module_get_api_version_v1(void) { return 8; }
#ifdef EXTRA_EXPORT
EXPORT int tarvex_internal_helper(void) { return 1; }
#endif
#ifdef WEAK_EXPORT
__attribute__((weak)) EXPORT int tarvex_weak_helper(void) { return 2; }
#endif
#ifdef STRING_IMPORT
void _ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEED1Ev(void*);
void drop_string(void* s) { _ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEED1Ev(s); }
#endif
#ifdef NEW_GLIBC
#include <stdlib.h>
EXPORT unsigned draw(void) { return arc4random(); }
#endif
#ifdef BUILD_PATH
EXPORT const char* where(void) { return BUILD_PATH; }
#endif
EOF

# name | extra compiler and linker flags | what the check must say ("" = passes)
cases=(
  "fault-free||"
  "RPATH instead of RUNPATH|-Wl,--disable-new-dtags|has an RPATH"
  "RUNPATH beyond \$ORIGIN|-Wl,-rpath,/usr/lib|RUNPATH is not exactly"
  "a library the device may lack|-Wl,--no-as-needed -latomic|needs libatomic.so.1"
  "the library not needed|NO_LIBRARY|does not need libDUVA_IPC_NS_API.so exactly once"
  "an extra export|-DEXTRA_EXPORT|exports [napi_register_module_v1 node_api_module_get_api_version_v1 tarvex_internal_helper"
  "a weak export|-DWEAK_EXPORT|exports [napi_register_module_v1 node_api_module_get_api_version_v1 tarvex_weak_helper"
  "std::string code from outside|-DSTRING_IMPORT|imports std::string code: _ZNSt7__cxx1112basic_string"
  "a glibc newer than Node's|-DNEW_GLIBC|needs GLIBC_2.36 (newest allowed: GLIBC_2.28)"
  "the other architecture|OTHER_ARCH|tarvex.node is not $class"
  "a recorded build path|-DBUILD_PATH=\"$PWD/src\"|records the build path"
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name flags expected <<<"$entry"
  dir="$work/case"
  rm -rf "$dir"
  mkdir -p "$dir/check"
  cp "$build/libDUVA_IPC_NS_API.so" "$build/tarvexd" "$dir/"
  cp "$build/check/tarvex-link-check.node" "$dir/check/"
  link=(-L"$build" -lDUVA_IPC_NS_API) compiler="$triplet-gcc"
  case "$flags" in
    NO_LIBRARY) flags="" link=() ;;
    OTHER_ARCH) flags="" link=() compiler="$other-gcc" ;;
  esac
  # shellcheck disable=SC2086
  "$compiler" -shared -fPIC -fvisibility=hidden -O2 -o "$dir/tarvex.node" "$work/addon.c" \
    -Wl,--enable-new-dtags -Wl,-rpath,'$ORIGIN' $flags "${link[@]}"
  if output="$(scripts/check-cross.sh "$arch" "$dir" 2>&1)"; then status=0; else status=1; fi
  if [ -z "$expected" ]; then
    if [ "$status" = 0 ]; then echo "ok: $name passes"; else
      echo "FAIL: $name does not pass:"; echo "$output"; failures=$((failures + 1))
    fi
  elif [ "$status" = 1 ] && grep -qF -- "$expected" <<<"$output"; then
    echo "ok: $name is caught"
  else
    echo "FAIL: $name is not caught as \"$expected\":"; echo "$output"; failures=$((failures + 1))
  fi
done
[ "$failures" = 0 ] || { echo "$failures case(s) of the artifact checks failed"; exit 1; }
echo "ok: the $arch artifact checks catch every fault tried"
