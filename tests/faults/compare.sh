# shellcheck shell=bash
# Helpers shared by the fault and determinism tests (sourced, not run).
# Each check compares a file of the run under test with the same file of the
# reference run (the fixture run of the program) and, on a mismatch, says
# which file and where it differs. Failures are counted in $failures.

failures=0
# Folders (with a trailing slash) cut from the paths that messages show.
shownroots=()

shown() {
  local p=$1 r
  for r in "${shownroots[@]}"; do p=${p#"$r"}; done
  printf '%s' "$p"
}

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Where two text files first differ, as one line of prose: the line number and
# both lines (CR shown as \r), or which one ends first.
describe() {
  local got=$1 ref=$2
  awk '
    function show(s) { gsub(/\r/, "\\r", s); return "\"" s "\"" }
    NR == FNR { ref[FNR] = $0; nref = FNR; next }
    {
      ngot = FNR
      if (!found && (FNR > nref || $0 != ref[FNR])) {
        found = 1
        if (FNR > nref) msg = "line " FNR " " show($0) " is past the reference end (" nref " lines)"
        else msg = "line " FNR " is " show($0) ", reference has " show(ref[FNR])
      }
    }
    END {
      if (!found && ngot < nref) msg = "ends after " ngot " lines, reference has " nref
      if (!found && ngot >= nref) msg = "same lines, different bytes (line ends or a last line without one)"
      print msg
    }' "$ref" "$got"
}

# expect_same GOT REF: byte-identical files.
expect_same() {
  local got=$1 ref=$2
  if [ ! -f "$got" ]; then
    fail "$(shown "$got") is missing (or not a regular file); the reference run has it"
  elif ! cmp -s -- "$got" "$ref"; then
    fail "$(shown "$got") differs from the reference run: $(describe "$got" "$ref")"
  fi
}

# expect_prefix GOT REF [EOL]: GOT is a leading part of REF that ends with a
# whole line (cut short by a fault, but with nothing half-written). Lines end
# with EOL, CR LF by default (the console's end with LF alone).
expect_prefix() {
  local got=$1 ref=$2 eol=${3:-$'\r\n'} size
  if [ ! -f "$got" ]; then
    fail "$(shown "$got") is missing (or not a regular file)"
    return
  fi
  size=$(stat -c %s -- "$got")
  if [ "$size" -gt "$(stat -c %s -- "$ref")" ] || ! cmp -s -n "$size" -- "$got" "$ref"; then
    fail "$(shown "$got") is not a leading part of the reference file: $(describe "$got" "$ref")"
  elif [ "$size" -gt 0 ] && ! cmp -s -- <(tail -c "${#eol}" -- "$got") <(printf '%s' "$eol"); then
    fail "$(shown "$got") ends inside a line (last bytes:$(tail -c 20 -- "$got" | od -An -c | tr -s ' \n' ' '))"
  fi
}

# expect_first_lines GOT REF N: GOT holds exactly the first N lines of REF.
expect_first_lines() {
  local got=$1 ref=$2 n=$3 cut
  cut=$(mktemp)
  head -n "$n" -- "$ref" >"$cut"
  if [ ! -f "$got" ]; then
    fail "$(shown "$got") is missing; expected the first $n lines of the reference file"
  elif ! cmp -s -- "$got" "$cut"; then
    fail "$(shown "$got") is not the first $n lines of the reference file: $(describe "$got" "$cut")"
  fi
  rm -f "$cut"
}

# expect_log_complete GOT REF: a finished run's log. Everything but the two
# stamp lines at the end must equal the reference; those must be well-formed.
expect_log_complete() {
  local got=$1 ref=$2 n a b
  if [ ! -f "$got" ]; then
    fail "$(shown "$got") is missing; the reference run has it"
    return
  fi
  n=$(($(linecount "$ref") - 2))
  a=$(mktemp)
  b=$(mktemp)
  head -n "$n" -- "$got" >"$a"
  head -n "$n" -- "$ref" >"$b"
  if ! cmp -s -- "$a" "$b" || [ "$(linecount "$got")" != "$((n + 2))" ]; then
    fail "$(shown "$got") (stamp lines aside) differs from the reference log: $(describe "$got" "$ref")"
  fi
  rm -f "$a" "$b"
  local stamp='[0-3][0-9]-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]'
  if [ "$(tail -n 2 -- "$got" | tr -d '\r' | grep -Ec "^The program (started|finished) at $stamp\$")" != 2 ]; then
    fail "$(shown "$got") does not end with the two stamp lines; it ends with: $(tail -n 2 -- "$got" | tr '\r\n' '  ')"
  fi
}

# The number of lines of file $1.
linecount() { wc -l <"$1" | tr -d ' '; }

# makework REFERENCE_RUN_DIR: a fresh temporary folder $work, removed at exit,
# that will hold the program's working folder $run and its Output folder $out;
# $refrun is the reference run's folder and $ref its Output folder.
makework() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  run=$work/run
  out=$run/Output
  refrun=$1
  ref=$1/Output
  shownroots=("$run/" "$work/")
}

# makebare: a fresh temporary working folder $work with an empty Output
# folder, removed at exit, for a run with no reference to compare with.
makebare() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/Output"
}

# require_reference: ends the test unless the reference run completed.
require_reference() {
  if [ "$(cat "$refrun/status.txt" 2>/dev/null)" != 0 ]; then
    echo "FAIL: the reference run in $refrun did not complete (status $(cat "$refrun/status.txt" 2>/dev/null))" >&2
    exit 1
  fi
}

# runprog LIMIT PROGRAM: runs PROGRAM in $run with no input, its console in
# $work/console.txt and its standard error in $work/stderr.txt, cut off after
# LIMIT seconds; its exit status in $status.
runprog() {
  (cd "$run" && exec timeout -k 5 "$1" "$2" >"$work/console.txt" 2>"$work/stderr.txt" </dev/null)
  status=$?
}

# progresslines NAME: the pattern of the progress lines program NAME writes
# on standard error.
progresslines() { printf '^%s: (outer iteration |converged after |not converged: )' "$1"; }

# expect_run_as_reference [ALLOWED...]: every file of the reference run's
# Output and its console, byte for byte (the log up to its stamp lines), and
# no other file in Output but those ALLOWED.
expect_run_as_reference() {
  local names f extra
  names=$(cd "$ref" && ls -A)
  for f in $names; do
    if [ "$f" = Logfile.txt ]; then
      expect_log_complete "$out/$f" "$ref/$f"
    else
      expect_same "$out/$f" "$ref/$f"
    fi
  done
  expect_same "$work/console.txt" "$refrun/console.txt"
  extra=$(comm -13 <(printf '%s\n' $names "$@" | LC_ALL=C sort) <(cd "$out" && ls -A | LC_ALL=C sort))
  [ -z "$extra" ] || fail "Output holds files the reference run does not: $extra"
}
