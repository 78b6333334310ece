#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the report need, if
# any is missing. Safe to run again: it does nothing when all are present.
set -euo pipefail
packages=(cmake g++ make libgtest-dev libcli11-dev libtomlplusplus-dev clang-tidy python3 python3-numpy python3-matplotlib python3-statsmodels python3-scipy python3-pandas python3-dask python3-distributed)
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
