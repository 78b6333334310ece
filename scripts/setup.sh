#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the report need, if
# any is missing, and the report and study tools (tools/report, the Python
# package labreport with its command lsm-report; tools/study, the package
# lsmstudy with its command lsm-study) into a virtual environment of this work
# tree, .venv: .venv/bin/lsm-report and
# .venv/bin/lsm-study run this tree's code and its lsm, whichever other tree
# ran this script; and the package lsm (tools/lsm: the model in-process, whose
# extension lsm._core the build makes in build/python/lsm_core, where the
# package finds it). Safe to run again: it does nothing when all are present.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
packages=(cmake g++ make libgtest-dev libcli11-dev libtomlplusplus-dev libnetcdf-dev pkgconf clang-tidy clang libomp-dev python3 python3-numpy python3-matplotlib python3-statsmodels python3-scipy python3-pandas python3-dask python3-distributed python3-xarray python3-netcdf4 python3-pip python3-setuptools python3-wheel python3-venv python3-pyflakes clang-format pybind11-dev python3-pybind11 python3-dev python3-tqdm python3-nbconvert python3-nbclient python3-ipykernel)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The virtual environment, made from Debian's interpreter (whose numpy,
# matplotlib, scipy, dask... it sees: --system-site-packages), not whichever
# python3 comes first on the PATH. One that is not (moved, or made from
# another interpreter) is made again.
venv="$root/.venv"
if ! "$venv/bin/python3" -I -c 'import sys; sys.exit(sys.prefix != sys.argv[1] or sys.base_prefix != "/usr")' "$venv" 2>/dev/null; then
  rm -rf "$venv"
  /usr/bin/python3 -m venv --system-site-packages "$venv"
fi

# The tools, an editable install into it: the installed packages and commands
# run this tree's code, so that a change needs no new install; only a new
# command or version in a pyproject.toml does. Debian's pip, offline (no
# dependencies: they are the Debian packages above and, for the study, the
# report installed first), no build isolation.
for tool in "$root/tools/report:labreport" "$root/tools/study:lsmstudy" "$root/tools/lsm:lsm"; do
  folder=${tool%:*} package=${tool##*:}
  if ! "$venv/bin/python3" -I - "$folder" "$venv" "$package" <<'PY'; then
import importlib
import importlib.metadata as md
import pathlib
import sys
import tomllib

tool, venv, package = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
project = tomllib.loads((tool / "pyproject.toml").read_text())["project"]
try:
    dist = md.distribution(project["name"])
except md.PackageNotFoundError:
    sys.exit(1)
scripts = {e.name: e.value for e in dist.entry_points if e.group == "console_scripts"}
if dist.version != project["version"] or scripts != project.get("scripts", {}):
    sys.exit(1)
if not all((venv / "bin" / name).is_file() for name in scripts):
    sys.exit(1)
try:
    found = importlib.import_module(package)
except ImportError:
    sys.exit(1)
sys.exit(pathlib.Path(found.__file__).resolve().parent != (tool / package).resolve())
PY
    "$venv/bin/python3" -m pip install --quiet --no-index --no-deps --no-build-isolation \
      --disable-pip-version-check --editable "$folder"
  fi
done

# The tools' bytecode (their __pycache__ folders, which git ignores), so that
# their commands and the processes they start (the study's pool server, its
# report, a Dask worker's tasks) read it rather than compile the sources at
# every start where PYTHONDONTWRITEBYTECODE is set; Python checks each file
# against its source and compiles one changed since in memory, as before.
"$venv/bin/python3" -m compileall -q "$root/tools/report/labreport" "$root/tools/study/lsmstudy" \
  "$root/tools/lsm/lsm" >/dev/null || true
