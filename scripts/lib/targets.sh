# shellcheck shell=bash disable=SC2034 # the target_ variables are for the caller
# Sourced: the architectures of scripts/targets.txt.
#   target_names [cross]  every name, or only the cross-built ones, one a line
#   target_usage          "armhf|arm64", for usage lines
#   load_target NAME      sets target_triplet, target_processor, target_debian,
#                         target_qemu, target_cpu, target_node, target_dist,
#                         target_prebuild, target_addon (the addon's file name),
#                         target_class, target_machine, target_interp and
#                         target_sysroot (space-separated); false for an
#                         unknown name
targets_file="$(dirname "${BASH_SOURCE[0]}")/../targets.txt"

target_names() {
  awk -v only="${1:-}" '!/^#/ && NF && (only != "cross" || $5 != "-") {print $1}' "$targets_file"
}

target_usage() { target_names cross | paste -sd '|'; }

load_target() {
  local row name tags
  row="$(awk -v want="$1" '!/^#/ && $1 == want {
    for (i = 1; i <= NF; i++) printf "%s%s", ($i == "-" ? "" : $i), (i < NF ? "|" : "\n") }' "$targets_file")"
  [ -n "$row" ] || return 1
  # "|", not a tab: read would close up on empty columns between tabs.
  IFS='|' read -r name target_triplet target_processor target_debian target_qemu target_cpu target_node \
    target_dist target_prebuild tags target_class target_machine target_interp target_sysroot <<<"$row"
  # qemu refuses an empty QEMU_CPU, and its default differs by architecture.
  if [ -n "$target_qemu" ] && [ -z "$target_cpu" ]; then
    echo "$targets_file: $1 names a qemu but no cpu" >&2
    return 1
  fi
  target_addon="node.$tags.node"
  target_sysroot="${target_sysroot//,/ }"
}

# load_target for the cross-built NAME $1, or the usage line (its
# arguments after the name: $2) and exit 2.
need_cross_target() {
  if [ -z "$1" ] || ! target_names cross | grep -qxF -- "$1"; then
    echo "usage: $0 $(target_usage)${2:+ $2}" >&2
    exit 2
  fi
  load_target "$1"
}
