#!/bin/sh
# Formats the manual page with every groff warning enabled; any warning
# fails the test (groff itself still exits 0). Without groff the test is
# skipped (status 77) with a notice.
page=$1
if ! command -v groff >/dev/null 2>&1; then
  echo "notice: groff is not installed, so $page is not checked (tools/install-deps.sh installs it)"
  exit 77
fi
warnings=$(groff -man -ww -z "$page" 2>&1) || { printf '%s\n' "$warnings"; exit 1; }
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings"
  exit 1
fi
