# shellcheck shell=bash
# Sourced by the package, device and Node-RED tests: the tarballs of
# scripts/pack.sh. packed_tarballs DEST prints both paths as pack.sh does (the
# Node-RED nodes' first, the main package's last); packed_tarball DEST only
# the main package's. With TARVEX_PACKED set (CI: one folder for these
# stages) the tarballs packed there by an earlier stage are used again, and
# packed there the first time; otherwise they are packed into DEST.
packed_tarballs() { # DEST
  local dir=${TARVEX_PACKED:-} out
  if [ -z "$dir" ]; then
    out="$(scripts/pack.sh "$1")" || return
    tail -n 2 <<<"$out"
    return
  fi
  if [ ! -s "$dir/tarballs" ]; then
    mkdir -p "$dir"
    scripts/pack.sh "$dir" >"$dir/tarballs.part" || return
    tail -n 2 "$dir/tarballs.part" >"$dir/tarballs"
  fi
  cat "$dir/tarballs"
}
packed_tarball() { # DEST
  local both
  both="$(packed_tarballs "$1")" || return
  tail -n 1 <<<"$both"
}
