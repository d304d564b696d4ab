# shellcheck shell=bash
# Sourced by the package, device and Node-RED tests: the tarballs of
# scripts/pack.sh. packed_tarballs DEST prints both paths as pack.sh does (the
# Node-RED nodes' first, the main package's last); packed_tarball DEST only
# the main package's. With TARVEX_PACKED set (CI: one folder for these
# stages) the tarballs packed there by an earlier stage are used again, and
# packed there the first time; otherwise they are packed into DEST.
packed_tarballs() { # DEST
  local dir=${TARVEX_PACKED:-}
  if [ -z "$dir" ]; then
    scripts/pack.sh "$1" | tail -n 2
    return
  fi
  if [ ! -s "$dir/tarballs" ]; then
    mkdir -p "$dir"
    scripts/pack.sh "$dir" | tail -n 2 >"$dir/tarballs.part"
    mv "$dir/tarballs.part" "$dir/tarballs"
  fi
  cat "$dir/tarballs"
}
packed_tarball() { # DEST
  packed_tarballs "$1" | tail -n 1
}
