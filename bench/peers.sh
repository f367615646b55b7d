#!/usr/bin/env bash
# Side-by-side benchmark: DOVA against the strong-ratio compressors on the
# public corpus, every round trip checked, all single-threaded, one run.
#
#   bench/peers.sh [--full] [TOOL...]
#
# Builds the program (Release), builds the corpus with the shared
# make-corpus.sh (--quick by default: three files; --full: the whole
# corpus), installs the peer tools where missing, and prints one table per
# file and in total: ratio, compression and decompression MB/s, peak RSS.
# Environment: REPS (timing repeats, default 1), CORPUS (corpus directory).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
shared=${SHARED:-$top/../shared/bench}
quick=--quick
if [ "${1:-}" = --full ]; then quick=; shift; fi
corpus=${CORPUS:-$top/corpus${quick:+-quick}}

make -C "$top" build >/dev/null
need=""
for t in xz zstd brotli bzip2 7zz lzip; do command -v "$t" >/dev/null || need="$need $t"; done
command -v time >/dev/null || [ -x /usr/bin/time ] || need="$need time"
need=${need/ 7zz/ 7zip}
if [ -n "$need" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends $need time >/dev/null
fi
bash "$shared/make-corpus.sh" $quick "$corpus" >/dev/null
NEW="$top/build/dova" REPS=${REPS:-1} bash "$shared/peers.sh" "$corpus" "$@"
