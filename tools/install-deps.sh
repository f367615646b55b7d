#!/bin/sh
# Installs what building and testing need, only where it is missing.
# Works on a fresh Debian 12 machine as root; elsewhere it only reports.
set -e
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v make >/dev/null 2>&1 || need="$need make"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -f /usr/include/gmock/gmock.h ] || need="$need libgmock-dev"
# The packaging test builds the examples against the installed library with
# cc and pkg-config, runs the Python one, and reads the library with readelf
# and nm (binutils); the damage tests try gzip and xz output.
command -v cc >/dev/null 2>&1 || need="$need gcc"
command -v pkg-config >/dev/null 2>&1 || need="$need pkg-config"
command -v python3 >/dev/null 2>&1 || need="$need python3"
command -v readelf >/dev/null 2>&1 || need="$need binutils"
command -v xz >/dev/null 2>&1 || need="$need xz-utils"
# The end-to-end tests of the command line run the real tar and gzip, and
# the manual page is formatted with groff.
command -v tar >/dev/null 2>&1 || need="$need tar"
command -v gzip >/dev/null 2>&1 || need="$need gzip"
command -v groff >/dev/null 2>&1 || need="$need groff-base"
# The Python module: its headers and installer, and what its tests use
# (pytest; fsspec, dask with distributed, and pandas, named explicitly since
# dask only recommends it).
[ -f /usr/include/python3.11/Python.h ] || need="$need python3-dev"
/usr/bin/python3 -c 'import pip' >/dev/null 2>&1 || need="$need python3-pip"
/usr/bin/python3 -c 'import ensurepip' >/dev/null 2>&1 || need="$need python3-venv"
for mod in pytest:python3-pytest fsspec:python3-fsspec dask:python3-dask \
           distributed:python3-distributed pandas:python3-pandas; do
  /usr/bin/python3 -c "import ${mod%%:*}" >/dev/null 2>&1 || need="$need ${mod#*:}"
done
[ -n "$need" ] || exit 0
if [ "$(id -u)" != 0 ]; then
  echo "missing packages:$need (install them as root)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $need
