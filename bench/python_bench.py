"""What the Python layer costs: dova.compress and dova.decompress on 4 MB and
64 MB buffers, and DovaFile read in 64 KB pieces, against the C API on the
same data in the same process (through ctypes, whose per-call cost is
nothing next to a call of this size), and lzma at preset 9e for scale.

    PYTHONPATH=build/python python3 bench/python_bench.py \
        [--lib build/libdova.so] [--data FILE | --corpus DIR] [--repeat N] [--threads N]

Each figure is the best of N runs, with the runs of the compared calls
interleaved, so that the noise of a shared machine falls on both alike.
With --corpus (a directory bench/make-corpus.sh built) the input is the
start of its files; with neither that nor --data, text generated here.
"""

import argparse
import ctypes
import glob
import io
import lzma
import os
import random
import sys
import time

import dova

MB = 1 << 20


class DovaParams(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_size_t), ("window_bits", ctypes.c_uint),
                ("threads", ctypes.c_uint), ("flags", ctypes.c_uint),
                ("size_hint", ctypes.c_longlong), ("event", ctypes.c_void_p),
                ("event_ctx", ctypes.c_void_p), ("memory_limit", ctypes.c_ulonglong),
                ("output_limit", ctypes.c_ulonglong)]


def load_lib(path):
    lib = ctypes.CDLL(path)
    lib.dova_compress_bound.restype = ctypes.c_size_t
    lib.dova_compress_bound.argtypes = [ctypes.c_size_t]
    for name in ("dova_compress_buffer",):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                       ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t),
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
    lib.dova_decompress_buffer.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                           ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t),
                                           ctypes.c_uint]
    lib.dova_dstream_new.restype = ctypes.c_void_p
    lib.dova_dstream_new.argtypes = [ctypes.POINTER(DovaParams)]
    lib.dova_dstream_run.argtypes = [ctypes.c_void_p, ctypes.c_void_p,
                                     ctypes.POINTER(ctypes.c_size_t), ctypes.c_void_p,
                                     ctypes.POINTER(ctypes.c_size_t), ctypes.c_int]
    lib.dova_dstream_free.argtypes = [ctypes.c_void_p]
    return lib


def c_compress(lib, data, threads):
    cap = lib.dova_compress_bound(len(data))
    out = ctypes.create_string_buffer(cap)
    size = ctypes.c_size_t(0)
    rc = lib.dova_compress_buffer(data, len(data), out, cap, ctypes.byref(size), 0, threads, 0)
    assert rc == 0, rc
    return out.raw[:size.value]


_LIBC = ctypes.CDLL(None)
_LIBC.malloc.restype = ctypes.c_void_p
_LIBC.malloc.argtypes = [ctypes.c_size_t]
_LIBC.free.argtypes = [ctypes.c_void_p]


class out_buffer:
    """A fresh output buffer from malloc for each call, as a C caller that
    decodes into new memory has: its pages are first touched by the decoder,
    as those of the bytes object the Python call returns."""

    def __init__(self, size):
        self.address = _LIBC.malloc(size)

    def __enter__(self):
        return self.address

    def __exit__(self, *exc):
        _LIBC.free(self.address)


def c_decompress(lib, packed, out_size, chunk=None, threads=0):
    """The dstream over the whole input (chunk None) or fed chunk bytes at a
    time with chunk bytes of room, as DovaFile does."""
    p = DovaParams()
    p.struct_size = ctypes.sizeof(DovaParams)
    p.flags = 4  # joined, as dova.decompress
    p.threads = threads
    s = lib.dova_dstream_new(ctypes.byref(p))
    # Whole: into one new buffer; in pieces: a reader's one piece-sized buffer.
    with out_buffer(out_size + 1 if chunk is None else chunk) as dst_base:
        written = run_dstream(lib, s, packed, out_size, dst_base, chunk)
    return written


def run_dstream(lib, s, packed, out_size, dst_base, chunk):
    src = ctypes.c_char_p(packed)
    base = ctypes.cast(src, ctypes.c_void_p).value
    pos = 0
    written = 0
    while True:
        n = len(packed) - pos if chunk is None else min(chunk, len(packed) - pos)
        room = out_size + 1 - written if chunk is None else min(chunk, out_size + 1 - written)
        src_size = ctypes.c_size_t(n)
        dst_size = ctypes.c_size_t(room)
        finish = 1 if pos + n == len(packed) else 0
        dst = dst_base + written if chunk is None else dst_base
        rc = lib.dova_dstream_run(s, base + pos, ctypes.byref(src_size), dst,
                                  ctypes.byref(dst_size), finish)
        pos += src_size.value
        written += dst_size.value
        if rc != 0:
            break
    lib.dova_dstream_free(s)
    assert rc == 1 and written == out_size, (rc, written)
    return written


def c_decompress_pull(lib, packed, out_size, threads):
    size = ctypes.c_size_t(0)
    with out_buffer(out_size) as out:
        rc = lib.dova_decompress_buffer(packed, len(packed), out, out_size, ctypes.byref(size),
                                        threads)
    assert rc == 0 and size.value == out_size, rc
    return size.value


def corpus_input(size, corpus):
    if not corpus:
        return None
    files = sorted(f for f in glob.glob(os.path.join(corpus, "*")) if os.path.isfile(f)
                   and not f.endswith(("SHA256SUMS", "VERSIONS.txt")))
    buf = bytearray()
    for f in files:
        with open(f, "rb") as fh:
            buf += fh.read(size // 4)
        if len(buf) >= size:
            return bytes(buf[:size])
    return None


def generated_input(size):
    rng = random.Random(5)
    words = [b"the", b"of", b"data", b"stream", b"window", b"frame", b"match", b"value"]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
    return bytes(out[:size])


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = CLOCK()
        fn()
        times.append(CLOCK() - t)
    return min(times)


# The clock of the comparisons: "wall" (perf_counter) or "cpu" (the
# process's CPU time, all its threads), which a loaded machine disturbs less.
CLOCK = time.perf_counter


def interleaved(fns, repeat):
    best_times = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t = CLOCK()
            fn()
            best_times[i] = min(best_times[i], CLOCK() - t)
    return best_times


def read_file_chunks(packed):
    with dova.DovaFile(io.BytesIO(packed)) as f:
        n = 0
        while True:
            piece = f.read(65536)
            if not piece:
                return n
            n += len(piece)


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--lib", default=os.path.join(here, "..", "build", "libdova.so"))
    ap.add_argument("--data")
    ap.add_argument("--corpus")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--sizes", default="4,64")
    ap.add_argument("--no-lzma", action="store_true")
    ap.add_argument("--clock", choices=["wall", "cpu"], default="wall")
    args = ap.parse_args()
    global CLOCK
    CLOCK = time.perf_counter if args.clock == "wall" else time.process_time
    lib = load_lib(args.lib)
    print("%s clock, best of the runs" % args.clock)
    print("%-34s %10s %10s %8s" % ("call", "Python s", "C API s", "cost"))
    for mb in [int(x) for x in args.sizes.split(",")]:
        size = mb * MB
        if args.data:
            with open(args.data, "rb") as f:
                data = f.read(size)
        else:
            data = corpus_input(size, args.corpus) or generated_input(size)
        packed = dova.compress(data, threads=args.threads)
        assert packed == c_compress(lib, data, args.threads)
        rows = [
            ("compress %d MB" % mb,
             lambda: dova.compress(data, threads=args.threads),
             lambda: c_compress(lib, data, args.threads)),
            ("decompress %d MB" % mb,
             lambda: dova.decompress(packed),
             lambda: c_decompress(lib, packed, len(data))),
            ("DovaFile.read(64 KB) %d MB" % mb,
             lambda: read_file_chunks(packed),
             lambda: c_decompress(lib, packed, len(data), chunk=65536)),
        ]
        for name, py_fn, c_fn in rows:
            # Decoding is quick: more runs for its best.
            repeat = args.repeat if name.startswith("compress") else args.repeat * 3
            if mb > 4 and name.startswith("compress"):
                repeat = max(1, args.repeat - 1)
            py_t, c_t = interleaved([py_fn, c_fn], repeat)
            print("%-34s %10.3f %10.3f %+7.1f%%" % (name, py_t, c_t, (py_t / c_t - 1) * 100))
        # The push-style decoder against the pull-style one, both in C, with
        # one thread and with two.
        print("%-34s %10s %10s" % ("", "dstream s", "pull s"))
        for threads in (1, 2):
            push_t, pull_t = interleaved(
                [lambda: c_decompress(lib, packed, len(data), threads=threads),
                 lambda: c_decompress_pull(lib, packed, len(data), threads)], args.repeat * 3)
            print("%-34s %10.3f %10.3f %+7.1f%%" % (
                "C decode %d MB, %d thread%s" % (mb, threads, "s" if threads > 1 else ""),
                push_t, pull_t, (push_t / pull_t - 1) * 100))
        print("  ratio: dova %.4f (%d -> %d)" % (len(packed) / len(data), len(data), len(packed)))
        if not args.no_lzma and mb <= 4:
            xz = [None]
            t_lc = best(lambda: xz.__setitem__(0, lzma.compress(
                data, preset=9 | lzma.PRESET_EXTREME)), 1)
            t_ld = best(lambda: lzma.decompress(xz[0]), args.repeat)
            print("  lzma 9e %d MB: compress %.3f s, decompress %.3f s, ratio %.4f" %
                  (mb, t_lc, t_ld, len(xz[0]) / len(data)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
