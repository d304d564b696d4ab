#!/usr/bin/env bash
# Makes an armhf sysroot holding Debian's armhf Node.js and what it needs, for
# running the tests under qemu-arm. The packages are fetched with apt into a
# private folder (its own state and cache, armhf only, the host's own package
# sources) and unpacked with dpkg-deb -x: nothing armhf is installed on the
# host. The sysroot is kept between runs; prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
cache="${TARVEX_ARMHF_CACHE:-$PWD/.cache/armhf}"
sysroot="$cache/sysroot"
if [ -x "$sysroot/usr/bin/node" ] && [ -f "$sysroot/.complete" ]; then
  echo "$sysroot"
  exit 0
fi

apt_dir="$cache/apt"
rm -rf "$sysroot" "$apt_dir/lists"
mkdir -p "$apt_dir"/{lists/partial,archives/partial,etc/preferences.d} "$sysroot"
: >"$apt_dir/status"
apt_opts=(
  -o "APT::Architecture=armhf" -o "APT::Architectures::=armhf"
  -o "Dir::State=$apt_dir" -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status"
  -o "Dir::Cache=$apt_dir" -o "Dir::Cache::Archives=$apt_dir/archives"
  -o "Dir::Etc::Preferences=$apt_dir/etc/preferences" -o "Dir::Etc::PreferencesParts=$apt_dir/etc/preferences.d"
  -o "Debug::NoLocking=1" -o "APT::Install-Recommends=0"
)
apt-get "${apt_opts[@]}" -qq update >&2
# With an empty status every dependency, down to libc6, is fetched too.
apt-get "${apt_opts[@]}" -qq -y --download-only install nodejs >&2
for deb in "$apt_dir"/archives/*.deb; do
  dpkg-deb -x "$deb" "$sysroot"
done
touch "$sysroot/.complete"
echo "$sysroot"
