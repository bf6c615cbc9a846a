#!/usr/bin/env bash
# scripts/run without a display ends at once with one line that says so,
# before it installs or builds anything (Qt would abort only after the build).
set -euo pipefail
root=$1
out=$(mktemp)
scratch=$(mktemp -d)  # a build folder that must stay empty
trap 'rm -rf "$out" "$scratch"' EXIT
status=0
env -u DISPLAY -u WAYLAND_DISPLAY VL_BUILD_DIR="$scratch/build" \
  timeout 20 bash "$root/scripts/run" >"$out" 2>&1 || status=$?
if [ "$status" -ne 1 ]; then
  echo "FAIL: scripts/run ended with $status, not 1"; cat "$out"; exit 1
fi
if [ "$(wc -l <"$out")" -ne 1 ] || ! grep -q '^run: no display' "$out"; then
  echo "FAIL: expected the one no-display line, got:"; cat "$out"; exit 1
fi
if [ -e "$scratch/build" ]; then
  echo "FAIL: scripts/run started a build"; exit 1
fi
echo "PASS"
