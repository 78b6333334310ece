#!/usr/bin/env bash
# How lsm writes its folder, run as a user runs it, each case in a fresh
# folder:
#   links: links planted in the output folder (symbolic ones to files outside
#     it and to names that do not exist, the temporary names of earlier
#     versions among them, and a hard link) are replaced by the run's own
#     files; nothing outside the folder is written or created;
#   rerun: a run into the folder of a completed run removes that run's
#     run.toml, accuracy.toml and solution.nc first, so a rerun that dies
#     (killed midway, or ending with status 3) leaves none of them beside
#     its new calibration.toml; a warm start from the folder itself still
#     reads its solution.nc; run.toml holds the SHA-256 of calibration.toml
#     and of the program; the temporary files of a run killed while writing
#     go with the next run;
#   sizelimit: files beyond `ulimit -f` fail the run with status 1 and one
#     message naming the file ("File too large"), not a SIGXFSZ death;
#   fulldisk: calibration.toml, accuracy.toml or run.toml on a full disk (a
#     preloaded write(2) that fails with ENOSPC: fulldisk.cpp) fail the run
#     with status 1 and "No space left on device" naming the file, and leave
#     neither the file nor a temporary one.
# Usage: files.sh <lsm binary> <case> [fulldisk library]
set -u
lsm=$1
case=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail() {
  echo "FAIL: $*"
  exit 1
}
loose=(--set tol_Q=1e-2 --set tol_V=1e-2 --set tol_teta=1e-4 --threads 2)
status_lines='^lsm: (outer iteration|converged after|not converged)'

# others FILE: the lines of lsm's standard error besides its status lines.
others() { grep -Ev "$status_lines" "$1"; }

case $case in
  links)
    mkdir out outside
    # name:kind, kind s a symbolic link to a file outside, d a symbolic link
    # to a name outside that does not exist, h a hard link.
    for entry in Val.txt:s Logfile.txt:s teta.txt:s Kdata.txt:s Ydata.txt:d Cdec.txt:h \
      run.toml:s run.toml.part:d accuracy.toml:s calibration.toml:s calibration.toml.part:s \
      solution.nc:s solution.nc.part:d; do
      name=${entry%:*}
      kind=${entry#*:}
      case $kind in
        s)
          echo "outside file of $name" >"outside/$name"
          ln -s "$work/outside/$name" "out/$name"
          ;;
        d) ln -s "$work/outside/$name" "out/$name" ;;
        h) echo "outside file of $name" >"outside/$name" && ln "outside/$name" "out/$name" ;;
      esac
    done
    "$lsm" solve "${loose[@]}" --out out >/dev/null 2>err.txt || fail "status $?: $(others err.txt)"
    for entry in Val.txt:s Logfile.txt:s teta.txt:s Kdata.txt:s Ydata.txt:d Cdec.txt:h \
      run.toml:s accuracy.toml:s calibration.toml:s solution.nc:s; do
      name=${entry%:*}
      kind=${entry#*:}
      if [ "$kind" = d ]; then
        [ -e "outside/$name" ] && fail "$name: the run created its link's target outside the folder"
      else
        [ "$(cat "outside/$name")" = "outside file of $name" ] ||
          fail "$name: the file outside the folder was written"
      fi
      if [ ! -f "out/$name" ] || [ -L "out/$name" ]; then
        fail "$name: not a regular file of the folder"
      fi
      [ -s "out/$name" ] || fail "$name: empty"
    done
    for name in run.toml.part calibration.toml.part solution.nc.part; do
      [ -e "outside/$name" ] && [ "$(cat "outside/$name")" != "outside file of $name" ] &&
        fail "$name: the file outside the folder was written"
    done
    [ -e outside/run.toml.part ] && fail "run.toml.part: the run created its link's target"
    [ -e outside/solution.nc.part ] && fail "solution.nc.part: the run created its link's target"
    leftover=$(find out -name '.*' -type f)
    [ -z "$leftover" ] || fail "temporary files left: $leftover"
    ;;
  rerun)
    "$lsm" solve "${loose[@]}" --out out >/dev/null 2>err.txt || fail "first run: status $?"
    /usr/bin/python3 - out "$lsm" <<'PY' || fail "run.toml's digests"
import hashlib, sys, tomllib
from pathlib import Path
folder = Path(sys.argv[1])
run = tomllib.loads((folder / "run.toml").read_text())
calibration = (folder / "calibration.toml").read_bytes()
assert run["calibration_sha256"] == hashlib.sha256(calibration).hexdigest(), run
path = Path(run["program_path"])
assert path.is_absolute() and path.samefile(sys.argv[2]), run
assert run["program_sha256"] == hashlib.sha256(path.read_bytes()).hexdigest(), run
assert run["revision"] and run["revision"] != "unknown", run
PY
    # A warm start from the folder itself reads the solution.nc it replaces.
    "$lsm" solve "${loose[@]}" --start out --out out >/dev/null 2>err.txt ||
      fail "warm start from the folder itself: status $?: $(others err.txt)"
    grep -qx 'start = "out"' out/run.toml || fail "the warm run's run.toml: $(head out/run.toml)"
    # A rerun ending with status 3.
    "$lsm" solve --set match_elasticity=1e-5 --set method=plain --threads 2 --out out \
      >/dev/null 2>err.txt
    st=$?
    [ "$st" = 3 ] || fail "the failing rerun: status $st, expected 3"
    grep -q '^match_elasticity = 1.0000000000000001e-05' out/calibration.toml || fail "no new calibration.toml"
    for f in run.toml accuracy.toml solution.nc; do
      [ -e "out/$f" ] && fail "the rerun ending with status 3 left the earlier run's $f"
    done
    # A rerun killed midway, in its outer loop.
    "$lsm" solve "${loose[@]}" --out out >/dev/null 2>err.txt || fail "third run: status $?"
    "$lsm" solve --set brate=0.3 --threads 2 --out out >/dev/null 2>err.txt &
    pid=$!
    for _ in $(seq 600); do
      grep -q "outer iteration 1 " err.txt && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || fail "the rerun ended before it could be killed"
    wait "$pid"
    grep -q '^brate = 0.2999' out/calibration.toml || fail "no new calibration.toml"
    for f in run.toml accuracy.toml solution.nc; do
      [ -e "out/$f" ] && fail "the killed rerun left the earlier run's $f"
    done
    # The temporary files of runs killed while writing their files go with
    # the next run; names that are not such a file stay.
    stale=(.run.toml.0123456789ab .solution.nc.abcdef012345 .calibration.toml.ffffffffffff
      .accuracy.toml.000000000000)
    kept=(.run.toml.0123456789AB .run.toml.0123456789a .Val.txt.0123456789ab run.toml.0123456789ab
      .mine.toml.0123456789ab)
    for f in "${stale[@]}" "${kept[@]}"; do echo "$f" >"out/$f"; done
    ln -s "$work/nowhere" out/.run.toml.aaaaaaaaaaaa
    "$lsm" solve "${loose[@]}" --out out >/dev/null 2>err.txt || fail "fourth run: status $?"
    for f in "${stale[@]}" .run.toml.aaaaaaaaaaaa; do
      [ -e "out/$f" ] || [ -L "out/$f" ] && fail "the stale temporary file $f stayed"
    done
    for f in "${kept[@]}"; do
      [ "$(cat "out/$f")" = "$f" ] || fail "$f was removed or changed"
    done
    ;;
  sizelimit)
    # limit (1024-byte blocks):pattern of the file named
    for entry in '0:calibration\.toml' '8:[A-Za-z]*\.txt'; do
      limit=${entry%%:*}
      want=${entry#*:}
      rm -rf out
      # Standard error goes through a pipe: a file would meet the limit too.
      all=$(ulimit -f "$limit" && exec "$lsm" solve "${loose[@]}" --out out 2>&1 >/dev/null)
      st=$?
      msg=$(echo "$all" | grep -Ev "$status_lines")
      [ "$st" = 1 ] || fail "ulimit -f $limit: status $st, expected 1: $msg"
      echo "$msg" | grep -Eqx "lsm: cannot write file out/$want: File too large" ||
        fail "ulimit -f $limit: the message is '$msg'"
    done
    ;;
  fulldisk)
    library=$3
    [ -f "$library" ] || fail "no library $library"
    for name in calibration.toml accuracy.toml run.toml; do
      rm -rf out
      env LD_PRELOAD="$library" FULLDISK_NAME="$name" "$lsm" solve "${loose[@]}" --out out \
        >/dev/null 2>err.txt
      st=$?
      [ "$st" = 1 ] || fail "$name: status $st, expected 1: $(others err.txt)"
      msg=$(others err.txt)
      [ "$msg" = "lsm: cannot write file out/$name: No space left on device" ] ||
        fail "$name: the message is '$msg'"
      [ -e "out/$name" ] && fail "$name: a file was left"
      leftover=$(find out -name ".$name.*")
      [ -z "$leftover" ] || fail "$name: temporary files left: $leftover"
    done
    ;;
  *) fail "unknown case $case" ;;
esac
echo "ok: $case"
