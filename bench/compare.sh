#!/usr/bin/env bash
# shellcheck disable=SC2016  # the commands are run by sh -c, which expands $1 and $2
# Side-by-side benchmark of DOVA and the strong-ratio compressors.
#
#   bench/compare.sh CORPUS_DIR [TOOL...]
#   bench/compare.sh --report TSV        reprints the tables of a saved run
#
# Every tool compresses and decompresses every corpus file; each round trip
# is checked with cmp. The result is one Markdown table per file and one for
# the whole corpus: compressed size, ratio, compression and decompression
# time and MB/s, peak resident memory, and both speeds as multiples of
# xz -9e on one thread. MB/s is uncompressed megabytes (10^6 bytes) per
# second of wall-clock time, for both directions.
#
# Files: the names in CORPUS_DIR/SHA256SUMS (bench/make-corpus.sh writes it),
# else every regular file in CORPUS_DIR.
# Tools, in table order (default: all):
#   dova       DOVA once for each entry of DOVA_THREADS
#   xz9e       xz -9e -T1               xz9e-T0    xz -9e -T0
#   xz6        xz -6 -T1
#   zstd19     zstd -19 --single-thread zstd19-T0  zstd -19 -T0
#   zstd22     zstd --ultra -22 --long=27 --single-thread
#   brotli11   brotli -q 11 -w 24       bzip2      bzip2 -9
#   7z9        7z LZMA2 -mx9 -mmt1      lzip9      lzip -9
# The -T0 runs use every core and split the input into independent blocks:
# other bytes and a lower ratio, for speed. DOVA's bytes never depend on its
# thread count.
#
# Environment:
#   REPS=1          timing repeats; the fastest time and the largest RSS count
#   DOVA_THREADS    thread counts for DOVA, default "x1 1 2 4 8 default" (the
#                   sweep: speed, memory and size against the thread count);
#                   N runs `dova -threads:N c|d in out`, "default" passes no
#                   flag, xN adds -exact (the one-segment stream) to -threads:N
#                   and "x" -exact alone
#   DOVA=path       measure this program instead of building build/dova
#   DOVA_BASE=path  also measure this other build of DOVA in the same run
#                   (rows "dova base"), once for each entry of DOVA_BASE_THREADS
#                   (default "default"), for comparisons against an earlier commit
#   TSV=file        also keep the raw measurements (tab-separated) there
#   TMPDIR          where the compressed and decompressed files go
# The program is built with `make build` at the top of the repository, and
# missing peer tools and GNU time are installed with apt-get (as root).
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)

# Prints the tables from a TSV of measurements. Columns: file index, file,
# tool index, tool id, tool label, threads, original bytes, compressed bytes,
# compression and decompression microseconds (fastest repeat), compression
# and decompression peak RSS in KiB (largest repeat), check result.
report() {
  sort -t$'\t' -k1,1n -k3,3n "$1" | awk -F'\t' '
    function speed(bytes, us) { return us > 0 ? sprintf("%.2f", bytes / us) : "-" }
    function times(ref, us) { return (ref > 0 && us > 0) ? sprintf("%.2f", ref / us) : "-" }
    function header(first) {
      printf "| %s | threads | compressed B | ratio | comp s | comp MB/s | dec s | dec MB/s |", first
      printf " comp RSS MiB | dec RSS MiB | comp vs xz -9e | dec vs xz -9e | check |\n"
      printf "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n"
    }
    # one table row; ref_c and ref_d are xz -9e -T1 times for the same
    # bytes, 0 where unknown
    function row(label, thr, orig, comp, ct, dt, cr, dr, check, ref_c, ref_d) {
      if (check != "ok") {
        printf "| %s | %s | - | - | - | - | - | - | - | - | - | - | %s |\n", label, thr, check
        return
      }
      printf "| %s | %s | %d | %.3f | %.2f | %s | %.2f | %s | %.1f | %.1f | %s | %s | ok |\n",
        label, thr, comp, (comp > 0 ? orig / comp : 0), ct / 1e6, speed(orig, ct),
        dt / 1e6, speed(orig, dt), cr / 1024, dr / 1024, times(ref_c, ct), times(ref_d, dt)
    }
    {
      n++; F[n] = $1; FILE[n] = $2; TOOL[n] = $4; LABEL[n] = $5; THR[n] = $6
      ORIG[n] = $7; COMP[n] = $8; CT[n] = $9; DT[n] = $10; CR[n] = $11; DR[n] = $12; OK[n] = $13
      if ($4 == "xz9e" && $13 == "ok") { XC[$1] = $9; XD[$1] = $10 }
      if (!($4 in seen)) { seen[$4] = 1; order[++tools] = $4; TL[$4] = $5; TT[$4] = $6 }
      S_ORIG[$4] += $7; S_COMP[$4] += $8; S_CT[$4] += $9; S_DT[$4] += $10
      if ($11 > S_CR[$4]) S_CR[$4] = $11
      if ($12 > S_DR[$4]) S_DR[$4] = $12
      if ($13 != "ok") S_BAD[$4] = 1
      if ($4 == "xz9e" && $13 != "ok") xz_bad = 1
      if (!($1 in fseen)) { fseen[$1] = 1; files++ }
    }
    END {
      for (i = 1; i <= n; i++) {
        if (i == 1 || F[i] != F[i - 1]) {
          printf "%s### %s (%d bytes)\n\n", (i > 1 ? "\n" : ""), FILE[i], ORIG[i]
          header("tool")
        }
        row(LABEL[i], THR[i], ORIG[i], COMP[i], CT[i], DT[i], CR[i], DR[i], OK[i], XC[F[i]], XD[F[i]])
      }
      printf "\n### All %d files (sums; RSS is the largest)\n\n", files
      header("tool")
      rc = ("xz9e" in seen && !xz_bad) ? S_CT["xz9e"] : 0
      rd = ("xz9e" in seen && !xz_bad) ? S_DT["xz9e"] : 0
      for (k = 1; k <= tools; k++) {
        t = order[k]
        row(TL[t], TT[t], S_ORIG[t], S_COMP[t], S_CT[t], S_DT[t], S_CR[t], S_DR[t],
            (t in S_BAD) ? "FAIL" : "ok", rc, rd)
      }
      printf "\nOriginal size: %d bytes.\n", S_ORIG[order[1]]
    }'
}

if [ "${1:-}" = --report ]; then
  report "${2:?usage: compare.sh --report TSV}"
  exit 0
fi
dir=${1:?usage: compare.sh CORPUS_DIR [TOOL...]}
shift
[ -d "$dir" ] || { echo "compare: no directory $dir" >&2; exit 1; }
REPS=${REPS:-1}
DOVA_THREADS=${DOVA_THREADS:-x1 1 2 4 8 default}

# ---- the tools ----
# For each id: the table label, the thread column, the program and Debian
# package it needs, and the two commands. In a command, $1 is the input and
# $2 the output; both run under sh -c.
declare -A LABEL THREADS PROGRAM PACKAGE COMP DECOMP
ids=()
tool() { # tool ID LABEL THREADS PROGRAM PACKAGE COMPRESS DECOMPRESS
  ids+=("$1"); LABEL[$1]=$2; THREADS[$1]=$3; PROGRAM[$1]=$4; PACKAGE[$1]=$5
  COMP[$1]=$6; DECOMP[$1]=$7
}
dova_ids=()
# dova_tool ID LABEL N VAR: a DOVA row for thread entry N, run as "$VAR".
dova_tool() {
  local flag
  case $3 in
    default) flag= ;;
    x) flag=" -exact" ;;
    x*) flag=" -exact -threads:${3#x}" ;;
    *) flag=" -threads:$3" ;;
  esac
  # DOVA never replaces an existing output, and its console text goes to
  # stdout, which the table does not want.
  tool "$1" "$2" "$3" "" "" \
    "rm -f \"\$2\"; \"\$$4\"$flag c \"\$1\" \"\$2\" > /dev/null" \
    "rm -f \"\$2\"; \"\$$4\"$flag d \"\$1\" \"\$2\" > /dev/null"
  dova_ids+=("$1")
}
for n in $DOVA_THREADS; do dova_tool "dova-$n" dova "$n" DOVA; done
if [ -n "${DOVA_BASE:-}" ]; then
  for n in ${DOVA_BASE_THREADS:-default}; do dova_tool "dova-base-$n" "dova base" "$n" DOVA_BASE; done
fi
export DOVA_BASE=${DOVA_BASE:-}
tool xz9e "xz -9e" 1 xz xz-utils 'xz -9e -T1 -c "$1" > "$2"' 'xz -d -T1 -c "$1" > "$2"'
tool xz9e-T0 "xz -9e" all xz xz-utils 'xz -9e -T0 -c "$1" > "$2"' 'xz -d -T0 -c "$1" > "$2"'
tool xz6 "xz -6" 1 xz xz-utils 'xz -6 -T1 -c "$1" > "$2"' 'xz -d -T1 -c "$1" > "$2"'
tool zstd19 "zstd -19" 1 zstd zstd \
  'zstd -q -19 --single-thread -c "$1" > "$2"' 'zstd -q -d -c "$1" > "$2"'
tool zstd19-T0 "zstd -19" all zstd zstd 'zstd -q -19 -T0 -c "$1" > "$2"' 'zstd -q -d -c "$1" > "$2"'
tool zstd22 "zstd --ultra -22 --long=27" 1 zstd zstd \
  'zstd -q --ultra -22 --long=27 --single-thread -c "$1" > "$2"' 'zstd -q -d --long=27 -c "$1" > "$2"'
tool brotli11 "brotli -q 11 -w 24" 1 brotli brotli \
  'brotli -q 11 -w 24 -c "$1" > "$2"' 'brotli -d -c "$1" > "$2"'
tool bzip2 "bzip2 -9" 1 bzip2 bzip2 'bzip2 -9 -c "$1" > "$2"' 'bzip2 -d -c "$1" > "$2"'
tool 7z9 "7z -mx9" 1 7zz 7zip \
  'rm -f "$2"; 7zz a -t7z -m0=LZMA2 -mx9 -mmt1 -bso0 -bsp0 "$2" "$1"' '7zz e -so -mmt1 "$1" > "$2"'
tool lzip9 "lzip -9" 1 lzip lzip 'lzip -9 -c "$1" > "$2"' 'lzip -d -c "$1" > "$2"'

# The ids asked for, in table order.
want=" ${*:-dova ${ids[*]}} "
want=${want// dova / ${dova_ids[*]} }
for w in $want; do
  [ -n "${LABEL[$w]:-}" ] || { echo "compare: unknown tool $w (known: dova ${ids[*]})" >&2; exit 1; }
done
chosen=()
for id in "${ids[@]}"; do [[ $want == *" $id "* ]] && chosen+=("$id"); done

# ---- what the run needs ----
if [ ${#dova_ids[@]} -gt 0 ] && [[ " ${chosen[*]} " == *" dova-"* ]] && [ -z "${DOVA:-}" ]; then
  make -C "$top" build > /dev/null
  DOVA=$top/build/dova
fi
export DOVA=${DOVA:-}
packages=()
for id in "${chosen[@]}"; do
  p=${PROGRAM[$id]}
  [ -z "$p" ] || command -v "$p" > /dev/null || [[ " ${packages[*]} " == *" ${PACKAGE[$id]} "* ]] ||
    packages+=("${PACKAGE[$id]}")
done
[ -x /usr/bin/time ] || packages+=(time)
if [ ${#packages[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${packages[@]}" > /dev/null
fi
gnu_time=/usr/bin/time

if [ -f "$dir/SHA256SUMS" ]; then
  files=$(awk '{ print $2 }' "$dir/SHA256SUMS")
else
  files=$(cd "$dir" && find . -maxdepth 1 -type f ! -name VERSIONS.txt ! -name '.*' -printf '%P\n' | sort)
fi
[ -n "$files" ] || { echo "compare: no files in $dir" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tsv=${TSV:-$work/results.tsv}
: > "$tsv"

# measure COMMAND IN OUT: runs COMMAND under GNU time; sets took_us (wall
# clock, microseconds) and rss_kb. Fails when the command fails, and then
# sets failure to what is known of the reason.
measure() {
  local t0 t1
  t0=$EPOCHREALTIME
  if ! "$gnu_time" -f %M -o "$work/rss" sh -c "$1" sh "$2" "$3" 2> "$work/err"; then
    # GNU time's first line gives the status; the tool's last word on
    # stderr, if any, the reason.
    failure="$(head -n 1 "$work/rss")$(sed -n '$s/^/: /p' "$work/err")"
    return 1
  fi
  t1=$EPOCHREALTIME
  took_us=$((${t1/./} - ${t0/./}))
  rss_kb=$(tail -n 1 "$work/rss")
}

# run_one FILE_INDEX FILE TOOL_INDEX TOOL_ID: appends one line to the TSV.
run_one() {
  # 7z adds .7z to an archive name without an extension; this one has one.
  local in=$dir/$2 packed=$work/packed.$4 unpacked=$work/unpacked
  local best_c=-1 best_d=-1 rss_c=0 rss_d=0 check=ok rep
  rm -f "$packed" "$unpacked"
  for ((rep = 0; rep < REPS; rep++)); do
    measure "${COMP[$4]}" "$in" "$packed" || { check=FAIL-c; echo "compare: compression failed: $failure" >&2; break; }
    ((best_c < 0 || took_us < best_c)) && best_c=$took_us
    ((rss_kb > rss_c)) && rss_c=$rss_kb
    measure "${DECOMP[$4]}" "$packed" "$unpacked" || { check=FAIL-d; echo "compare: decompression failed: $failure" >&2; break; }
    ((best_d < 0 || took_us < best_d)) && best_d=$took_us
    ((rss_kb > rss_d)) && rss_d=$rss_kb
  done
  [ $check != ok ] || cmp -s "$in" "$unpacked" || { check=FAIL-cmp; echo "compare: the round trip differs" >&2; }
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" \
    "${LABEL[$4]}" "${THREADS[$4]}" "$(stat -c %s "$in")" "$(stat -c %s "$packed" 2> /dev/null || echo 0)" \
    "$best_c" "$best_d" "$rss_c" "$rss_d" "$check" >> "$tsv"
  rm -f "$packed" "$unpacked"
}

# ---- what was measured, where ----
echo "## Compressors side by side"
echo
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "- Machine: ${cpu:-unknown processor}, $(nproc) cores available; REPS=$REPS (fastest repeat)."
echo "- \"vs xz -9e\": the speed as a multiple of xz -9e -T1's on the same bytes; \"all\" threads: -T0."
if [ -n "$DOVA" ]; then
  rev=$(git -C "$top" describe --always --dirty 2> /dev/null || echo unknown)
  cores=$(nproc 2> /dev/null || true)
  echo "- DOVA: $DOVA (commit $rev); \"default\" runs without -threads${cores:+, which here means $cores threads}."
fi
for id in "${chosen[@]}"; do
  p=${PROGRAM[$id]}
  [ -n "$p" ] || continue
  [[ " ${listed:-} " == *" $p "* ]] && continue
  listed="${listed:-} $p"
  case $p in
    7zz) v=$(7zz i 2> /dev/null | awk 'NF { print; exit }') ;;
    *) v=$("$p" --version 2>&1 | awk 'NF { print; exit }') ;;
  esac
  echo "- $p: $v"
done
echo

# ---- the measurements: every file in table order, every tool on it ----
fi_=0
for f in $files; do
  fi_=$((fi_ + 1))
  [ -f "$dir/$f" ] || { echo "compare: missing $dir/$f" >&2; exit 1; }
  cat "$dir/$f" > /dev/null   # the first tool should not pay for a cold cache
  ti=0
  for id in "${chosen[@]}"; do
    ti=$((ti + 1))
    echo "compare: $f: ${LABEL[$id]} (threads ${THREADS[$id]})" >&2
    run_one "$fi_" "$f" "$ti" "$id" < /dev/null
  done
done
report "$tsv"
