#!/usr/bin/env bash
# Usage: scripts/slowest-tests.sh LOG [N]
# The N (default 20) slowest tests in the log of a JavaScript run, with the
# spec reporter (scripts/test-js.sh, the cross stages, build-ci/*.log) or
# TAP (the Node matrix's build-matrix/*.log): each
# test's seconds, its file (where the log names it, as the runs of
# scripts/lib/js-files.sh do) and its name, slowest first. Suites count as the
# sum of their tests, so only tests that contain no others are listed.
set -euo pipefail
log="${1:?usage: $0 LOG [N]}"
awk '
  /^== test\/js\/[^ ]*$/ { file = $2; sub("^test/js/", "", file); next }
  { line = $0 }
  # TAP: "ok N - name", then its duration_ms, then whether it is a test.
  /^ *(not )?ok [0-9]+ - / { tap = line; sub(/^ *(not )?ok [0-9]+ - /, "", tap); next }
  /^ *duration_ms: / { tap_ms = $2; next }
  /^ *type: .test.$/ { printf "%8.1f  %-38s %s\n", tap_ms / 1000, (file == "" ? "-" : file), tap; next }
  /^ *▶/ { next }
  /(✔|✖).*\([0-9.]+ms\)$/ {
    match(line, /\([0-9.]+ms\)$/); ms = substr(line, RSTART + 1, RLENGTH - 4)
    indent = match(line, /[^ ]/) - 1
    sub(/ \([0-9.]+ms\)$/, "", line); sub(/^ *(✔|✖) */, "", line)
    # A suite ends with its own line after its tests, one level out.
    if (indent < last_indent) { last_indent = indent; next }
    last_indent = indent
    printf "%8.1f  %-38s %s\n", ms / 1000, (file == "" ? "-" : file), line
  }' "$log" | sort -rn | head -n "${2:-20}"
