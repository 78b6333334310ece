#!/bin/sh
# lsm ($REAL_LSM) that keeps the largest number of its `lsm resolve` runs at
# once in $PROBE_DIR/most (each run holds a file in $PROBE_DIR/running while
# it lasts, and a little longer).
if [ "$1" = resolve ]; then
  mine="$PROBE_DIR/running/$$"
  : >"$mine"
  now=$(ls "$PROBE_DIR/running" | wc -l)
  most=$(cat "$PROBE_DIR/most" 2>/dev/null || echo 0)
  [ "$now" -gt "$most" ] && echo "$now" >"$PROBE_DIR/most"
  status=0
  "$REAL_LSM" "$@" || status=$?
  sleep 0.2
  rm -f "$mine"
  exit $status
fi
exec "$REAL_LSM" "$@"
