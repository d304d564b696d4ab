# shellcheck shell=bash
# Sourced: run_test_files NODE-COMMAND [OPTION...] runs each JavaScript test
# file (test/js/*.test.js) on its own under that Node command, a string such
# as "qemu-arm /sysroot/usr/bin/node": directly, not under --test, whose
# runner would start process.execPath (for qemu, the ARM binary) itself.
# Prints "== FILE" before each and "== FAILED: FILE" after each that fails;
# false when any failed. Each file and test is bounded (scripts/js-bounds.sh),
# to turn a hang into a failure that names it.
# shellcheck source=scripts/js-bounds.sh
. scripts/js-bounds.sh
run_test_files() {
  local command=$1 file failed=0
  shift
  for file in test/js/*.test.js; do
    echo "== $file"
    run_js_file "$command" "$file" "$@" || {
      echo "== FAILED: $file"
      failed=1
    }
  done
  return "$failed"
}
