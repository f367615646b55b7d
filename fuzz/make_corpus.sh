#!/bin/sh
# Regenerates the seed corpora in fuzz/corpus/ from a few small inputs,
# compressed with the built program:
#   decode/     the compressed files themselves (with their checksum
#               trailers), one written with -nocheck, and damaged copies:
#               cut, foreign header, flipped, and each kind of trailer damage
#   frame/      each compressed file's frames, one per seed (byte 0: read
#               mode with a 4-byte read pattern, then the pattern, then the
#               frame), plus a few round-trip-mode seeds
#   roundtrip/  the inputs, each behind a window byte, and one of 78000
#               bytes in a 32 KB window: its sixth block, at 74240, starts
#               past twice the window, so the window is rebased there
#   push/       the push target's control bytes (threads, segment size,
#               window, trailer, what the decoders get, the cuts) over a few
#               seeds of text and noise
#   stream_io/  the inputs behind the 4 control bytes, one seed per fault
#               kind, with and without a size hint, short reads and threads
# Usage: fuzz/make_corpus.sh [path/to/dova]   (default build/dova)
# Seeds found by fuzzing (regression inputs) are named crash-* or
# regress-* and are kept; everything else is replaced.
set -eu
cd "$(dirname "$0")/.."
DOVA=${1:-build/dova}
[ -x "$DOVA" ] || { echo "no program at $DOVA (run make first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=fuzz/corpus
for t in decode frame roundtrip stream_io push; do
  mkdir -p "$corpus/$t"
  find "$corpus/$t" -type f ! -name 'crash-*' ! -name 'regress-*' -delete
done

# The inputs: empty, one byte, a run, short and longer text, noise, noise
# repeated at a distance, and text over two frames in a 32 KB window.
python3 - "$work" <<'EOF'
import os, random, sys
out = sys.argv[1]
rng = random.Random(7)
words = b"the of and a to in is you that it he was for on are as with his they at".split()
def text(n):
    s = bytearray()
    while len(s) < n:
        s += rng.choice(words) + (b"\n" if rng.random() < 0.08 else b" ")
    return bytes(s[:n])
noise = bytes(rng.randrange(256) for _ in range(300))
inputs = {
    "empty": b"",
    "one": b"x",
    "run": b"a" * 1000,
    "text100": text(100),
    "text3000": text(3000),
    "noise300": noise,
    "repeat": noise + text(500) + noise + b"a" * 40 + noise[:100],
    "pattern": bytes(range(256)) * 12,
}
for name, data in inputs.items():
    open(os.path.join(out, name), "wb").write(data)
# Window 15: two frames (blocks of 14848 bytes).
open(os.path.join(out, "frames.w15"), "wb").write(text(20000))
EOF

for f in "$work"/*; do
  name=$(basename "$f")
  flags=""
  case "$name" in *.w15) flags="-window:15" ;; esac
  # shellcheck disable=SC2086
  "$DOVA" $flags c "$f" "$corpus/decode/$name" >/dev/null
done
# The same stream without its trailer.
"$DOVA" -nocheck c "$work/text3000" "$corpus/decode/plain-text3000" >/dev/null

python3 - "$work" "$corpus" <<'EOF'
import os, sys
work, corpus = sys.argv[1], sys.argv[2]
def be32(b, i):
    return int.from_bytes(b[i:i + 4], "big")
# Damaged streams, so that the replays also take the paths that stop on a
# failed check (and unwind in-process): cut in the middle, cut after the
# header, a header out of range, a flipped byte in the rANS area; and a
# good stream with bytes after its terminator.
def crc32(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 & -(crc & 1))
    return crc ^ 0xFFFFFFFF
def trailer(size, crc):
    t = b"DVCK" + size.to_bytes(8, "big") + crc.to_bytes(4, "big")
    return t + crc32(t).to_bytes(4, "big")
good = open(os.path.join(corpus, "decode", "text3000"), "rb").read()
body, tail = good[:-20], good[-20:]
assert tail[:4] == b"DVCK"
stored_size, stored_crc = int.from_bytes(tail[4:12], "big"), int.from_bytes(tail[12:16], "big")
frames = open(os.path.join(corpus, "decode", "frames.w15"), "rb").read()
# Good and damaged streams, so that the replays also take the paths that
# stop on a failed check (and unwind in-process) and each trailer rule:
# cut in the middle, cut after the header, a header out of range, a flipped
# byte in the last frame's rANS area, a trailer cut short, one whose own CRC
# fails, one that disagrees with the data, a first frame count zeroed into
# a terminator (the trailer is left at the end), and a good stream with
# bytes after its trailer.
damaged = {
    "bad-cut": good[:len(good) // 2],
    "bad-header-only": good[:4],
    "bad-hist-bits": b"\x00\x0b" + good[2:],
    "bad-flip": good[:len(good) - 60] + bytes([good[-60] ^ 0x5A]) + good[len(good) - 59:],
    "bad-trailer-short": body + tail[:12],
    "bad-trailer-crc": body + tail[:19] + bytes([tail[19] ^ 1]),
    "bad-trailer-mismatch": body + trailer(stored_size + 1, stored_crc),
    "bad-ends-early": frames[:4] + bytes(4) + frames[8:],
    "good-tail": good + bytes(range(64)),
}
for name, data in damaged.items():
    open(os.path.join(corpus, "decode", name), "wb").write(data)
patterns = [bytes([0x01, 0x12, 0x83, 0x13]), bytes([0x92, 0x02, 0x81, 0x03])]
for name in sorted(os.listdir(os.path.join(corpus, "decode"))):
    if name.startswith(("bad-", "good-", "plain-")):
        continue
    s = open(os.path.join(corpus, "decode", name), "rb").read()
    pos, k = 4, 0
    while pos + 12 <= len(s) and be32(s, pos) != 0:
        size = be32(s, pos + 4) + be32(s, pos + 8)
        frame = s[pos:pos + size]
        pat = patterns[k % 2]
        open(os.path.join(corpus, "frame", "%s.%d" % (name, k)), "wb").write(
            bytes([len(pat) - 1]) + pat + frame)
        pos, k = pos + size, k + 1
# Round-trip mode: a mixed pattern over a little payload.
for i, pat in enumerate(patterns):
    open(os.path.join(corpus, "frame", "roundtrip.%d" % i), "wb").write(
        bytes([0x80 | (len(pat) - 1)]) + pat + bytes(range(200)))
# Past twice the 32 KB window at a block start: the window is rebased
# once. Not a decode seed: the decode target takes shorter inputs.
import random
rng = random.Random(11)
words = b"the of and a to in is you that it he was for on are as".split()
noise = bytes(rng.randrange(256) for _ in range(2000))
big = bytearray()
while len(big) < 78000:
    big += noise[:rng.randrange(20, 2000)] if rng.random() < 0.2 else rng.choice(words) + b" "
open(os.path.join(corpus, "roundtrip", "rebase.w15"), "wb").write(bytes([0]) + bytes(big[:78000]))
for i, name in enumerate(sorted(os.listdir(work))):
    data = open(os.path.join(work, name), "rb").read()
    window = 0 if name.endswith(".w15") else i
    open(os.path.join(corpus, "roundtrip", name), "wb").write(bytes([window]) + data)
    # Fault kind i % 8 at byte 64 of the stream it applies to (for a
    # wrong hint, 1 off); no size hint for every third, short reads of the
    # four sizes for every other, three threads for every fourth.
    mode = (i % 8) | (8 if i % 3 == 0 else 0) | (16 | (i // 2 % 4) << 5 if i % 2 else 0)
    threads = 0x80 if i % 4 == 1 else 0
    open(os.path.join(corpus, "stream_io", name), "wb").write(
        bytes([window | threads, mode, 0, 64]) + data)
    # The fault kinds again over the text of two 32 KB-window frames: on
    # the file in its second block, on the stream inside its trailer (the
    # last write, and reading past the terminator); odd kinds on three
    # threads; a hint one byte short.
    if name == "frames.w15":
        for fault in range(1, 8):
            at = {2: len(frames) - 10, 3: len(frames) - 10, 6: len(frames) - 10, 7: 0}.get(fault, 15000)
            open(os.path.join(corpus, "stream_io", "%s.fault%d" % (name, fault)), "wb").write(
                bytes([0x80 if fault % 2 else 0, fault | (0x80 if fault == 7 else 0),
                       at >> 8, at & 255]) + data)
EOF
# The push target: control bytes over short seeds (its data is the seed
# expanded past the read-ahead). Cuts are (shift, low byte) pairs.
python3 - "$corpus" <<'EOF'
import os, random, struct, sys
corpus = sys.argv[1]
rng = random.Random(11)
words = b"the of and a to in is you that it he was for on are as with his they at".split()
def text(n):
    s = bytearray()
    while len(s) < n:
        s += rng.choice(words) + (b"\n" if rng.random() < 0.08 else b" ")
    return bytes(s[:n])
def cuts(pairs):
    return b"".join(struct.pack(">BB", shift, low) for shift, low in pairs)
WHOLE = [(11, 255)] * 4
seeds = {
    # name: mode, variant, offset, input cuts, output rooms, extra length, seed
    "intact-1-2-threads": (0x00, 0, 0, [(0, 0), (3, 200), (11, 30), (7, 5)],
                           [(11, 255), (0, 0), (4, 90), (11, 255)], 20000, text(3000)),
    "intact-2-1-threads-joined": (0x23, 0, 0, WHOLE, [(0, 6), (9, 100), (2, 3), (11, 255)],
                                  35000, text(1500)),
    "window15-no-trailer-junk": (0x1D, 3, 7, [(5, 40), (0, 1), (10, 200), (1, 1)],
                                 [(8, 33), (11, 255), (0, 0), (6, 7)], 60000, text(2500)),
    "flip": (0x42, 0x31, 9000, [(6, 100)] * 4, [(7, 100)] * 4, 30000, text(4000)),
    "cut-public": (0x05, 0x82, 12345, [(0, 0), (11, 255)] * 2, WHOLE, 25000,
                   bytes(rng.randrange(256) for _ in range(700))),
    "twice-joined-2-threads": (0x61, 4, 0, [(9, 17)] * 4, [(3, 250)] * 4, 15000, text(900)),
    "twice-second-flipped": (0x26, 0x55, 4000, [(2, 9), (11, 255), (0, 3), (8, 8)],
                             [(0, 0)] * 4, 10000, text(2000)),
    "memory-limit": (0x80, 0, 100, WHOLE, WHOLE, 5000, text(1000)),
    "empty-seed-public": (0x06, 0x80, 0, WHOLE, WHOLE, 44000, b""),
}
for name, (mode, variant, offset, ic, oc, extra, seed) in seeds.items():
    with open(os.path.join(corpus, "push", name), "wb") as f:
        f.write(bytes([mode, variant]) + struct.pack(">H", offset) + cuts(ic) + cuts(oc) +
                struct.pack(">H", extra) + seed)
EOF
for t in decode frame roundtrip stream_io push; do
  echo "$t: $(ls "$corpus/$t" | wc -l) files, $(cat "$corpus/$t"/* | wc -c) bytes"
done
