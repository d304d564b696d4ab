# shellcheck shell=bash
# Sourced: which JavaScript test files a run takes, and run_test_files.
#
# A file's class comes from its name, test/js/SUBJECT[_TOPIC].LEVEL.test.js
# (docs/development.md, "Tests"), so that a new file is classified by itself.
# The subjects interface, client, loader and shape, and any subject not named
# below, are the addon, its loader and the native client:
#   runtime  how Node.js loads the addon and ends it: level process without a
#            topic (loading, exits), interface's process-level topics
#            (workers, a failing malloc) and shape (what the module exports).
#            Their outcome can differ with the architecture and with the
#            Node.js build: every runtime.
#   addon    the addon and the library at work: levels fake, hostile and
#            daemon, and the loader's and the client's process-level topics
#            (the library files the loader finds, the process's connection
#            slots, the README's example). Their outcome can differ with the
#            architecture and the Node.js version: every x64 Node.js and one
#            Node.js per architecture under emulation (the cross stages).
#   js       level unit: plain JavaScript over fakes, no native code. Every
#            x64 Node.js.
# The others:
#   testing  tarvex/testing (simulator): JavaScript over the daemon's
#            test-double side (its control channel, faults, latency, call
#            log); under emulation too the daemon is the native x64 tarvexd.
#            Every x64 Node.js and the sanitizers.
#   cli      the command line (cli, diagnose), its commands of their own
#            (record, ui) and the tarvexd launcher: JavaScript processes over
#            the addon and the daemon, whose native code the classes above
#            run. Every x64 Node.js.
#   tools    the recording format, the control channel, replay, packing:
#            JavaScript over files and the daemon. Every x64 Node.js.
#   docs     the manual's checks (docs, messages at level unit): files read,
#            no native code. Every x64 Node.js.
js_file_class() { # FILE
  local name=${1##*/} subject topic level
  name=${name%.test.js}
  level=${name##*.}
  subject=${name%%.*}
  topic=${subject#*_}
  [ "$topic" != "$subject" ] || topic=""
  subject=${subject%%_*}
  case "$subject:$level" in
    docs:unit | messages:unit) echo docs ;;
    simulator:*) echo testing ;;
    cli:* | diagnose:* | npx:* | record:* | ui:* | tarvexd:*) echo cli ;;
    recording:* | control:* | replay:* | package:*) echo tools ;;
    shape:*) echo runtime ;;
    *:unit) echo js ;;
    interface:process) echo runtime ;;
    *:process) if [ -z "$topic" ]; then echo runtime; else echo addon; fi ;;
    *) echo addon ;;
  esac
}

# js_test_files SCOPE: the files of test/js/ a run of that scope takes, one a
# line, the process-level ones first (the slowest, where files run side by
# side). all: every file (the x64 runs); service: the runtime, addon, js and
# testing classes, what a service loads (the x64 Node.js builds of the matrix
# but the oldest); cross: the runtime and addon classes (one emulated Node.js
# per architecture); runtime: the runtime class (the other emulated Node.js
# builds); sanitized: the runtime, addon and testing classes. TARVEX_JS_SCOPE=all overrides any scope, for a whole-suite
# run anywhere.
js_test_files() { # SCOPE
  local scope=${TARVEX_JS_SCOPE:-$1} file class
  case "$scope" in all | service | cross | runtime | sanitized) ;; *) echo "js_test_files: unknown scope $scope" >&2; return 2 ;; esac
  for file in test/js/*.process.test.js test/js/*.test.js; do
    class=$(js_file_class "$file")
    case "$scope:$class" in
      all:* | service:runtime | service:addon | service:js | service:testing | cross:runtime | cross:addon | runtime:runtime | sanitized:runtime | sanitized:addon | sanitized:testing) echo "$file" ;;
    esac
  done | awk '!seen[$0]++'
}

# run_test_files NODE-COMMAND SCOPE [OPTION...] runs each file of that scope
# on its own under that Node command, a string such as
# "qemu-arm /sysroot/usr/bin/node": directly, not under --test, whose runner
# would start process.execPath (for qemu, the ARM binary) itself.
# TARVEX_JS_FILE_JOBS files at a time (default 1), each into a log of its
# own; the logs are printed whole, in the files' order, each as soon as those
# before it are. Prints "== FILE" before each, "== FAILED: FILE" after each
# that fails and "== FILE took N s" after each; false when any failed. Each
# file and test is bounded (scripts/lib/js-bounds.sh), to turn a hang into a
# failure that names it.
# shellcheck source=scripts/lib/js-bounds.sh
. scripts/lib/js-bounds.sh
run_test_files() {
  local command=$1 scope=$2 jobs=${TARVEX_JS_FILE_JOBS:-1} failed=0 i shown=0 out status
  local -a files
  shift 2
  readarray -t files < <(js_test_files "$scope") || return 2
  [ ${#files[@]} -gt 0 ] || return 2
  out="$(mktemp -d)"
  # Asked once here, not in each file's subshell: under qemu every start of Node is slow.
  js_bound_cache "$command"
  for i in "${!files[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
      wait -n || true
      show_finished_files
    done
    run_one_test_file "$out/$i.status" "$command" "${files[$i]}" "$@" >"$out/$i.log" 2>&1 &
  done
  wait || true
  show_finished_files
  rm -rf "$out"
  return "$failed"
}
# Prints, in order, the logs of the files from $shown on that have ended.
show_finished_files() {
  while [ "$shown" -lt ${#files[@]} ] && [ -f "$out/$shown.status" ]; do
    cat "$out/$shown.log"
    read -r status <"$out/$shown.status"
    [ "$status" = 0 ] || failed=1
    shown=$((shown + 1))
  done
}
run_one_test_file() { # STATUS-FILE NODE-COMMAND FILE [OPTION...]
  local status_file=$1 started status=0
  shift
  echo "== $2"
  started=$(date +%s)
  run_js_file "$@" || {
    status=$?
    echo "== FAILED: $2"
  }
  echo "== $2 took $(($(date +%s) - started)) s"
  # Whole or not at all, for the reader that polls for it.
  echo "$status" >"$status_file.part" && mv "$status_file.part" "$status_file"
}
