#!/usr/bin/env bash
# Renews the reference checksums of both programs from the release build:
# every Output file, the console, and the run log without its two trailer
# lines (the date and time of the run). Only for a change that is meant to
# move the numbers; say why in its commit.
# Usage: bash tests/program/renew_golden.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for prog in solver_a solver_b; do
  run=$(mktemp -d)
  bash "$root/tests/run_program.sh" "$build/apps/$prog/$prog" "$run"
  [ "$(cat "$run/status.txt")" = 0 ] || { echo "$prog failed" >&2; exit 1; }
  (
    cd "$run"
    LC_ALL=C sha256sum Output/*.txt console.txt | grep -v ' Output/Logfile.txt$'
    echo "$(head -n -2 Output/Logfile.txt | sha256sum | cut -d' ' -f1)  Logfile.txt without its trailer"
  ) >"$root/tests/program/golden/$prog.sha256"
  rm -rf "$run"
done
