#!/usr/bin/env bash
# Builds everything and runs the whole test suite, then the static analysis
# and the sanitizer stage:
#   1. Release build in build/ and every CTest test;
#   2. clang-tidy (checks in .clang-tidy) on the project's own sources,
#      any warning failing the stage;
#   3. a build with AddressSanitizer and UndefinedBehaviorSanitizer in
#      build-asan/, running the unit tests, the console pause check, the
#      fault cases that stop before the end of the solution, and one complete
#      run of solver_b; any sanitizer report fails the stage.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

stage() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }

stage "build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

stage "clang-tidy"
command -v clang-tidy >/dev/null || {
  echo "clang-tidy is not installed (Debian package clang-tidy)" >&2
  exit 1
}
tidylog=$(mktemp)
trap 'rm -f "$tidylog"' EXIT
mapfile -d '' sources < <(find model driver apps -name '*.cpp' -print0 | LC_ALL=C sort -z)
if ! printf '%s\0' "${sources[@]}" |
  xargs -0 -n1 -P"$jobs" clang-tidy -p build --quiet --warnings-as-errors='*' >"$tidylog" 2>&1; then
  grep -v 'warnings\? \(and [0-9]* errors\? \)\?generated\.$' "$tidylog" >&2 || true
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: no findings in ${#sources[@]} files"

stage "sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVERS_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs" --target unit_tests pauseprobe solver_a solver_b
# Any report ends the process with a failing status (UBSan checks are also
# built not to recover); leaks are reported at exit.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan/tests/unit --output-on-failure -j"$jobs"
ctest --test-dir build-asan/tests/faults -R '^console_pause$' --output-on-failure
# The error paths (a file error thrown, caught, and the open files flushed at
# exit), compared with the release build's fixture runs.
for prog in solver_a solver_b; do
  for case in no_output output_is_file log_full log_fifo setup_dir setup_full teta_dir teta_full; do
    bash tests/faults/faultcase.sh "$PWD/build-asan/apps/$prog/$prog" "$PWD/build/runs/$prog" "$case"
  done
done
# One complete run: it must finish with status 0, leave no sanitizer report
# on standard error and write the reference files.
asanrun=build-asan/runs/solver_b
bash tests/run_program.sh "$PWD/build-asan/apps/solver_b/solver_b" "$asanrun"
if [ "$(cat "$asanrun/status.txt")" != 0 ] ||
  grep -q 'Sanitizer\|runtime error:' "$asanrun/stderr.txt"; then
  cat "$asanrun/stderr.txt" >&2
  echo "sanitizers: the complete run of solver_b failed (status $(cat "$asanrun/status.txt"))" >&2
  exit 1
fi
bash tests/program/check_golden.sh tests/program/golden/solver_b.sha256 "$asanrun" || {
  echo "sanitizers: the sanitized run of solver_b wrote other files than its reference checksums" >&2
  exit 1
}
echo "sanitizers: no reports; the complete run of solver_b matches its reference checksums"
