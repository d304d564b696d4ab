# shellcheck shell=bash
# Sourced: wait_listening LOG PID [TENTHS] waits until the process PID (a
# daemon started with its stdout to file LOG) says "listening on", for at
# most TENTHS tenths of a second (default 100). Returns 0 once it does, 1 when
# the time ran out, 2 when the process ended first.
wait_listening() {
  local log=$1 pid=$2 _
  for _ in $(seq "${3:-100}"); do
    if grep -q "listening on" "$log" 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      # It may have said so just before it ended.
      if grep -q "listening on" "$log" 2>/dev/null; then return 0; fi
      return 2
    fi
    sleep 0.1
  done
  return 1
}
