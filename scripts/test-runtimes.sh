#!/usr/bin/env bash
# Usage: scripts/test-runtimes.sh
# The package under Bun and Deno, as their users get it: both runtimes
# installed from their npm packages (their binaries come as optional
# dependencies) into .cache/runtimes/, the x64 build packed the way the
# tarball lays it out and installed into a new project, and the smoke checks
# of test/runtimes/ run there under Node.js, Bun and Deno against a tarvexd of
# this script's own, ended by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
BUN_VERSION=1.2.23
DENO_VERSION=2.9.6
# shellcheck source=scripts/lib/scratch.sh
. scripts/lib/scratch.sh tarvex-runtimes

# Installs npm package $1@$2 into .cache/runtimes/$1-$2 once; the folder
# appears whole or not at all, so that worktrees sharing .cache never see a
# half-done install.
install_runtime() {
  local dir="${TARVEX_RUNTIME_CACHE:-$repo/.cache/runtimes}/$1-$2"
  if [ ! -x "$dir/node_modules/.bin/$1" ]; then
    local part
    mkdir -p "$(dirname "$dir")"
    part="$(mktemp -d "$dir.part-XXXXXX")"
    (cd "$part" && npm init -y >/dev/null &&
      npm install --no-audit --no-fund --loglevel=error "$1@$2" >&2)
    mv -T "$part" "$dir" 2>/dev/null || rm -rf "$part" # another one got there first
  fi
  echo "$dir/node_modules/.bin/$1"
}
bun="$(install_runtime bun "$BUN_VERSION")"
deno="$(install_runtime deno "$DENO_VERSION")"
ok "bun $("$bun" --version), $("$deno" --version | head -n 1)"

scripts/build.sh >/dev/null
stage="$work/stage"
mkdir -p "$stage/prebuilds/linux-x64" "$stage/standin/linux-x64"
cp -r package.json LICENSE README.md CHANGELOG.md bin docs lib "$stage/"
cp build/tarvex.node "$stage/prebuilds/linux-x64/node.napi.glibc.node"
cp build/libDUVA_IPC_NS_API.so build/tarvexd "$stage/standin/linux-x64/"
tarball="$(cd "$stage" && npm pack --silent --pack-destination "$work" | tail -n 1)"
app="$work/app"
mkdir "$app"
(cd "$app" && npm init -y >/dev/null &&
  npm install --no-audit --no-fund --loglevel=error "$work/$tarball")
cp test/runtimes/smoke.cjs "$app/"
ok "packed and installed $tarball"

clean_env=(env -u TARVEX_ADDON -u TARVEX_IPC_LIBRARY -u TARVEXD -u LD_LIBRARY_PATH)
socket="$work/IPC_NS_Socket.uds"
start_listening "$work/tarvexd.log" "$app/node_modules/tarvex/standin/linux-x64/tarvexd" --socket "$socket"

# Deno needs --allow-ffi for any native addon; the loader reads files and
# the environment.
runners=(
  "Node.js|node"
  "Bun $BUN_VERSION|$bun"
  "Deno $DENO_VERSION|$deno run --allow-ffi --allow-read --allow-env"
)
failed=0
for runner in "${runners[@]}"; do
  name=${runner%%|*}
  read -r -a command <<<"${runner#*|}"
  echo "== $name"
  # Bounded even if the runtime hangs before the checks' own guard is armed.
  if ! (cd "$app" && "${clean_env[@]}" NO_COLOR=1 timeout 120 "${command[@]}" smoke.cjs "$socket"); then
    echo "FAIL: the smoke checks under $name" >&2
    failed=1
  fi
done

echo "== Deno without --allow-ffi"
cat >"$app/load.cjs" <<'JS'
try {
  require('tarvex');
  console.log('loaded');
} catch (error) {
  console.log(`${error.code}: ${error.message}`);
}
JS
said="$(cd "$app" && "${clean_env[@]}" NO_COLOR=1 timeout 120 "$deno" run --allow-read --allow-env load.cjs)"
if [[ "$said" == "TARVEX_RUNTIME_PERMISSIONS: tarvex: Deno $DENO_VERSION did not let the package load: it needs --allow-ffi"* ]] &&
  [ "$(wc -l <<<"$said")" = 1 ]; then
  ok "one line says what Deno needs: ${said#*: }"
else
  echo "FAIL: Deno without --allow-ffi said: $said" >&2
  failed=1
fi
[ "$failed" = 0 ] || exit 1
ok "the package works under Node.js, Bun $BUN_VERSION and Deno $DENO_VERSION"
