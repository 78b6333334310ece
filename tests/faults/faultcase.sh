#!/usr/bin/env bash
# One case of the fault matrix. Runs PROGRAM in a fresh temporary working
# folder in which one fault has been arranged, then checks that
#   - it ends with a failing exit status, not by a signal and not by hanging;
#   - standard error holds, besides the progress lines, exactly one message,
#     "<program>: cannot write file Output/<file>: <reason>";
#   - the console is the reference run's console up to the fault;
#   - the files written before the fault are intact (byte-identical to the
#     reference run's, or a leading part of them ending with a whole line);
#   - nothing is created outside Output.
# The reference is the program's fixture run (tests/run_program.sh).
#
# Usage: faultcase.sh PROGRAM REFERENCE_RUN_DIR CASE
set -u
prog=$1
refrun=$2
case=$3
name=$(basename "$prog")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=compare.sh
. "$here/compare.sh"

makework "$refrun" # captures go beside the working folder
mkdir "$run"

setupfiles=(urategrid.txt kgrid.txt zgrid.txt lzgrid.txt trZ.txt CtrZ.txt Zdata.txt iZdata.txt)
resultfiles=(Val.txt Kdec.txt Cdec.txt teta.txt div.txt Yv.txt lambdaw.txt lambdaf.txt wage.txt
  uratep.txt Q.txt irate.txt vac.txt KLOM.txt CLOM.txt)
seriesfiles=(Kdata.txt Udata.txt tetadata.txt Qdata.txt Idata.txt ddata.txt wagedata.txt vdata.txt
  iratedata.txt Cdata.txt Ldata.txt Ydata.txt proddata.txt)
rigid=false
[ "$name" = solver_a ] && rigid=true

# ---- checks on the files left, by the stage the run reached ---------------

same() { for f in "$@"; do expect_same "$out/$f" "$ref/$f"; done; }

# All set-up files except those named.
setup_intact() {
  local f skip
  for f in "${setupfiles[@]}"; do
    for skip in "$@"; do [ "$f" = "$skip" ] && continue 2; done
    expect_same "$out/$f" "$ref/$f"
  done
  # solver_a writes its set-up block of Yv.txt and wage.txt (the first half
  # of the final files); solver_b writes neither before the results.
  if $rigid; then
    expect_first_lines "$out/Yv.txt" "$ref/Yv.txt" 385
    expect_first_lines "$out/wage.txt" "$ref/wage.txt" 385
  fi
}

# The log of a run stopped during set-up: the steady-state entries, then the
# stdz entry once the grids are done.
log_lines() { expect_first_lines "$out/Logfile.txt" "$ref/Logfile.txt" "$1"; }
# The log of a run that finished the outer loop: all but the trailer.
log_loop_done() { log_lines $(($(linecount "$ref/Logfile.txt") - 4)); }

# teta.txt as the outer loop leaves it: one block of 385 lines per iteration,
# the last block being the final tightness.
teta_loop_blocks() {
  local f=$out/teta.txt iters last
  iters=$(grep -c '^Errors in Iteration' "$ref/Logfile.txt")
  if [ ! -f "$f" ]; then
    fail "$(shown "$f") is missing; the outer loop should have left its blocks there"
    return
  fi
  if [ "$(linecount "$f")" != $((385 * iters)) ]; then
    fail "$(shown "$f") has $(linecount "$f") lines; expected $iters blocks of 385 from the outer loop"
  fi
  last=$(mktemp)
  tail -n 385 -- "$f" >"$last"
  cmp -s -- "$last" "$ref/teta.txt" ||
    fail "the last block of $(shown "$f") is not the final tightness: $(describe "$last" "$ref/teta.txt")"
  rm -f "$last"
}

only_in_output() { # Output holds exactly these names
  local got
  got=$(cd "$out" && ls -A | tr '\n' ' ')
  got=${got% }
  [ "$got" = "$*" ] || fail "Output holds '$got', expected '$*'"
}

only_in_run() { # the run folder holds exactly these names
  local got
  got=$(cd "$run" && ls -A | tr '\n' ' ')
  got=${got% }
  [ "$got" = "$*" ] || fail "the working folder holds '${got% }', expected '$*'"
}

# ---- the cases --------------------------------------------------------------
# Each sets: file (named by the message), reason (strerror text), limit
# (seconds before the run counts as hung), console (empty, prefix or same),
# inrun (what the working folder holds afterwards) and the functions arrange
# (before the run) and left (checks after it).

limit=120
inrun=Output
case $case in
  no_output) # no Output folder below the working folder
    file=Logfile.txt reason="No such file or directory" console=empty
    inrun=""
    arrange() { :; }
    left() { :; }
    ;;
  output_is_file) # Output is a regular file
    file=Logfile.txt reason="Not a directory" console=empty
    arrange() { printf 'not a folder\n' >"$out"; }
    left() { [ "$(cat "$out")" = "not a folder" ] || fail "the file Output was changed"; }
    ;;
  setup_dir) # a grid file is a directory: fails at set-up
    file=kgrid.txt reason="Is a directory" console=empty
    arrange() { mkdir -p "$out/kgrid.txt"; }
    left() {
      log_lines 20 # the ten steady-state entries
      same urategrid.txt
      if [ ! -d "$out/kgrid.txt" ] || [ -n "$(ls -A "$out/kgrid.txt")" ]; then
        fail "the directory Output/kgrid.txt was changed"
      fi
    }
    ;;
  setup_full) # the last set-up file is on a full disk: fails when its
    # channel is taken over by teta.txt (the write-out of its buffer fails)
    file=iZdata.txt reason="No space left on device" console=prefix limit=600
    arrange() { mkdir "$out" && ln -s /dev/full "$out/iZdata.txt"; }
    left() {
      log_lines 22 # steady state and stdz
      setup_intact iZdata.txt
    }
    ;;
  teta_dir) # teta.txt is a directory: fails after the first tightness loop
    file=teta.txt reason="Is a directory" console=prefix limit=600
    arrange() { mkdir -p "$out/teta.txt"; }
    left() {
      log_lines 22
      setup_intact
    }
    ;;
  teta_full) # teta.txt is on a full disk: fails once the outer loop's
    # blocks fill the buffer, or when the results take its channel over
    file=teta.txt reason="No space left on device" console=prefix limit=1200
    arrange() { mkdir "$out" && ln -s /dev/full "$out/teta.txt"; }
    left() {
      local loglines
      loglines=$(mktemp)
      head -n $(($(linecount "$ref/Logfile.txt") - 4)) -- "$ref/Logfile.txt" >"$loglines"
      expect_prefix "$out/Logfile.txt" "$loglines"
      rm -f "$loglines"
      [ "$(linecount "$out/Logfile.txt")" -ge 22 ] || fail "the log lost its set-up entries"
      setup_intact
    }
    ;;
  result_dir) # a result file is a directory: fails while opening the results
    file=Q.txt reason="Is a directory" console=same limit=1200
    arrange() { mkdir -p "$out/Q.txt"; }
    left() {
      log_loop_done
      setup_intact
      teta_loop_blocks
    }
    ;;
  result_full) # Val.txt is on a full disk: fails while the results are
    # written (the file is larger than the buffer)
    file=Val.txt reason="No space left on device" console=same limit=1200
    arrange() { mkdir "$out" && ln -s /dev/full "$out/Val.txt"; }
    left() {
      log_loop_done
      same "${setupfiles[@]}"
      local f
      for f in "${resultfiles[@]:1}"; do expect_prefix "$out/$f" "$ref/$f"; done
      # solver_a's Yv.txt and wage.txt keep at least their set-up block.
      if $rigid; then
        for f in Yv.txt wage.txt; do
          [ "$(linecount "$out/$f")" -ge 385 ] || fail "Output/$f lost lines of its set-up block"
        done
      fi
    }
    ;;
  series_full) # a series file is on a full disk: fails when its buffer is
    # written out, during the series or at the close after the trailer
    file=Kdata.txt reason="No space left on device" console=same limit=1200
    arrange() { mkdir "$out" && ln -s /dev/full "$out/Kdata.txt"; }
    left() {
      if [ "$(linecount "$out/Logfile.txt")" = "$(linecount "$ref/Logfile.txt")" ]; then
        expect_log_complete "$out/Logfile.txt" "$ref/Logfile.txt"
      else
        log_loop_done
      fi
      same "${setupfiles[@]}" "${resultfiles[@]}"
      local f
      for f in "${seriesfiles[@]:1}"; do expect_prefix "$out/$f" "$ref/$f"; done
    }
    ;;
  log_full) # the log is on a full disk: fails at its first line, since each
    # line goes to the file at once
    file=Logfile.txt reason="No space left on device" console=empty
    arrange() { mkdir "$out" && ln -s /dev/full "$out/Logfile.txt"; }
    left() { only_in_output Logfile.txt; }
    ;;
  log_fifo) # the log is a FIFO without a reader: refused before anything is
    # computed (opening it for writing would wait for a reader)
    file=Logfile.txt reason="not a regular file" console=empty
    arrange() { mkdir "$out" && mkfifo "$out/Logfile.txt"; }
    left() { only_in_output Logfile.txt; }
    ;;
  result_fifo) # a result file is a FIFO that a reader holds open without
    # reading: refused when the results are opened (its writer would fill
    # the pipe and wait for ever)
    file=Val.txt reason="not a regular file" console=same limit=600
    arrange() {
      mkdir "$out" && mkfifo "$out/Val.txt"
      exec {reader}<>"$out/Val.txt"
    }
    left() {
      exec {reader}<&-
      log_loop_done
      setup_intact
      teta_loop_blocks
      [ -p "$out/Val.txt" ] || fail "Output/Val.txt is no longer the FIFO"
    }
    ;;
  *)
    echo "unknown case $case" >&2
    exit 2
    ;;
esac

# The cases that stop before the first computed file need no reference run.
case $case in
  no_output | output_is_file | log_full | log_fifo) ;;
  *) require_reference ;;
esac

arrange
runprog "$limit" "$prog"

# ---- exit status, standard error, console -------------------------------------

if [ "$status" = 124 ] || [ "$status" = 137 ]; then
  fail "the run did not end within $limit s (hang?)"
elif [ "$status" -ge 128 ]; then
  fail "the run was killed by signal $((status - 128)) (crash)"
elif [ "$status" = 0 ]; then
  fail "the run ended with exit status 0 despite the fault"
fi

expected="$name: cannot write file Output/$file: $reason"
others=$(grep -Ev "$(progresslines "$name")" "$work/stderr.txt")
if [ "$others" != "$expected" ]; then
  fail "standard error should hold the one message '$expected' besides the progress lines; it holds: '$others'"
fi

case $console in
  empty) [ -s "$work/console.txt" ] && fail "the console is not empty: $(head -c 200 "$work/console.txt")" ;;
  prefix) expect_prefix "$work/console.txt" "$refrun/console.txt" $'\n' ;;
  same) expect_same "$work/console.txt" "$refrun/console.txt" ;;
esac

left
only_in_run "$inrun"

# One line for the fault matrix: case, status, message, what is in Output.
if [ -d "$out" ]; then
  listing=$(cd "$out" && ls -A | tr '\n' ' ')
  listing="Output: ${listing% }"
elif [ -e "$out" ]; then
  listing="Output is still a regular file"
else
  listing="no Output folder"
fi
echo "$name $case | exit $status | $others | $listing"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed in case $case" >&2
  exit 1
fi
