#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages when run as root
# (otherwise it names what is missing and stops), and the npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ pkg-config libgtest-dev nlohmann-json3-dev clang-format libsystemd-dev)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
command -v npm >/dev/null 2>&1 || packages+=(npm)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node's own headers: part of some Node.js builds, a separate package for Debian's.
if command -v node >/dev/null 2>&1; then
  node_include="$(dirname "$(dirname "$(command -v node)")")/include/node"
  if [ ! -f "$node_include/node_api.h" ] && ! dpkg-query -W libnode-dev >/dev/null 2>&1; then
    missing+=(libnode-dev)
  fi
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Install scripts are not run: nothing is compiled or fetched behind our back.
# The package checks (publint, @arethetypeswrong/cli) are npm devDependencies too.
if [ ! -d node_modules/node-addon-api ] || [ ! -x node_modules/.bin/publint ] ||
  [ ! -x node_modules/.bin/attw ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
fi
