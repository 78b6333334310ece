#!/usr/bin/env bash
# Calibrations and command lines that lsm refuses: each case runs in a fresh
# folder and must end with its exit status and one message on standard error
# naming the source and the key (or the unknown word and the nearest known
# one), with nothing on standard output and no output folder created.
# Usage: bad_calibrations.sh <lsm binary>
set -u
lsm=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
printf 'beta = 0.99\n\n# a comment\nfoo = 1\n' >unknown.toml
printf 'beta = 0.99\neta = \n' >unparsable.toml
printf '[grid]\nnk = 11\n' >table.toml
printf 'wage = "flexible"\n' >wage.toml
mkdir folder.toml
failures=0

# status | message (a fixed string) | arguments after "solve"
cases=$(cat <<'CASES'
2|--set betta=0.9: key 'betta': unknown key (did you mean 'beta'?)|--set betta=0.9
2|unknown.toml:4: key 'foo': unknown key|unknown.toml
2|unparsable.toml:2:|unparsable.toml
2|table.toml:1: key 'grid': unknown key|table.toml
2|wage.toml:1: key 'wage': must be "rigid" or "bargained"|wage.toml
2|key 'beta': 1.0 is not allowed: it must lie in (0, 1)|--set beta=1
2|key 'delta': 1.0 is not allowed: it must lie in [0, 1)|--set delta=1
2|key 'alpha': 0.0 is not allowed: it must lie in (0, 1)|--set alpha=0
2|key 'srate': 1.0 is not allowed: it must lie in (0, 1)|--set srate=1
2|key 'amatch': 1.5 is not allowed: it must lie in (0, 1]|--set amatch=1.5
2|key 'eta': 1.0 is not allowed: it must lie in (0, 1)|--set eta=1.0
2|key 'brate': -0.1 is not allowed: it must not be negative|--set brate=-0.1
2|key 'brate': 1.0 is not allowed: the benefit would be at or above|--set brate=1
2|key 'rhoz': -1.0 is not allowed: its absolute value must be below 1|--set rhoz=-1
2|key 'sigmae': 0.0 is not allowed: it must be positive|--set sigmae=0
2|key 'kgrid_halfwidth': 700.0 is not allowed: the lowest capital point would be at or below 0|--set kgrid_halfwidth=700
2|key 'urategrid_halfwidth': 0.08 is not allowed: an unemployment point would leave (0, 1)|--set urategrid_halfwidth=0.08
2|key 'tol_Q': 0.0 is not allowed: a tolerance must be positive|--set tol_Q=0
2|key 'golden_tol': 1e-13 is not allowed: it must be above 9.65e-12 (64 machine epsilons times the top capital point, 678.827)|--set golden_tol=1e-13
2|key 'golden_tol': 2e-13 is not allowed: it must be above 9.65e-12|--set golden_tol=2e-13
2|key 'golden_tol': 1e-10 is not allowed: it must be above 6.41e-10 (64 machine epsilons times the top capital point, 45115.2)|--set alpha=0.6 --set golden_tol=1e-10
2|this calibration's steady-state capital kss is 7.12469e+07: too wide for the 12-character fields of the run log and kgrid.txt, which hold at most 99999.999999|--set alpha=0.75
2|this calibration's steady-state capital kss is 264554: too wide|--set alpha=0.65
2|key 'max_outer': 0 is not allowed: a cap must be at least 1|--set max_outer=0
2|key 'burn_in': 2000 is not allowed: it must be below periods|--set burn_in=2000
2|key 'nk': 2 is not allowed: it must lie in 3 .. 101|--set nk=2
2|key 'nu': 52 is not allowed: it must lie in 2 .. 51|--set nu=52
2|key 'nz': 1 is not allowed: it must lie in 2 .. 31|--set nz=1
2|key 'nk': must be a whole number|--set nk=11.5
2|key 'beta': must be a number|--set beta="x"
2|key 'beta': must be a finite number, not inf|--set beta=inf
2|key 'seed': the first word must be a whole number from 0 to 2147483561 and the second from 0 to 2147483397|--set seed=[1,4294967296]
2|key 'seed': the first word must be a whole number from 0 to 2147483561|--set seed=[2147483563,2147483399]
2|key 'seed': the first word must be a whole number from 0 to 2147483561|--set seed=[2147483562,0]
2|key 'seed': the first word must be a whole number from 0 to 2147483561|--set seed=[0,2147483398]
2|key 'seed': the first word must be a whole number from 0 to 2147483561|--set seed=[-1,0]
2|--set beta: expected KEY=VALUE|--set beta
2|--wage|--wage flexible
2|--threads|--threads 0
2|key 'urategrid_halfwidth': 0.3 is not allowed: an unemployment point would leave (0, 1) (the steady-state rate is 0.83|--set srate=0.5 --set amatch=0.1 --set urategrid_halfwidth=0.3
2|--set beta=0.995\nnk=5: a control character is not allowed (one KEY=VALUE per --set)|--set $'beta=0.995\nnk=5'
2|--set wage=rigid\nurategrid_halfwidth=0.03: a control character is not allowed|--wage bargained --set $'wage=rigid\nurategrid_halfwidth=0.03'
2|--set beta=\t0.99: a control character is not allowed|--set $'beta=\t0.99'
2|--set BRATE=0.3: key 'BRATE': unknown key (did you mean 'brate'?)|--set BRATE=0.3
2|lsm: solve: unknown option '--thread' (did you mean '--threads'?)|--thread 2
2|folder.toml: a folder, not a calibration file (a regular file or a pipe)|folder.toml
2|/dev/null: a device, not a calibration file|/dev/null
2|missing.toml: cannot open: No such file or directory|missing.toml
CASES
)

# status | message | the whole command line
commands=$(cat <<'CASES'
2|lsm: unknown command 'slove' (did you mean 'solve'?)|slove
2|lsm: unknown option '--versio' (did you mean '--version'?)|--versio
2|lsm: resolve: unknown option '--out' (an option of solve)|resolve --out out
2|lsm: calibration: unknown option '--wag' (did you mean '--wage'?)|calibration --wag bargained
CASES
)

# check STATUS MESSAGE ARGUMENTS...: lsm with these arguments ends with the
# status and the one message, writing nothing.
check() {
  local want=$1 message=$2
  shift 2
  rm -rf out
  "$lsm" "$@" >stdout.txt 2>stderr.txt </dev/null
  status=$?
  problem=""
  [ "$status" = "$want" ] || problem="exit status $status, expected $want"
  grep -qF -- "$message" stderr.txt || problem="$problem; message missing: $message"
  [ "$(wc -l <stderr.txt)" -le 2 ] || problem="$problem; more than one message"
  [ -s stdout.txt ] && problem="$problem; standard output not empty"
  [ -e out ] && problem="$problem; the output folder was created"
  if [ -n "$problem" ]; then
    echo "FAIL [$*]: $problem"
    sed 's/^/  stderr: /' stderr.txt
    failures=$((failures + 1))
  fi
}

while IFS='|' read -r want message args; do
  # shellcheck disable=SC2086
  eval "set -- $args"
  check "$want" "$message" solve "$@" --out out
done <<<"$cases"
while IFS='|' read -r want message args; do
  # shellcheck disable=SC2086
  eval "set -- $args"
  check "$want" "$message" "$@"
done <<<"$commands"

echo "$(($(wc -l <<<"$cases") + $(wc -l <<<"$commands"))) cases, $failures failed"
[ "$failures" -eq 0 ]
