#!/usr/bin/env bash
# Decompression speed on one core: DOVA against xz, zstd and brotli.
#
#   bench/decode-speed.sh CORPUS_DIR [DOVA...]
#
# Every corpus file is compressed once by each tool (DOVA with the first
# program named, the peers with xz -9e, zstd -19 and brotli -q 9 -w 24; the
# peers' decoders run at about the same speed whatever level made the
# stream), then each decoder runs REPS times (default 5) per file, all tools
# interleaved, pinned to core CORE (default 1) and writing to /dev/null:
# `dova -q -threads:1 -d`, `xz -d -T1`, `zstd -d`, `brotli -d`. The fastest
# wall-clock time counts. Prints MB/s (10^6 bytes of output per second) per
# file and for the total. Each DOVA named (default build/dova) is a column;
# naming two builds compares them in the same run.
# Environment: REPS, CORE, TMPDIR (where the compressed files go).
set -euo pipefail
export LC_ALL=C

dir=${1:?usage: decode-speed.sh CORPUS_DIR [DOVA...]}
shift
top=$(cd "$(dirname "$0")/.." && pwd)
dovas=("$@")
[ ${#dovas[@]} -gt 0 ] || dovas=("$top/build/dova")
reps=${REPS:-5}
core=${CORE:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -f "$dir/SHA256SUMS" ]; then files=$(awk '{print $2}' "$dir/SHA256SUMS")
else files=$(cd "$dir" && find . -maxdepth 1 -type f ! -name VERSIONS.txt -printf '%P\n' | sort); fi

for f in $files; do
  "${dovas[0]}" -q -threads:2 c "$dir/$f" "$work/$f.dova"
  xz -9e -T4 -c "$dir/$f" > "$work/$f.xz"
  zstd -q -19 -T4 -c "$dir/$f" > "$work/$f.zst"
  brotli -q 9 -w 24 -c "$dir/$f" > "$work/$f.br"
done

# decode TOOL FILE: one run, prints microseconds
decode() {
  local t0 t1
  t0=$(date +%s%N)
  case $1 in
    xz) taskset -c "$core" xz -d -T1 -c "$work/$2.xz" > /dev/null ;;
    zstd) taskset -c "$core" zstd -q -d -c "$work/$2.zst" > /dev/null ;;
    brotli) taskset -c "$core" brotli -d -c "$work/$2.br" > /dev/null ;;
    *) taskset -c "$core" "${dovas[$1]}" -q -threads:1 -d < "$work/$2.dova" > /dev/null ;;
  esac
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}

tools="xz zstd brotli"
for ((i = 0; i < ${#dovas[@]}; i++)); do tools="$tools $i"; done
header="file"
for t in $tools; do
  case $t in [0-9]*) header="$header | dova ${dovas[$t]}" ;; *) header="$header | $t -d" ;; esac
done
echo "| $header |"
echo "|---$(for t in $tools; do printf '|---:'; done)|"
declare -A total
all=0
for f in $files; do
  declare -A best=()
  for ((r = 0; r < reps; r++)); do
    for t in $tools; do
      us=$(decode "$t" "$f")
      if [ -z "${best[$t]:-}" ] || [ "$us" -lt "${best[$t]}" ]; then best[$t]=$us; fi
    done
  done
  size=$(stat -c %s "$dir/$f")
  all=$((all + size))
  line="$f"
  for t in $tools; do
    line="$line | $(awk -v b="$size" -v u="${best[$t]}" 'BEGIN { printf "%.1f", b / u }')"
    total[$t]=$((${total[$t]:-0} + best[$t]))
  done
  echo "| $line |"
done
line="total"
for t in $tools; do line="$line | $(awk -v b="$all" -v u="${total[$t]}" 'BEGIN { printf "%.1f", b / u }')"; done
echo "| $line |"
