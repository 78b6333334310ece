#!/usr/bin/env bash
# Compares the files of a program run byte for byte with the reference
# checksums: every Output file, the console, and the run log without its two
# trailer lines (they hold the date and time of the run). The Output folder
# must hold exactly the files listed (and the run log).
# Usage: check_golden.sh <checksum file> <run folder>
set -u
sums=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
cd "$2" || { echo "no run folder $2"; exit 1; }
status=0

# Every listed file but the log, as sha256sum checks them.
grep -v ' Logfile.txt without its trailer$' "$sums" | sha256sum --check --strict --quiet || status=1

# The run log up to its trailer.
want=$(awk '/ Logfile.txt without its trailer$/ {print $1}' "$sums")
got=$(head -n -2 Output/Logfile.txt | sha256sum | cut -d' ' -f1)
if [ "$want" != "$got" ]; then
  echo "Output/Logfile.txt (without its trailer): FAILED"
  status=1
fi

# No file missing from the list, none extra.
listed=$( (grep -o ' Output/.*$' "$sums" | sed 's/^ Output\///'; echo Logfile.txt) | sort)
present=$(ls -1 Output | sort)
if [ "$listed" != "$present" ]; then
  echo "Output holds other files than the reference:"
  diff <(echo "$listed") <(echo "$present")
  status=1
fi
exit $status
