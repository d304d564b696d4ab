# Sourced by the package and device tests: the checks of the tarvex command
# line from an installed package. The caller defines tarvex_run ARGS... (runs
# the installed bin/tarvex.js as the machine under test would) and has $work,
# fail, ok and start_listening (scripts/lib/scratch.sh).
# With cli_emulated=1 (the device test, under qemu) the checks of what is
# JavaScript alone, the same on every architecture and made on x64 by the
# package test (help, version, usage errors, doctor's JSON), are left out:
# each start of the emulated Node costs seconds.
cli_emulated=${cli_emulated:-0}
json_said="; --json parses"
[ "$cli_emulated" != 1 ] || json_said=""

# Runs tarvex; its output in $cli_out and $cli_err, its exit code in $cli_code.
# Files of its own for each run: the device test checks architectures side
# by side in one $work.
cli() {
  local out err
  out="$(mktemp -p "$work" cli-out.XXXXXX)" err="$(mktemp -p "$work" cli-err.XXXXXX)"
  cli_code=0
  tarvex_run "$@" >"$out" 2>"$err" || cli_code=$?
  cli_out="$(cat "$out")"
  cli_err="$(cat "$err")"
  rm -f "$out" "$err"
}
cli_expect() { # code, what
  [ "$cli_code" = "$1" ] || fail "$2: exit code $cli_code, not $1; out: $cli_out; err: $cli_err"
}
has() { # text, wanted, what
  grep -qF -- "$2" <<<"$1" || fail "$3 lacks '$2': $1"
}
json_ok() { # JSON text: prints its "ok"
  node -e 'const o = JSON.parse(require("fs").readFileSync(0, "utf8")); console.log(o.ok)' <<<"$1"
}

# No library anywhere: help, version and usage work; read and doctor say what
# is missing, with no stack trace. $2: the addon's folder, as it is named.
cli_without_library() { # label, addon folder
  local label=$1 folder=$2
  if [ "$cli_emulated" != 1 ]; then
    cli --help
    cli_expect 0 "$label: tarvex --help without a library"
    has "$cli_out" "tarvex doctor" "$label: --help"
    cli --version
    cli_expect 0 "$label: tarvex --version without a library"
    cli write only-a-name
    cli_expect 2 "$label: a usage error without a library"
    ok "$label: --help, --version and usage errors work without the library"
  fi
  cli read speed
  cli_expect 4 "$label: tarvex read without a library"
  has "$cli_err" "tarvex: cannot load libDUVA_IPC_NS_API.so" "$label: tarvex read's message"
  if grep -qE '^\s+at |cannot open shared object' <<<"$cli_err"; then fail "$label: a stack or the linker's words: $cli_err"; fi
  ok "$label: tarvex read without the library: exit code 4, no stack trace"
  cli doctor
  cli_expect 4 "$label: tarvex doctor without a library"
  has "$cli_out" "library     FAIL  cannot load libDUVA_IPC_NS_API.so" "$label: doctor"
  has "$cli_out" "1. beside the addon, in $folder: no libDUVA_IPC_NS_API.so" "$label: doctor"
  has "$cli_out" "2. the system library path" "$label: doctor"
  printf '%s\n' "$cli_out" >"$work/doctor-broken-$label.txt"
  echo "tarvex doctor, $label, no library:"
  sed 's/^/    /' "$work/doctor-broken-$label.txt"
  if [ "$cli_emulated" != 1 ]; then
    cli doctor --json
    [ "$(json_ok "$cli_out")" = false ] || fail "$label: doctor --json without a library: $cli_out"
  fi
  ok "$label: tarvex doctor names the missing library and the places tried$json_said"
}

# Only a versioned file where the linker looks: the message and doctor name
# it, with the ln -s that makes it usable.
cli_versioned_only() { # label, the ln -s command expected
  local label=$1 fix=$2
  cli read speed
  cli_expect 4 "$label: read with only a versioned library"
  has "$cli_err" "to fix it: $fix" "$label: the versioned library's message"
  cli doctor
  has "$cli_out" "fix: $fix" "$label: doctor with only a versioned library"
  ok "$label: a .so.1-only library is named, with: $fix"
}

cli_all_well() { # label, the library's path, socket
  local label=$1 library=$2 socket=$3
  cli doctor --socket "$socket"
  cli_expect 0 "$label: doctor when all is well"
  grep -q "^library     ok    .*$library[^:]*: SONAME libDUVA_IPC_NS_API.so" <<<"$cli_out" || fail "$label: doctor's library: $cli_out"
  has "$cli_out" "socket      ok    $socket: a socket of" "$label: doctor"
  has "$cli_out" "all is well" "$label: doctor"
  printf '%s\n' "$cli_out" >"$work/doctor-good-$label.txt"
  echo "tarvex doctor, $label, all well:"
  sed 's/^/    /' "$work/doctor-good-$label.txt"
  if [ "$cli_emulated" != 1 ]; then
    cli doctor --json --socket "$socket"
    [ "$(json_ok "$cli_out")" = true ] || fail "$label: doctor --json: $cli_out"
  fi
  ok "$label: tarvex doctor passes, naming $library and $socket$json_said"
}

cli_too_long() { # label, socket
  local label=$1 socket=$2
  cli write long "$(printf 'x%.0s' $(seq 60))" --socket "$socket"
  cli_expect 0 "$label: writing a 60-byte value"
  cli read long --socket "$socket"
  cli_expect 1 "$label: reading a 60-byte value"
  has "$cli_err" "Couldn't read long: the value is longer than a read can return (49 bytes) (status -7)" "$label: the read"
  ok "$label: a 60-byte value's read says it is too long"
}

ms_now() { echo $(($(date +%s%N) / 1000000)); }

# A stopped daemon (SIGSTOP, by its PID; SIGCONT before anything is judged):
# --timeout 500 ends read, write and doctor with exit code 5, soon after the
# timeout beyond what a live read takes.
cli_bounded() { # label, live socket, daemon command...
  local label=$1 live=$2
  shift 2
  local stopped="$work/stopped-$label.uds" pid began took base codes=""
  start_listening "$work/stopped-$label.log" "$@" --socket "$stopped" --quiet
  pid=${pids[-1]}
  began=$(ms_now)
  cli read speed --timeout 500 --socket "$live"
  base=$(($(ms_now) - began))
  kill -STOP "$pid"
  began=$(ms_now)
  DV_IPC_NS_TIMEOUT_MS=600000 cli read speed --timeout 500 --socket "$stopped"
  took=$(($(ms_now) - began))
  codes="$cli_code"
  local err="$cli_err"
  DV_IPC_NS_TIMEOUT_MS=600000 cli write speed 1 --timeout 500 --socket "$stopped"
  codes="$codes $cli_code"
  DV_IPC_NS_TIMEOUT_MS=600000 cli doctor --timeout 500 --socket "$stopped"
  codes="$codes $cli_code"
  kill -CONT "$pid"
  [ "$codes" = "5 5 5" ] || fail "$label: read, write and doctor against a stopped daemon exited $codes; $cli_out"
  [ "$err" = "tarvex: the driver did not answer within 500 ms" ] || fail "$label: the timeout's line: $err"
  # Under emulation on a busy machine Node's start alone varies by seconds,
  # so the allowance grows with the live read's time; a timeout not applied
  # would still wait for the 600 s one.
  local allowance=$((base > 1500 ? base : 1500))
  [ $((took - base)) -lt "$allowance" ] || fail "$label: --timeout 500 took ${took} ms (a live read ${base} ms)"
  ok "$label: --timeout 500 against a stopped daemon: exit code 5 after ${took} ms (a live read: ${base} ms)"
}
