#!/usr/bin/env bash
# Installs the daemon with its systemd service and socket units and its
# sysusers.d entry into a temporary root, then checks them there:
# `systemd-analyze verify` on both units (the service's ExecStart must exist
# in that root, nothing may be warned about), that the service serves on the
# path the socket unit binds, systemd-sysusers on the entry, and that the
# daemon of a Type=notify unit really sends readiness (it links libsystemd).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh systemd
build_dir="${BUILD_DIR:-build-unit}"
BUILD_DIR="$build_dir" scripts/build.sh -DTARVEX_SYSTEMD=ON -DTARVEX_BUILD_ADDON=OFF \
  -DTARVEX_BUILD_TESTS=OFF
prefix=/usr/local

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake --install "$build_dir" --prefix "$prefix" >/dev/null
unit="$prefix/lib/systemd/system/tarvexd.service"
socket_unit="$prefix/lib/systemd/system/tarvexd.socket"
for f in "$prefix/bin/tarvexd" "$prefix/lib/libDUVA_IPC_NS_API.so" \
  "$prefix/include/DUVA_IPC_NS_API.h" "$unit" "$socket_unit" \
  "$prefix/lib/sysusers.d/tarvexd.conf"; do
  [ -e "$root$f" ] || { echo "check-unit: $f was not installed" >&2; exit 1; }
done

# The units the service depends on by default (sysinit.target and the like)
# come from this machine.
mkdir -p "$root/usr/lib/systemd"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"

said="$(systemd-analyze --root="$root" verify "$unit" "$socket_unit" 2>&1)" || {
  echo "$said" >&2
  echo "check-unit: systemd-analyze verify failed" >&2
  exit 1
}
if [ -n "$said" ]; then
  echo "$said" >&2
  echo "check-unit: systemd-analyze verify warned" >&2
  exit 1
fi

# tarvexd refuses a passed socket bound anywhere but at its --socket path.
listen_path="$(sed -n 's/^ListenStream=//p' "$root$socket_unit")"
socket_arg="$(sed -n 's/^ExecStart=.* --socket \([^ ]*\).*/\1/p' "$root$unit")"
[ -n "$listen_path" ] && [ "$listen_path" = "$socket_arg" ] || {
  echo "check-unit: the socket unit listens on '$listen_path', the service serves '$socket_arg'" >&2
  exit 1
}
grep -q '^Requires=tarvexd.socket' "$root$unit" || {
  echo "check-unit: the service does not require its socket unit" >&2
  exit 1
}

mkdir -p "$root/etc"
touch "$root/etc/passwd" "$root/etc/group"
users="$(systemd-sysusers --root="$root" --dry-run 2>&1)"
grep -q "Creating user 'tarvex'" <<<"$users" || {
  echo "$users" >&2
  echo "check-unit: the sysusers.d entry does not create the user tarvex" >&2
  exit 1
}

grep -q '^Type=notify' "$root$unit"
readelf -d "$root$prefix/bin/tarvexd" | grep -q 'NEEDED.*libsystemd' || {
  echo "check-unit: a Type=notify unit, but tarvexd is built without libsystemd" >&2
  exit 1
}
echo "units ok: $unit, $socket_unit"
