# shellcheck shell=bash
# Sourced: how an addon finds its libraries, checked alike on the cross-built
# artifacts (scripts/check-cross.sh) and on the packed ones
# (scripts/test-package.sh); the caller defines fail(). readelf -d reads the
# file whatever its architecture.

# What the addon may ask of the device: the driver's library and the C and C++
# runtimes that Node.js itself already loads.
allowed_needed=" libDUVA_IPC_NS_API.so libstdc++.so.6 libgcc_s.so.1 libm.so.6 libc.so.6 "

# Prints the NEEDED entries of ELF file $1, one a line.
needed_of() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# check_addon_links FILE INTERP [NAME]: NEEDED holds libDUVA_IPC_NS_API.so
# exactly once and nothing else but the runtimes above and the dynamic linker
# INTERP (some need it for thread-local storage); RUNPATH is exactly $ORIGIN,
# with no RPATH beside it. NAME (default FILE) names it in the failures.
check_addon_links() {
  local f=$1 interp=$2 name=${3:-$1} dynamic lib
  dynamic="$(readelf -d "$f")"
  [ "$(grep -c '(NEEDED).*\[libDUVA_IPC_NS_API.so\]$' <<<"$dynamic")" = 1 ] ||
    fail "$name does not need libDUVA_IPC_NS_API.so exactly once"
  for lib in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic"); do
    [[ "$allowed_needed" == *" $lib "* ]] || [ "$lib" = "$(basename "$interp")" ] ||
      fail "$name needs $lib, which a device may not have"
  done
  [ "$(grep -c '(RUNPATH)' <<<"$dynamic")" = 1 ] && grep -q '(RUNPATH).*\[\$ORIGIN\]$' <<<"$dynamic" ||
    fail "$name's RUNPATH is not exactly \$ORIGIN"
  if grep -q '(RPATH)' <<<"$dynamic"; then fail "$name has an RPATH besides its RUNPATH"; fi
}
