#!/usr/bin/env bash
# Side-by-side benchmark on the public corpus, from the repository alone.
#
#   bench/peers.sh [--quick | --full] [TOOL...]
#
# Builds the corpus with bench/make-corpus.sh (--quick, the default: three
# files, about 15 MB; --full: eleven files, about 363 MB), then runs
# bench/compare.sh on it, which builds DOVA, installs the missing peer tools
# and prints the Markdown tables. TOOL names a subset (see compare.sh).
# Environment: REPS (timing repeats, default 1), CORPUS (the corpus
# directory; default corpus-quick/ or corpus/ at the top of the repository),
# and everything compare.sh reads (DOVA_THREADS, DOVA, TSV, TMPDIR).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
size=--quick
case "${1:-}" in
  --quick) shift ;;
  --full) size=; shift ;;
esac
corpus=${CORPUS:-$top/corpus${size:+-quick}}
bash "$here/make-corpus.sh" $size "$corpus" > /dev/null
REPS=${REPS:-1} bash "$here/compare.sh" "$corpus" "$@"
