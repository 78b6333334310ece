#!/bin/sh
# lsm on a machine that crashes: the first solve of each calibration is
# killed (SIGKILL) before it writes anything; every later one, and every other
# subcommand, is the real lsm ($REAL_LSM). The calibrations seen are kept as
# empty files in $FLAKY_DIR, named by a hash of the calibration file given;
# each call's subcommand and options are added to $FLAKY_DIR/calls.log.
set -e
echo "$*" >>"$FLAKY_DIR/calls.log"
if [ "$1" = solve ]; then
  seen="$FLAKY_DIR/$(sha256sum <"$2" | cut -c1-16)"
  if [ ! -e "$seen" ]; then
    : >"$seen"
    kill -KILL $$
  fi
fi
exec "$REAL_LSM" "$@"
