#!/usr/bin/env bash
# Usage: scripts/sysroot.sh armhf|arm64   (a cross row of scripts/targets.txt)
# Makes a sysroot holding Debian's Node.js for that architecture and what it
# needs, for the cross link check and for running the tests under qemu. The
# packages are fetched with apt into a private folder (its own state and
# cache, that architecture only, the host's own package sources) and unpacked
# with dpkg-deb -x: nothing foreign is installed on the host. The sysroot is
# kept between runs (TARVEX_ARMHF_CACHE, TARVEX_ARM64_CACHE, ... by name,
# default .cache/NAME); prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/targets.sh
. scripts/lib/targets.sh
arch="${1:-}"
need_cross_target "$arch"
cache_variable="TARVEX_${arch^^}_CACHE"
cache="${!cache_variable:-$PWD/.cache/$arch}"
packages=$target_sysroot
sysroot="$cache/sysroot"
marker="$sysroot/.complete"   # the package list the sysroot was made from
extracted="$sysroot/.extracted" # the .deb files already unpacked into it

ready() { [ -x "$sysroot/usr/bin/node" ] && [ -f "$marker" ] && [ "$(cat "$marker")" = "$packages" ]; }
if ready; then
  echo "$sysroot"
  exit 0
fi

# Several builds may ask for the same sysroot at once; one makes it.
mkdir -p "$cache"
exec 9>"$cache/.lock"
if ! flock -w 1800 9; then
  echo "$0: gave up waiting for $cache/.lock" >&2
  exit 1
fi
if ready; then
  echo "$sysroot"
  exit 0
fi

apt_dir="$cache/apt"
mkdir -p "$apt_dir"/{lists/partial,archives/partial,etc/preferences.d} "$sysroot"
# A sysroot made before the package list grew is extended, not remade, so a
# test running from it meanwhile keeps its files.
if [ -f "$marker" ] && [ ! -f "$extracted" ]; then
  (cd "$apt_dir/archives" && ls -1 -- *.deb 2>/dev/null || true) >"$extracted"
fi
touch "$extracted"
rm -rf "$apt_dir/lists"
mkdir -p "$apt_dir/lists/partial"
: >"$apt_dir/status"
apt_opts=(
  -o "APT::Architecture=$target_debian" -o "APT::Architectures::=$target_debian"
  -o "Dir::State=$apt_dir" -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status"
  -o "Dir::Cache=$apt_dir" -o "Dir::Cache::Archives=$apt_dir/archives"
  -o "Dir::Etc::Preferences=$apt_dir/etc/preferences" -o "Dir::Etc::PreferencesParts=$apt_dir/etc/preferences.d"
  -o "Debug::NoLocking=1" -o "APT::Install-Recommends=0"
)
apt-get "${apt_opts[@]}" -qq update >&2
# With an empty status every dependency, down to libc6, is fetched too.
# shellcheck disable=SC2086
apt-get "${apt_opts[@]}" -qq -y --download-only install $packages >&2
for deb in "$apt_dir"/archives/*.deb; do
  name="$(basename "$deb")"
  grep -qxF -- "$name" "$extracted" && continue
  dpkg-deb -x "$deb" "$sysroot"
  echo "$name" >>"$extracted"
done
[ -x "$sysroot/usr/bin/node" ] || { echo "$0: no node in $sysroot" >&2; exit 1; }
echo "$packages" >"$marker"
echo "$sysroot"
