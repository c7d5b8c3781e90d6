#!/usr/bin/env bash
# The main job on an embedded default: runs what the suite can do so far in a
# private state folder, so nothing on the machine is touched.
set -euo pipefail
build=${1:?build folder}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export VESK_ROOT=$root
# Certificates first: what a user of a PKI suite comes for; then the
# algorithms behind them and the runtime underneath.
for step in certdemo/vesk-certdemo algdemo/vesk-algdemo veskdemo/vesk-demo; do
  program="$build/tools/$step"
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program"
done
# Then a card, the suite's reason to exist: a simulated one behind a private
# pcscd, read and used through the session manager and its card server.
"$(dirname "$0")/demo_card.sh" "$build"
