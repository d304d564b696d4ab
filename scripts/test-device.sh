#!/usr/bin/env bash
# Usage: scripts/test-device.sh [armhf] [arm64]   (default: every cross row of
# scripts/targets.txt)
# Installs the packed tarball as on a device and checks that the device's own
# libDUVA_IPC_NS_API.so is what the addon uses. For each architecture: a copy
# of the sysroot whose system library folder holds a device library that is
# not the stand-in (the scripted fake library, cross-built, which logs every
# call to FAKE_IPC_LOG); the tarball installed with npm into a new project;
# then, under qemu with QEMU_LD_PREFIX at that copy:
#   - start(), write and read reach the device library, and again after npm ci;
#   - the library moved to a vendor folder: the loader's message, then
#     TARVEX_IPC_LIBRARY naming it;
#   - no library at all: the loader's message;
#   - TARVEX_IPC_LIBRARY=stand-in: the package's stand-in, against tarvexd;
#   - on the first of them (armhf), the package's own daemon of that
#     architecture (the one the loader names), its tarvexd bin, and a
#     node:test suite using tarvex/testing;
#   - the command line (scripts/lib/cli-checks.sh): doctor with the device
#     library, with none and with a versioned one only (and the ln -s it
#     gives), a 60-byte value's read, --timeout against a stopped daemon
#     (what is JavaScript alone, such as --help, only on x64, by
#     scripts/test-package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
# shellcheck source=scripts/lib/targets.sh
. scripts/lib/targets.sh
arches=("$@")
[ ${#arches[@]} -gt 0 ] || readarray -t arches < <(target_names cross)
for arch in "${arches[@]}"; do
  target_names cross | grep -qxF -- "$arch" || { echo "usage: $0 [$(target_usage | sed 's/|/] [/g')]" >&2; exit 2; }
done
# shellcheck source=scripts/lib/scratch.sh
. scripts/lib/scratch.sh tarvex-device
# What is JavaScript alone is checked on x64 by scripts/test-package.sh.
cli_emulated=1
# shellcheck source=scripts/lib/cli-checks.sh
. scripts/lib/cli-checks.sh

# shellcheck source=scripts/lib/packed.sh
. scripts/lib/packed.sh
tarball="$(packed_tarball "$work")"
echo "packed $(basename "$tarball")"
tar -tzf "$tarball" >"$work/contents"

socket="$work/standin.uds"
start_listening "$work/tarvexd.log" "$repo/build/tarvexd" --socket "$socket" --quiet

cat >"$work/use.js" <<'EOF'
// Prints what a read returns after a write, or the loader's Error.
let tarvex;
try {
  tarvex = require('tarvex');
} catch (e) {
  console.log(JSON.stringify({ code: e.code, message: e.message, cause: e.cause && e.cause.message }));
  process.exit(0);
}
const t = new tarvex.TarvexInterface();
t.start(process.argv[2]);
t.write('speed', `42 on ${process.arch}`);
console.log(JSON.stringify({ value: t.read('speed') }));
t.stop();
EOF

check_device() {
  local arch=$1 triplet cpu qemu prebuild node_arch
  load_target "$arch"
  triplet=$target_triplet cpu=$target_cpu qemu=$target_qemu prebuild=$target_prebuild node_arch=$target_node
  echo "== $arch"
  local sysroot
  sysroot="$(scripts/sysroot.sh "$arch")"
  grep -q "^package/prebuilds/$prebuild/" "$work/contents" || fail "the package has no $prebuild build"

  # The device: the sysroot, copied as hard links, with the device library in
  # its system library folder.
  local root="$work/root-$arch" libdir
  cp -al "$sysroot" "$root"
  libdir="$root/usr/lib/$triplet"
  "$triplet-gcc" -shared -fPIC -O2 -Wall -Wextra -fvisibility=hidden -I ipc \
    -Wl,-soname,libDUVA_IPC_NS_API.so -o "$work/device-$arch.so" test/fake_ipc/fake_ipc.c
  cp "$work/device-$arch.so" "$libdir/libDUVA_IPC_NS_API.so"

  local app="$work/app-$arch" log="$work/calls-$arch.log"
  mkdir "$app"
  (cd "$app" && npm init -y >/dev/null && npm install --no-audit --no-fund --loglevel=error "$tarball")
  cp "$work/use.js" "$app/use.js"
  on_device() { # [VAR=value...]: runs use.js in the project under qemu
    (cd "$app" && env -u TARVEX_ADDON -u TARVEX_IPC_LIBRARY -u LD_LIBRARY_PATH \
      QEMU_CPU="$cpu" QEMU_LD_PREFIX="$root" FAKE_IPC_LOG="$log" "$@" \
      "$qemu" "$root/usr/bin/node" use.js "$socket")
  }
  expect_device_calls() { # what
    local got
    : >"$log"
    got="$(on_device)"
    [ "$got" = "{\"value\":\"42 on $node_arch\"}" ] || fail "$arch, $1: got $got"
    grep -q '^open ' "$log" && grep -q '^write ' "$log" && grep -q '^read ' "$log" ||
      fail "$arch, $1: the device library did not see open, write and read: $(cat "$log")"
    ok "$arch, $1: start, write and read reached the device library ($(wc -l <"$log") calls logged)"
  }
  expect_message() { # what, VAR=value...
    local what=$1 got
    shift
    got="$(on_device "$@")"
    for want in TARVEX_LIBRARY_NOT_LOADED libDUVA_IPC_NS_API.so \
      "1. beside the addon, in $app/node_modules/tarvex/prebuilds/$prebuild/: no libDUVA_IPC_NS_API.so" \
      "2. the system library path" ldconfig TARVEX_IPC_LIBRARY= '"cause":"libDUVA_IPC_NS_API.so: cannot open'; do
      grep -qF -- "$want" <<<"$got" || fail "$arch, $what: the message lacks '$want': $got"
    done
    ok "$arch, $what: require('tarvex') says what to do"
  }

  # The installed command line, run by the device's Node; TARVEX_IPC_LIBRARY
  # from $cli_library.
  tarvex_run() {
    (cd "$app" && env -u TARVEX_ADDON -u LD_LIBRARY_PATH TARVEX_IPC_LIBRARY="${cli_library:-}" \
      QEMU_CPU="$cpu" QEMU_LD_PREFIX="$root" FAKE_IPC_LOG="$log" \
      "$qemu" "$root/usr/bin/node" node_modules/tarvex/bin/tarvex.js "$@")
  }

  expect_device_calls "the device library in /usr/lib/$triplet"
  cli_library="" cli_all_well "$arch" "/usr/lib/$triplet/libDUVA_IPC_NS_API.so" "$socket"
  cli_library=stand-in cli_too_long "$arch" "$socket"
  cli_library=stand-in cli_bounded "$arch" "$socket" "$repo/build/tarvexd"
  (cd "$app" && npm ci --no-audit --no-fund --loglevel=error)
  expect_device_calls "after npm ci"

  mkdir -p "$root/opt/vendor/lib"
  mv "$libdir/libDUVA_IPC_NS_API.so" "$root/opt/vendor/lib/"
  expect_message "the library in a vendor folder, not named"
  : >"$log"
  got="$(on_device TARVEX_IPC_LIBRARY=/opt/vendor/lib/libDUVA_IPC_NS_API.so)"
  [ "$got" = "{\"value\":\"42 on $node_arch\"}" ] && grep -q '^read ' "$log" ||
    fail "$arch, TARVEX_IPC_LIBRARY: got $got, calls: $(cat "$log")"
  ok "$arch, TARVEX_IPC_LIBRARY=/opt/vendor/lib/libDUVA_IPC_NS_API.so reaches the device library"

  rm "$root/opt/vendor/lib/libDUVA_IPC_NS_API.so"
  expect_message "no library at all"
  cli_without_library "$arch" "$app/node_modules/tarvex/prebuilds/$prebuild/"

  # As many vendors ship it: the versioned name only, its SONAME too.
  "$triplet-gcc" -shared -fPIC -O2 -Wall -Wextra -fvisibility=hidden -I ipc \
    -Wl,-soname,libDUVA_IPC_NS_API.so.1 -o "$libdir/libDUVA_IPC_NS_API.so.1" test/fake_ipc/fake_ipc.c
  local system_dir
  system_dir="$(cli_library='' tarvex_run read speed 2>&1 | sed -n 's/^  to fix it: ln -s libDUVA_IPC_NS_API.so.1 \(.*\)\/libDUVA_IPC_NS_API.so$/\1/p' || true)"
  case "$system_dir" in
    /lib/$triplet | /usr/lib/$triplet) ;;
    *) fail "$arch: the versioned library's fix names '$system_dir', not the system folder" ;;
  esac
  cli_library='' cli_versioned_only "$arch" "ln -s libDUVA_IPC_NS_API.so.1 $system_dir/libDUVA_IPC_NS_API.so"
  ln -s libDUVA_IPC_NS_API.so.1 "$root$system_dir/libDUVA_IPC_NS_API.so"
  expect_device_calls "after the ln -s the message gave"
  rm "$root$system_dir/libDUVA_IPC_NS_API.so" "$libdir/libDUVA_IPC_NS_API.so.1"

  : >"$log"
  got="$(on_device TARVEX_IPC_LIBRARY=stand-in)"
  [ "$got" = "{\"value\":\"42 on $node_arch\"}" ] || fail "$arch, stand-in: got $got"
  [ ! -s "$log" ] || fail "$arch, stand-in: the device library was called"
  ok "$arch, TARVEX_IPC_LIBRARY=stand-in talks to tarvexd"

  # The package's own daemon, its tarvexd bin and tarvex/testing, on the first
  # architecture only: each start of the emulated Node costs seconds, and
  # what differs between architectures is the addon, checked above.
  [ "$arch" = "$(target_names cross | head -n 1)" ] || return 0
  # The package's own daemon for this architecture. No binfmt here, so the
  # emulated Node cannot start an ARM program itself: check which daemon it
  # would run, then run that one under qemu.
  local daemon arch_socket="$work/$arch.uds" version
  in_app() { # [VAR=value...] COMMAND...: in the project, as on the device
    (cd "$app" && env -u TARVEX_ADDON -u TARVEX_IPC_LIBRARY -u TARVEXD -u LD_LIBRARY_PATH \
      QEMU_CPU="$cpu" QEMU_LD_PREFIX="$root" "$@")
  }
  local node=("$qemu" "$root/usr/bin/node")
  daemon="$(in_app "${node[@]}" -p "require('$app/node_modules/tarvex/lib/native/daemon_path.js').tarvexdPath()")"
  [ "$daemon" = "$app/node_modules/tarvex/standin/$prebuild/tarvexd" ] || fail "$arch: the daemon path: $daemon"
  start_listening "$work/tarvexd-$arch.log" env QEMU_CPU="$cpu" QEMU_LD_PREFIX="$root" "$qemu" "$daemon" \
    --socket "$arch_socket" --quiet
  got="$(in_app TARVEX_IPC_LIBRARY=stand-in "${node[@]}" use.js "$arch_socket")"
  [ "$got" = "{\"value\":\"42 on $node_arch\"}" ] || fail "$arch, against its own tarvexd: got $got"
  ok "$arch: the package's own $arch tarvexd serves the $arch addon"
  # A host script that runs the package's ARM daemon under qemu stands in for
  # it, named by TARVEXD: the emulated Node starts what it spawns through the
  # host kernel.
  printf '#!/bin/sh\nexec env QEMU_CPU=%q QEMU_LD_PREFIX=%q %q %q "$@"\n' "$cpu" "$root" "$qemu" "$daemon" >"$work/tarvexd-$arch"
  chmod +x "$work/tarvexd-$arch"
  version="$("$repo/build/tarvexd" --version)"
  got="$(in_app TARVEXD="$work/tarvexd-$arch" TARVEX_IPC_LIBRARY=stand-in "${node[@]}" node_modules/.bin/tarvexd --version)"
  [ "$got" = "$version" ] || fail "$arch: the tarvexd bin says '$got', not '$version'"
  ok "$arch: the package's tarvexd bin runs under the $arch Node: $got"
  cp "$repo/test/package/testing_suite.js" "$app/service.test.js"
  # Run as a file: --test would start its own node, the ARM binary, directly.
  in_app TARVEXD="$work/tarvexd-$arch" TARVEX_IPC_LIBRARY=stand-in timeout -k 10 300 \
    "${node[@]}" service.test.js >"$work/testing-$arch.log" 2>&1 ||
    fail "$arch: the node:test suite using tarvex/testing (failed, or ran over 300 s): $(cat "$work/testing-$arch.log")"
  ok "$arch: a node:test suite of its own uses tarvex/testing under the $arch Node"
}

# The architectures side by side, each into a log of its own printed in
# order: each keeps about one core busy, starting one emulated Node after
# another. What one starts it ends itself; the daemon above stays.
checks=()
for arch in "${arches[@]}"; do
  (
    pids=()
    trap end_started EXIT
    check_device "$arch"
  ) >"$work/device-$arch.out" 2>&1 &
  checks+=($!)
done
failed=()
for i in "${!arches[@]}"; do
  wait "${checks[$i]}" || failed+=("${arches[$i]}")
  cat "$work/device-${arches[$i]}.out"
done
[ ${#failed[@]} -eq 0 ] || fail "on ${failed[*]}: see above"
echo "the device's library wins"
