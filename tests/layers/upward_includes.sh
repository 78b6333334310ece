#!/bin/sh
# Compiles a one-line file in the include folder of a layer (build/layers/NAME)
# for each case of the table: a header of the layer itself or of one below
# must compile, a header of a layer above or beside must not be found.
# Usage: upward_includes.sh CXX LAYERS_DIR
cxx=$1
layers=$(cd "$2" && pwd) || exit 1
failures=0
# A file read from standard input looks for quoted includes in the working
# folder first: an empty one of its own.
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

check() {  # layer header expect(found|missing)
  out=$(printf '#include "%s"\n' "$2" |
        "$cxx" -std=c++20 -fsyntax-only -I "$layers/$1" -x c++ - 2>&1)
  status=$?
  case $3 in
    found)
      if [ $status -ne 0 ]; then
        echo "FAIL: $1 cannot include $2:"; echo "$out"; failures=$((failures + 1))
      fi ;;
    missing)
      if [ $status -eq 0 ] || ! printf '%s' "$out" | grep -q 'No such file'; then
        echo "FAIL: $1 includes $2 (status $status):"; echo "$out"; failures=$((failures + 1))
      fi ;;
  esac
}

while read -r layer header expect; do
  [ -n "$layer" ] && check "$layer" "$header" "$expect"
done <<'CASES'
state     model/state/model_state.hpp     found
state     model/numerics/interp.hpp       missing
numerics  model/numerics/views.hpp        found
numerics  model/output/console.hpp        missing
numerics  model/setup/setup.hpp           missing
setup     model/setup/setup.hpp           found
setup     model/solvers/solvers.hpp       missing
output    model/output/files.hpp          found
output    model/solvers/solvers.hpp       missing
output    model/numerics/interp.hpp       missing
solvers   model/solvers/household.hpp     found
solvers   model/solvers/team.hpp          found
solvers   model/output/console.hpp        missing
solvers   driver/driver.hpp               missing
engine    engine/team.hpp                 found
engine    model/state/params.hpp          missing
platform  platform/processors.hpp         found
platform  engine/team.hpp                 missing
driver    driver/driver.hpp               found
driver    tests/support/workdir.hpp       missing
CASES

[ $failures -eq 0 ] || exit 1
echo "every layer sees only itself and the layers below"
