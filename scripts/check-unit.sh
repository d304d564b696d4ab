#!/usr/bin/env bash
# Installs the daemon with its systemd unit and sysusers.d entry into a
# temporary root, then checks them there: `systemd-analyze verify` on the
# unit (its ExecStart must exist in that root, nothing may be warned about),
# systemd-sysusers on the entry, and that the daemon of a Type=notify unit
# really sends readiness (it links libsystemd).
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
for f in "$prefix/bin/tarvexd" "$prefix/lib/libDUVA_IPC_NS_API.so" \
  "$prefix/include/DUVA_IPC_NS_API.h" "$unit" "$prefix/lib/sysusers.d/tarvexd.conf"; do
  [ -e "$root$f" ] || { echo "check-unit: $f was not installed" >&2; exit 1; }
done

# The units the service depends on by default (sysinit.target and the like)
# come from this machine.
mkdir -p "$root/usr/lib/systemd"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"

said="$(systemd-analyze --root="$root" verify "$unit" 2>&1)" || {
  echo "$said" >&2
  echo "check-unit: systemd-analyze verify failed" >&2
  exit 1
}
if [ -n "$said" ]; then
  echo "$said" >&2
  echo "check-unit: systemd-analyze verify warned" >&2
  exit 1
fi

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
echo "unit ok: $unit"
