#!/bin/sh
# Runs the Python module's tests with the given interpreter; 77 (skipped)
# when it has no pytest.
py=$1
dir=$2
if ! "$py" -c 'import pytest' >/dev/null 2>&1; then
  echo "pytest is missing for $py (tools/install-deps.sh installs python3-pytest)"
  exit 77
fi
cd "$dir" && exec "$py" -m pytest -q -p no:cacheprovider "$dir"
