#!/usr/bin/env bash
# What waiting costs: the CPU time of DOVA while its input stalls, and the
# CPU time of two threads against one.
#
#   bench/waiting.sh [FILE...]
#
# Stalled input: `(head -c 100 FILE; sleep S) | dova c - OUT`, and for `d`
# the first third of a compressed file (several frames, so that both
# decoding stages have run) before the pause. The program has nothing to
# do for S seconds, so its user and system time should stay near what the
# bytes before the pause cost, whatever S is; a waiting stage that spins or
# yields shows up here as system time and as thousands of context switches.
#
# Threads: every FILE is compressed and decompressed with -threads:1 and
# -threads:2 on the same two cores, and the table gives wall, user and
# system time and their ratio (CPU of two threads / CPU of one). Without
# a FILE only the stalled input is measured (on 1 MB of random bytes).
#
# Environment:
#   DOVA=path    the program to measure (default: build/dova)
#   STALL=5      seconds the input stalls
#   CPUS=0,1     the two cores (taskset) for the thread comparison
#   REPS=3       repeats of each timing; the lowest CPU time counts
#   TMPDIR       where the outputs go
# Needs GNU time (/usr/bin/time) and taskset.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")/.." && pwd)
dova=${DOVA:-$here/build/dova}
stall=${STALL:-5}
cpus=${CPUS:-0,1}
reps=${REPS:-3}
[ -x "$dova" ] || { echo "no program at $dova (build it, or set DOVA)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }

files=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/dova-waiting.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One timed run: prints "wall user sys voluntary-switches involuntary-switches".
timed() {
    /usr/bin/time -f "%e %U %S %w %c" -o "$work/time" "$@" >/dev/null 2>&1 || true
    tail -n 1 "$work/time"
}

head -c 1048576 /dev/urandom >"$work/random"
"$dova" -q c "$work/random" "$work/random.dova"

third=$(($(stat -c %s "$work/random.dova") / 3))
echo "## Stalled input ($stall s after 100 bytes for c, $third bytes for d)"
echo
echo "| command | threads | wall s | user s | sys s | voluntary switches | involuntary switches |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
for t in 1 2; do
    for cmd in c d; do
        src=$work/random
        prefix=100
        if [ "$cmd" = d ]; then
            src=$work/random.dova
            prefix=$third
        fi
        rm -f "$work/out"
        read -r wall user sys vol invol < <( (head -c "$prefix" "$src"; sleep "$stall") |
            timed "$dova" -threads:$t -f $cmd - "$work/out")
        echo "| $cmd | $t | $wall | $user | $sys | $vol | $invol |"
    done
done

[ "${#files[@]}" -gt 0 ] || exit 0

# The lowest CPU time (user + sys) of REPS runs: "wall user sys".
best() {
    local best_line="" best_cpu=""
    for _ in $(seq "$reps"); do
        read -r wall user sys _ _ < <(timed taskset -c "$cpus" "$@")
        cpu=$(echo "$user + $sys" | bc)
        if [ -z "$best_cpu" ] || [ "$(echo "$cpu < $best_cpu" | bc)" = 1 ]; then
            best_cpu=$cpu
            best_line="$wall $user $sys"
        fi
    done
    echo "$best_line"
}

echo
echo "## One thread against two (cores $cpus, best of $reps)"
echo
echo "| file | command | wall 1 | user 1 | sys 1 | wall 2 | user 2 | sys 2 | CPU 2 / CPU 1 |"
echo "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
for f in "${files[@]}"; do
    name=$(basename "$f")
    "$dova" -q -f c "$f" "$work/packed"
    for cmd in c d; do
        src=$f
        [ "$cmd" = d ] && src=$work/packed
        read -r w1 u1 s1 < <(best "$dova" -q -f -threads:1 $cmd "$src" "$work/out")
        read -r w2 u2 s2 < <(best "$dova" -q -f -threads:2 $cmd "$src" "$work/out")
        ratio=$(printf '%.2f' "$(echo "scale=3; ($u2 + $s2) / ($u1 + $s1 + 0.001)" | bc)")
        echo "| $name | $cmd | $w1 | $u1 | $s1 | $w2 | $u2 | $s2 | $ratio |"
    done
done
