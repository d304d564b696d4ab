# shellcheck shell=bash
# Sourced: run_test_files NODE-COMMAND [OPTION...] runs each JavaScript test
# file (test/js/*.test.js) on its own under that Node command, a string such
# as "qemu-arm /sysroot/usr/bin/node": directly, not under --test, whose
# runner would start process.execPath (for qemu, the ARM binary) itself.
# Prints "== FILE" before each and "== FAILED: FILE" after each that fails;
# false when any failed. A file gets $TARVEX_FILE_TIMEOUT seconds (default
# 300), to turn a hang into a failure.
run_test_files() {
  local -a node
  local file failed=0
  read -r -a node <<<"$1"
  shift
  for file in test/js/*.test.js; do
    echo "== $file"
    timeout -k 10 "${TARVEX_FILE_TIMEOUT:-300}" "${node[@]}" "$@" "$file" || {
      echo "== FAILED: $file"
      failed=1
    }
  done
  return "$failed"
}
