# shellcheck shell=bash
# Sourced by the package and device tests: packed_tarball DEST prints the path
# of the main package's tarball, packed by scripts/pack.sh. With
# TARVEX_PACKED set (CI: one folder for both stages) the tarball packed there
# by an earlier stage is used again, and packed there the first time;
# otherwise it is packed into DEST.
packed_tarball() { # DEST
  local dir=${TARVEX_PACKED:-}
  if [ -z "$dir" ]; then
    scripts/pack.sh "$1" | tail -n 1
    return
  fi
  if [ ! -s "$dir/tarballs" ]; then
    mkdir -p "$dir"
    scripts/pack.sh "$dir" >"$dir/tarballs.part"
    mv "$dir/tarballs.part" "$dir/tarballs"
  fi
  tail -n 1 "$dir/tarballs"
}
