#!/usr/bin/env bash
# The main job on an embedded default: runs what the suite can do so far in a
# private state folder, so nothing on the machine is touched.
set -euo pipefail
build=${1:?build folder}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export VESK_ROOT=$root
ran=0
for step in "$build"/tools/*/vesk-*; do
  [ -x "$step" ] || continue
  echo "== $(basename "$step")"
  "$step"
  ran=1
done
[ $ran -eq 1 ] || echo "nothing to run yet"
