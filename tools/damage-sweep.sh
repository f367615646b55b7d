#!/usr/bin/env bash
# Damage sweep: two builds of the program must treat damaged streams alike.
#
#   tools/damage-sweep.sh OLD_DOVA NEW_DOVA STREAM... 
#
# For each stream, COUNT copies (default 200) each get one change at a
# position drawn from a fixed seed: a bit flipped, a byte zeroed, or the
# stream cut short there. Both programs decode every copy with `d` (on one
# and on two threads), in filter mode (`-d`, standard input to standard
# output) and with `t`; the sweep compares the exit status, the text on
# standard error (with the file names taken out), whether an output file
# exists and its bytes, and the bytes written to standard output before a
# failure. Any difference is printed and makes the exit
# status 1. Environment: COUNT, SEED (default 1), THREADS (default "1 2").
set -euo pipefail
export LC_ALL=C

old=${1:?usage: damage-sweep.sh OLD_DOVA NEW_DOVA STREAM...}
new=${2:?usage: damage-sweep.sh OLD_DOVA NEW_DOVA STREAM...}
shift 2
count=${COUNT:-200}
threads=${THREADS:-"1 2"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run PROG TAG ARGS...: status and stderr into $work/TAG.st and TAG.err
run() {
  local prog=$1 tag=$2
  shift 2
  set +e
  "$prog" "$@" > /dev/null 2> "$work/$tag.err"
  echo $? > "$work/$tag.st"
  set -e
  sed -i "s|$work/||g" "$work/$tag.err"
}

bad=0
cases=0
for stream in "$@"; do
  size=$(stat -c %s "$stream")
  # positions and kinds from a fixed generator, so a rerun sweeps the same copies
  awk -v n="$count" -v size="$size" -v seed="${SEED:-1}" 'BEGIN {
    srand(seed + size)
    for (i = 0; i < n; i++) print int(rand() * size), int(rand() * 3), int(rand() * 8)
  }' > "$work/plan"
  while read -r at kind bit; do
    cases=$((cases + 1))
    cp "$stream" "$work/in.dova"
    case $kind in
      0) printf "$(printf '\\%03o' $(( $(od -An -tu1 -j"$at" -N1 "$stream") ^ (1 << bit) )))" |
           dd of="$work/in.dova" bs=1 seek="$at" conv=notrunc status=none ;;
      1) printf '\0' | dd of="$work/in.dova" bs=1 seek="$at" conv=notrunc status=none ;;
      2) truncate -s "$at" "$work/in.dova" ;;
    esac
    label="$(basename "$stream") at $at kind $kind"
    for t in $threads; do
      rm -f "$work/o_old" "$work/o_new"
      run "$old" old "-threads:$t" d "$work/in.dova" "$work/o_old"
      sed -i "s|o_old|OUT|g" "$work/old.err"
      run "$new" new "-threads:$t" d "$work/in.dova" "$work/o_new"
      sed -i "s|o_new|OUT|g" "$work/new.err"
      if ! cmp -s "$work/old.st" "$work/new.st" || ! cmp -s "$work/old.err" "$work/new.err"; then
        echo "DIFFER d -threads:$t $label: status $(cat "$work/old.st") vs $(cat "$work/new.st")"
        diff "$work/old.err" "$work/new.err" || true
        bad=1
      fi
      if [ -e "$work/o_old" ] || [ -e "$work/o_new" ]; then
        if ! cmp -s "$work/o_old" "$work/o_new"; then
          echo "DIFFER d -threads:$t $label: output"
          bad=1
        fi
      fi
    done
    for t in $threads; do
      # Filter mode: what reaches standard output before a failure.
      set +e
      "$old" "-threads:$t" -d < "$work/in.dova" > "$work/p_old" 2> "$work/old.err"
      echo $? > "$work/old.st"
      "$new" "-threads:$t" -d < "$work/in.dova" > "$work/p_new" 2> "$work/new.err"
      echo $? > "$work/new.st"
      set -e
      if ! cmp -s "$work/old.st" "$work/new.st" || ! cmp -s "$work/old.err" "$work/new.err" ||
         ! cmp -s "$work/p_old" "$work/p_new"; then
        echo "DIFFER -d -threads:$t $label: status $(cat "$work/old.st") vs $(cat "$work/new.st")," \
             "$(stat -c %s "$work/p_old") vs $(stat -c %s "$work/p_new") bytes out"
        diff "$work/old.err" "$work/new.err" || true
        bad=1
      fi
    done
    run "$old" old t "$work/in.dova"
    run "$new" new t "$work/in.dova"
    if ! cmp -s "$work/old.st" "$work/new.st" || ! cmp -s "$work/old.err" "$work/new.err"; then
      echo "DIFFER t $label"
      diff "$work/old.err" "$work/new.err" || true
      bad=1
    fi
  done < "$work/plan"
done
echo "damage sweep: $cases damaged copies, $([ $bad = 0 ] && echo "no difference" || echo "DIFFERENCES")"
exit $bad
