# Sourced: how long one JavaScript test and one test file may take, and the
# Node options that hold them to it. A test or hook that names no timeout of
# its own gets TARVEX_TEST_TIMEOUT_MS (test/js/support/bounds.js); a file gets
# TARVEX_FILE_TIMEOUT seconds (Node's runner, or `timeout` for a file run on
# its own). Both are far beyond what any test needs even under qemu on two
# busy cores: they only turn a hang into a failure that names the test.
: "${TARVEX_TEST_TIMEOUT_MS:=120000}"
: "${TARVEX_FILE_TIMEOUT:=300}"
export TARVEX_TEST_TIMEOUT_MS TARVEX_FILE_TIMEOUT

# js_bound_options NODE [ARG...]: one option a line, for that Node command
# running test files. --test-force-exit (Node 20.14 and 22 on) ends a file once
# its tests are done, though a test that timed out left a handle open.
js_bound_options() {
  echo "--require=$PWD/test/js/support/bounds.js"
  if "$@" --test-force-exit -e 0 >/dev/null 2>&1; then echo --test-force-exit; fi
}

# js_bound_cache NODE-COMMAND: js_bound_options into js_bound_cached, asked
# once per Node command, since under qemu every start of Node is slow.
js_bound_cache() {
  local -a node
  [ "${js_bound_for:-}" != "$1" ] || return 0
  read -r -a node <<<"$1"
  readarray -t js_bound_cached < <(js_bound_options "${node[@]}")
  js_bound_for=$1
}

# run_js_file NODE-COMMAND FILE [OPTION...]: runs one test file directly
# (not under --test), bounded; says so when the file ran out of time.
run_js_file() {
  local -a node options
  read -r -a node <<<"$1"
  local command=$1 file=$2 status=0 test_ms=$TARVEX_TEST_TIMEOUT_MS file_s=$TARVEX_FILE_TIMEOUT
  shift 2
  # Under qemu the bounds are doubled, and the tests' own waits
  # (test/js/support/wait.js) four times as long.
  local wait_scale=1
  case "${node[0]}" in qemu-*) test_ms=$((test_ms * 2)) file_s=$((file_s * 2)) wait_scale=4 ;; esac
  js_bound_cache "$command"
  options=("${js_bound_cached[@]}")
  TARVEX_TEST_TIMEOUT_MS=$test_ms TARVEX_WAIT_SCALE=$wait_scale timeout -k 10 "$file_s" "${node[@]}" "${options[@]}" "$@" "$file" || status=$?
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "== TIMED OUT: $file took over $file_s s and was stopped"
  elif [ "$status" -gt 128 ]; then
    echo "== KILLED: $file died of signal $((status - 128)) ($(kill -l "$((status - 128))" 2>/dev/null || echo unknown))"
  fi
  return "$status"
}
