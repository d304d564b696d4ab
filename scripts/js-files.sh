# shellcheck shell=bash
# Sourced: which JavaScript test files a run takes, and run_test_files.
#
# A file's class comes from its name, test/js/SUBJECT[_TOPIC].LEVEL.test.js
# (docs/development.md, "Tests"), so that a new file is classified by itself.
# The subjects interface, client, loader and shape, and any subject not named
# below, are the addon, its loader and the native client:
#   runtime  at level unit or process: the addon as Node.js loads it and ends
#            it (loading, exits, workers, preloads, the C++ runtime). Their
#            outcome can differ with the architecture and with the Node.js
#            build: every runtime.
#   addon    at the other levels (fake, hostile, daemon): the addon and the
#            library at work in one process. Their outcome can differ with
#            the architecture and the Node.js version: every x64 Node.js and
#            one Node.js per architecture under emulation (the cross stages).
# The others:
#   testing  tarvex/testing (simulator): JavaScript over the daemon's
#            test-double side (its control channel, faults, latency, call
#            log); under emulation too the daemon is the native x64 tarvexd.
#            Every x64 Node.js and the sanitizers.
#   cli      the command line (cli, diagnose) and the tarvexd launcher (npx):
#            JavaScript processes over the addon and the daemon, whose
#            native code the classes above run. Every x64 Node.js.
#   docs     the manual's checks (docs, messages at level unit): files read,
#            no native code. Every x64 Node.js.
js_file_class() { # FILE
  local name=${1##*/} subject level
  name=${name%.test.js}
  level=${name##*.}
  subject=${name%%.*}
  subject=${subject%%_*}
  case "$subject:$level" in
    docs:unit | messages:unit) echo docs ;;
    simulator:*) echo testing ;;
    cli:* | diagnose:* | npx:* | record:* | ui:* | tarvexd:*) echo cli ;;
    recording:* | control:* | replay:* | package:*) echo tools ;;
    *:unit | *:process) echo runtime ;;
    *) echo addon ;;
  esac
}

# js_test_files SCOPE: the files of test/js/ a run of that scope takes, one a
# line. all: every file (the x64 runs); cross: the runtime and addon classes
# (one emulated Node.js per architecture); runtime: the runtime class (the
# other emulated Node.js builds); sanitized: the runtime, addon and testing
# classes. TARVEX_JS_SCOPE=all overrides any scope, for a whole-suite run
# anywhere.
js_test_files() { # SCOPE
  local scope=${TARVEX_JS_SCOPE:-$1} file class
  case "$scope" in all | cross | runtime | sanitized) ;; *) echo "js_test_files: unknown scope $scope" >&2; return 2 ;; esac
  for file in test/js/*.test.js; do
    class=$(js_file_class "$file")
    case "$scope:$class" in
      all:* | cross:runtime | cross:addon | runtime:runtime | sanitized:runtime | sanitized:addon | sanitized:testing) echo "$file" ;;
    esac
  done
}

# run_test_files NODE-COMMAND SCOPE [OPTION...] runs each file of that scope
# on its own under that Node command, a string such as
# "qemu-arm /sysroot/usr/bin/node": directly, not under --test, whose runner
# would start process.execPath (for qemu, the ARM binary) itself.
# Prints "== FILE" before each, "== FAILED: FILE" after each that fails and
# "== FILE took N s" after each;
# false when any failed. Each file and test is bounded (scripts/js-bounds.sh),
# to turn a hang into a failure that names it.
# shellcheck source=scripts/js-bounds.sh
. scripts/js-bounds.sh
run_test_files() {
  local command=$1 scope=$2 file failed=0 files started
  shift 2
  files="$(js_test_files "$scope")" || return 2
  for file in $files; do
    echo "== $file"
    started=$(date +%s)
    run_js_file "$command" "$file" "$@" || {
      echo "== FAILED: $file"
      failed=1
    }
    echo "== $file took $(($(date +%s) - started)) s"
  done
  return "$failed"
}
