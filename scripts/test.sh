#!/usr/bin/env bash
# Builds everything and runs the whole test suite, then the static analysis
# and the sanitizer stage:
#   1. Release build in build/ and every CTest test;
#   2. clang-tidy (checks in .clang-tidy) on the project's own sources, and
#      its naming check on the tests and benchmarks, any warning failing the
#      stage;
#   3. lint: pyflakes on the Python files of tools/, tests/ and bench/, and
#      clang-format (the root .clang-format) on the C++ sources, any finding
#      failing the stage;
#   4. a build with AddressSanitizer and UndefinedBehaviorSanitizer in
#      build-asan/, running the unit tests, the console pause check, one
#      worker's allocation failure, the fault cases that stop before the end
#      of the solution, and one complete run of solver_b; any sanitizer
#      report fails the stage;
#   5. a build with ThreadSanitizer in build-tsan/ (clang, whose OpenMP
#      runtime tells ThreadSanitizer how its threads synchronise), running the
#      unit tests of the sweeps' schedulers, two models solved at once in one
#      process, the engine's tests (two solves'
#      teams at once among them) and a short household solve at 4 threads on
#      each scheduler; any report fails the stage.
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
mapfile -d '' sources < <(find model driver apps engine platform -name '*.cpp' -print0 | LC_ALL=C sort -z)
if ! printf '%s\0' "${sources[@]}" |
  xargs -0 -n1 -P"$jobs" clang-tidy -p build --quiet --warnings-as-errors='*' >"$tidylog" 2>&1; then
  grep -v 'warnings\? \(and [0-9]* errors\? \)\?generated\.$' "$tidylog" >&2 || true
  echo "clang-tidy: findings above" >&2
  exit 1
fi
# The tests and benchmarks follow the same naming convention.
mapfile -d '' others < <(find tests bench -name '*.cpp' -print0 | LC_ALL=C sort -z)
if ! printf '%s\0' "${others[@]}" |
  xargs -0 -n1 -P"$jobs" clang-tidy -p build --quiet --checks='-*,readability-identifier-naming' \
    --header-filter='.*/(tests|bench)/.*' --warnings-as-errors='*' >"$tidylog" 2>&1; then
  grep -v 'warnings\? \(and [0-9]* errors\? \)\?generated\.$' "$tidylog" >&2 || true
  echo "clang-tidy: naming findings above in the tests or benchmarks" >&2
  exit 1
fi
echo "clang-tidy: no findings in ${#sources[@]} files; names clean in ${#others[@]} test and benchmark files"

stage "lint"
# Debian's python3-pyflakes, under the interpreter it is installed for.
/usr/bin/python3 -c 'import pyflakes' 2>/dev/null || {
  echo "pyflakes is not installed (Debian package python3-pyflakes)" >&2
  exit 1
}
mapfile -d '' pyfiles < <(find tools tests bench -name '*.py' -not -path '*/__pycache__/*' -print0 |
  LC_ALL=C sort -z)
if ! /usr/bin/python3 -m pyflakes "${pyfiles[@]}" >&2; then
  echo "pyflakes: findings above" >&2
  exit 1
fi
command -v clang-format >/dev/null || {
  echo "clang-format is not installed (Debian package clang-format)" >&2
  exit 1
}
cxxdirs=()
for d in model driver apps tests bench engine platform; do
  [ -d "$d" ] && cxxdirs+=("$d")
done
mapfile -d '' cxxfiles < <(find "${cxxdirs[@]}" \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
  -print0 | LC_ALL=C sort -z)
if ! clang-format --dry-run -Werror "${cxxfiles[@]}"; then
  echo "clang-format: the files above are not formatted (clang-format -i FILE)" >&2
  exit 1
fi
echo "lint: pyflakes clean on ${#pyfiles[@]} Python files; clang-format clean on ${#cxxfiles[@]} C++ files"

stage "sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVERS_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs" --target unit_tests pauseprobe solver_a solver_b failnew
# Any report ends the process with a failing status (UBSan checks are also
# built not to recover); leaks are reported at exit.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan/tests/unit --output-on-failure -j"$jobs"
ctest --test-dir build-asan/tests/faults -R '^console_pause$' --output-on-failure
# One worker's allocation failing while the team's other threads compute.
ctest --test-dir build-asan/tests/faults -R '^worker_failure_solver_a$' --output-on-failure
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

stage "thread sanitizer"
command -v clang++ >/dev/null || {
  echo "clang++ is not installed (Debian packages clang and libomp-dev)" >&2
  exit 1
}
CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVERS_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target unit_tests engine_tests lsm
# The OpenMP runtime is not instrumented itself: its own accesses are left
# out, its synchronisation is reported to ThreadSanitizer by the runtime.
export TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1:exitcode=66
build-tsan/tests/unit/unit_tests --gtest_filter='ParallelSweep.*:LogMemo.*:Schedulers.*:Solves.*'
build-tsan/tests/engine/engine_tests
tsanout=build-tsan/runs
rm -rf "$tsanout"
mkdir -p "$tsanout"
for sched in team openmp; do
  mkdir -p "$tsanout/$sched"
  # One outer iteration: the run stops at that cap, status 4.
  status=0
  SOLVERS_SCHEDULER=$sched build-tsan/apps/lsm/lsm solve --threads 4 --set tol_Q=1e-2 \
    --set tol_V=1e-2 --set tol_teta=1e-4 --set max_outer=1 --out "$tsanout/$sched/out" \
    >"$tsanout/$sched/console.txt" 2>"$tsanout/$sched/stderr.txt" </dev/null || status=$?
  if [ "$status" != 4 ] || grep -q 'ThreadSanitizer' "$tsanout/$sched/stderr.txt"; then
    cat "$tsanout/$sched/stderr.txt" >&2
    echo "thread sanitizer: the household solve on the $sched scheduler failed" >&2
    exit 1
  fi
done
cmp "$tsanout/team/console.txt" "$tsanout/openmp/console.txt" || {
  echo "thread sanitizer: the two schedulers' consoles differ" >&2
  exit 1
}
echo "thread sanitizer: no reports"
