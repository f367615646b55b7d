#!/usr/bin/env python3
"""Compresses and decompresses bytes with libdova's buffer calls (ctypes).

    python3 dova_bytes.py [path/to/libdova.so]

Without an argument the library is looked up as ctypes finds any shared
library (the system's library path). Prints one line per step and exits
with status 0 when the round trip gave the original bytes back and a
truncated copy was refused.
"""

import ctypes
import ctypes.util
import sys

DOVA_OK = 0
DOVA_E_DAMAGED = -1
DOVA_E_DST_TOO_SMALL = -6

size_t = ctypes.c_size_t
uint = ctypes.c_uint


def load(path):
    lib = ctypes.CDLL(path)
    lib.dova_version.restype = ctypes.c_char_p
    lib.dova_error_string.restype = ctypes.c_char_p
    lib.dova_error_string.argtypes = [ctypes.c_int]
    lib.dova_compress_bound.restype = size_t
    lib.dova_compress_bound.argtypes = [size_t]
    lib.dova_compress_buffer.argtypes = [ctypes.c_void_p, size_t, ctypes.c_void_p, size_t,
                                         ctypes.POINTER(size_t), uint, uint, uint]
    lib.dova_decompress_buffer.argtypes = [ctypes.c_void_p, size_t, ctypes.c_void_p, size_t,
                                           ctypes.POINTER(size_t), uint]
    return lib


class DovaError(Exception):
    def __init__(self, lib, code):
        super().__init__(lib.dova_error_string(code).decode())
        self.code = code


def compress(lib, data, window_bits=0, threads=0, flags=0):
    """One DOVA stream of `data`; window 0 is the default (22 bits)."""
    capacity = lib.dova_compress_bound(len(data))
    dst = ctypes.create_string_buffer(capacity)
    written = size_t(0)
    code = lib.dova_compress_buffer(data, len(data), dst, capacity, ctypes.byref(written),
                                    window_bits, threads, flags)
    if code != DOVA_OK:
        raise DovaError(lib, code)
    return dst.raw[:written.value]


def decompress(lib, stream, guess=None, threads=0):
    """The data of one stream. A destination that is too small is answered
    with the size needed when the stream's trailer stores it, so a second
    call fits; otherwise the size is unknown and the guess doubles."""
    capacity = guess if guess is not None else 4 * len(stream)
    while True:
        dst = ctypes.create_string_buffer(max(capacity, 1))
        written = size_t(0)
        code = lib.dova_decompress_buffer(stream, len(stream), dst, capacity,
                                          ctypes.byref(written), threads)
        if code == DOVA_E_DST_TOO_SMALL:
            unknown = written.value == ctypes.c_size_t(-1).value
            capacity = 2 * max(capacity, 1) if unknown else written.value
            continue
        if code != DOVA_OK:
            raise DovaError(lib, code)
        return dst.raw[:written.value]


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else ctypes.util.find_library("dova")
    if path is None:
        print("dova_bytes: libdova not found; name its path", file=sys.stderr)
        return 2
    lib = load(path)
    data = b"".join(b"line %d of a small text that repeats itself\n" % (i % 50)
                    for i in range(20000))
    stream = compress(lib, data)
    print("libdova %s: %d bytes -> %d bytes" % (lib.dova_version().decode(), len(data), len(stream)))
    # A guess far too small: the first call reports the size needed.
    back = decompress(lib, stream, guess=16)
    if back != data:
        print("dova_bytes: the round trip changed the data", file=sys.stderr)
        return 1
    print("round trip ok")
    # A copy that lost its last 30 bytes (part of the last frame, the end
    # marker and the checksum trailer) is refused.
    try:
        decompress(lib, stream[:-30])
    except DovaError as e:
        print("truncated copy refused: %s" % e)
    else:
        print("dova_bytes: a truncated copy was accepted", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
