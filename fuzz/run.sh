#!/bin/sh
# Builds the libFuzzer targets and fuzzes them.
#
#   fuzz/run.sh TARGET SECONDS [WORKERS]
#
# TARGET is decode, frame, roundtrip, stream_io, push or all (one after another,
# SECONDS each). WORKERS > 1 runs libFuzzer's fork mode with that many
# processes. The build goes to build-fuzz/ (clang, -fsanitize=fuzzer,
# address,undefined; set DOVA_FUZZ_BUILD to change it). Each target grows a
# working corpus in build-fuzz/fuzz-work/TARGET, seeded from fuzz/corpus/
# TARGET; crashing inputs land in build-fuzz/fuzz-artifacts/TARGET/. The
# script fails when a target crashes, leaks, times out or exceeds its memory.
set -eu
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: $0 TARGET|all SECONDS [WORKERS]" >&2; exit 2; }
target=$1
seconds=$2
workers=${3:-1}
build=${DOVA_FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-$(nproc)}
all="decode frame roundtrip stream_io push"
[ "$target" = all ] && targets=$all || targets=$target
for t in $targets; do
  case " $all " in *" $t "*) ;; *) echo "unknown target $t" >&2; exit 2 ;; esac
done

CXX=${CXX:-clang++}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX" \
  -DDOVA_FUZZ=ON -DDOVA_TESTS=OFF >/dev/null
# shellcheck disable=SC2046
cmake --build "$build" -j "$jobs" $(for t in $targets; do printf ' --target fuzz_%s' "$t"; done)

root=$(pwd)
status=0
for t in $targets; do
  # Largest input per target: the round trip needs files past 2^14 bytes
  # for the window limit to matter and past 2^16 for a rebase in a 32 KB
  # window; the others find nothing new in long inputs.
  extra=""
  case $t in
    decode) max_len=16384; extra="-dict=$root/fuzz/decode.dict" ;;
    frame) max_len=8192 ;;
    roundtrip) max_len=80000 ;;
    stream_io) max_len=40000 ;;
    # Its data is a seed expanded past the read-ahead: a long seed adds
    # nothing but mutation time.
    push) max_len=4096 ;;
  esac
  work="$build/fuzz-work/$t"
  artifacts="$build/fuzz-artifacts/$t"
  mkdir -p "$work" "$artifacts"
  if [ "$workers" -gt 1 ]; then mode="-fork=$workers"; else mode=""; fi
  echo "== fuzz_$t for $seconds s ($workers worker(s))"
  # shellcheck disable=SC2086
  if ! "$build/fuzz/fuzz_$t" $mode $extra -max_total_time="$seconds" -rss_limit_mb=2560 \
      -timeout=25 -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$root/$artifacts/" "$work" "fuzz/corpus/$t" \
      >"$build/fuzz-$t.log" 2>&1; then
    status=1
    echo "fuzz_$t FAILED; log: $build/fuzz-$t.log, inputs: $artifacts/" >&2
    tail -n 60 "$build/fuzz-$t.log" >&2
  fi
  grep -E '^#[0-9]+' "$build/fuzz-$t.log" | tail -n 1 || true
  grep -E '^stat::' "$build/fuzz-$t.log" || true
done
exit $status
