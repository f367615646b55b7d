"""Tests of the dova package against the module in the build tree (or an
installed one): one-shot calls, the incremental objects under every cut of
input and output, file objects in every mode, errors, threads and fsspec."""

import io
import os
import random
import subprocess
import threading
import time

import pytest

import dova


def sample(n, seed=1):
    rng = random.Random(seed)
    words = [b"alpha ", b"beta ", b"gamma\n", b"delta ", b"3.14159 ", b"\x00\xff"]
    out = bytearray()
    while len(out) < n:
        if rng.random() < 0.1:
            out += bytes([rng.randrange(256)])
        else:
            out += rng.choice(words)
    return bytes(out[:n])


DATA = sample(300_000)
# Input cuts: fixed sizes, and random sizes (None).
CUTS = [1, 7, 4096, None]


def pieces(data, cut, seed=3):
    rng = random.Random(seed)
    i = 0
    while i < len(data):
        n = cut if cut is not None else rng.randint(1, 9000)
        yield data[i:i + n]
        i += n


def dova_program():
    return os.environ.get("DOVA_BINARY")


# ---- one-shot calls -------------------------------------------------------

@pytest.mark.parametrize("size", [0, 1, 100, 70_000, 300_000])
@pytest.mark.parametrize("kwargs", [{}, {"window_bits": 15}, {"check": False},
                                    {"exact": True, "threads": 1}, {"threads": 2}])
def test_round_trip(size, kwargs):
    data = DATA[:size]
    packed = dova.compress(data, **kwargs)
    assert dova.decompress(packed) == data
    # Any buffer will do.
    assert dova.decompress(bytearray(packed)) == data
    assert dova.decompress(memoryview(packed)) == data


def test_joined_streams_and_bytes_after_them():
    a, b = DATA[:50_000], DATA[50_000:90_000]
    sa, sb = dova.compress(a), dova.compress(b, check=False)
    assert dova.decompress(sa + sb) == a + b
    # Bytes after the last stream that are no header are ignored.
    assert dova.decompress(sa + dova.compress(b) + b"not a stream") == a + b
    assert dova.decompress(sa + b"\0") == a
    # A damaged later stream is an error.
    bad = bytearray(dova.compress(b))
    bad[len(bad) // 2] ^= 0x40
    with pytest.raises(dova.DovaError) as info:
        dova.decompress(sa + bytes(bad))
    assert info.value.code == -1


@pytest.mark.parametrize("data, code", [
    (b"", -2),                      # no header
    (b"hello world", -2),
    (dova.compress(DATA[:40_000])[:-30], -1),    # cut short
])
def test_decompress_errors(data, code):
    with pytest.raises(dova.DovaError) as info:
        dova.decompress(data)
    assert info.value.code == code
    assert isinstance(info.value, Exception)
    assert str(info.value)  # the library's text


def test_damaged_trailer_and_memory_limit():
    packed = bytearray(dova.compress(DATA))
    packed[-2] ^= 1
    with pytest.raises(dova.DovaError) as info:
        dova.decompress(bytes(packed))
    assert info.value.code == -1
    with pytest.raises(dova.DovaError) as info:
        dova.decompress(dova.compress(DATA), memory_limit=100_000)
    assert info.value.code == -10


@pytest.mark.parametrize("call, exc", [
    (lambda: dova.compress("text"), TypeError),
    (lambda: dova.compress(DATA, window_bits=14), ValueError),
    (lambda: dova.compress(DATA, window_bits=29), ValueError),
    (lambda: dova.compress(DATA, threads=65), ValueError),
    (lambda: dova.compress(DATA, threads=-1), ValueError),
    (lambda: dova.compress(DATA, 22), TypeError),
    (lambda: dova.decompress(12), TypeError),
    (lambda: dova.decompress(b"", memory_limit=-1), ValueError),
    (lambda: dova.crc32("text"), TypeError),
    (lambda: dova.DovaCompressor(window_bits=40), ValueError),
    (lambda: dova.DovaCompressor().compress("text"), TypeError),
    (lambda: dova.DovaDecompressor(memory_limit=-5), ValueError),
    (lambda: dova.open(io.BytesIO(), "rw"), ValueError),
    (lambda: dova.open(io.BytesIO(), "rb", encoding="utf-8"), ValueError),
    (lambda: dova.open(12.5), TypeError),
])
def test_bad_arguments(call, exc):
    with pytest.raises(exc):
        call()


def test_crc32_and_version():
    import zlib
    for data in [b"", b"a", DATA]:
        assert dova.crc32(data) == zlib.crc32(data)
        assert dova.crc32(data[1000:], dova.crc32(data[:1000])) == zlib.crc32(data)
    assert isinstance(dova.__version__, str) and dova.__version__


# ---- DovaCompressor -------------------------------------------------------

@pytest.mark.parametrize("cut", CUTS)
@pytest.mark.parametrize("kwargs", [{}, {"window_bits": 16, "check": False}])
def test_compressor_equals_compress(cut, kwargs):
    data = DATA if cut != 1 else DATA[:40_000]
    c = dova.DovaCompressor(**kwargs)
    out = b"".join(c.compress(p) for p in pieces(data, cut)) + c.flush()
    assert out == dova.compress(data, **kwargs)
    with pytest.raises(ValueError):
        c.compress(b"more")
    with pytest.raises(ValueError):
        c.flush()


@pytest.mark.parametrize("threads", [1, 3])
def test_compressor_equals_compress_past_two_segments(threads):
    # A segment is about 1 MiB at a 2^15 window: this input is parsed in
    # segments by dova.compress, and the compressor must do the same.
    piece = sample(20_000, seed=5)
    data = bytearray(piece * 116)
    rng = random.Random(9)
    i = rng.randrange(1000)
    while i < len(data):
        data[i] = rng.randrange(256)
        i += 1 + rng.randrange(2000)
    data = bytes(data)
    kwargs = {"window_bits": 15, "threads": threads}
    c = dova.DovaCompressor(**kwargs)
    out = b"".join(c.compress(p) for p in pieces(data, None)) + c.flush()
    assert out == dova.compress(data, **kwargs)
    assert out != dova.compress(data, exact=True, **kwargs)
    assert dova.decompress(out) == data


@pytest.mark.skipif(not dova_program(), reason="the dova program is not known")
def test_compressor_equals_the_program(tmp_path):
    src = tmp_path / "in.bin"
    src.write_bytes(DATA)
    out = tmp_path / "in.bin.dova"
    subprocess.run([dova_program(), "-q", "c", str(src), str(out)], check=True)
    c = dova.DovaCompressor()
    ours = b"".join(c.compress(p) for p in pieces(DATA, 4096)) + c.flush()
    assert ours == out.read_bytes() == dova.compress(DATA)
    # And the program decodes what the module writes, file objects included.
    written = tmp_path / "w.dova"
    with dova.open(written, "wb") as f:
        for p in pieces(DATA, None):
            f.write(p)
    back = tmp_path / "back.bin"
    subprocess.run([dova_program(), "-q", "d", str(written), str(back)], check=True)
    assert back.read_bytes() == DATA


# ---- DovaDecompressor -----------------------------------------------------

@pytest.mark.parametrize("cut", CUTS)
@pytest.mark.parametrize("max_length", [-1, 1, 5000, 1 << 20])
def test_decompressor_under_every_cut(cut, max_length):
    data = DATA if cut not in (1, 7) else DATA[:30_000]
    packed = dova.compress(data)
    d = dova.DovaDecompressor()
    out = []
    for p in pieces(packed, cut):
        out.append(d.decompress(p, max_length))
        if max_length >= 0:
            assert len(out[-1]) <= max_length
        while not d.needs_input and not d.eof:
            out.append(d.decompress(b"", max_length))
    assert d.eof
    assert b"".join(out) == data
    assert d.unused_data == b""
    with pytest.raises(EOFError):
        d.decompress(b"x")


@pytest.mark.parametrize("cut", [1, 4096, None, 1 << 24])
def test_decompressor_stops_at_one_stream(cut):
    a = DATA[:20_000]
    after = dova.compress(b"second") + b"tail"
    d = dova.DovaDecompressor()
    out = b""
    for p in pieces(dova.compress(a) + after, cut):
        if d.eof:
            break
        out += d.decompress(p)
    assert d.eof and out == a
    # Whatever came with the last call beyond the end, from its end on.
    consumed_after = after[:len(d.unused_data)]
    assert d.unused_data == consumed_after


def test_decompressor_plain_stream_needs_20_bytes_after_it():
    data = DATA[:10_000]
    plain = dova.compress(data, check=False)
    d = dova.DovaDecompressor()
    assert d.decompress(plain) == data
    assert not d.eof and d.needs_input
    assert d.decompress(b"x" * 19) == b""
    assert not d.eof
    assert d.decompress(b"yz") == b""
    assert d.eof
    assert d.unused_data == b"x" * 19 + b"yz"


def test_decompressor_errors_are_raised_and_stay():
    bad = bytearray(dova.compress(DATA))
    bad[len(bad) // 3] ^= 0x10
    d = dova.DovaDecompressor()
    with pytest.raises(dova.DovaError) as first:
        for p in pieces(bytes(bad), 4096):
            d.decompress(p)
    with pytest.raises(dova.DovaError) as again:
        d.decompress(b"more")
    assert first.value.code == again.value.code == -1


# ---- files ----------------------------------------------------------------

TEXT = "".join("line %d: %s\n" % (i, "é" * (i % 5)) for i in range(5000))


@pytest.mark.parametrize("as_path", [True, False])
def test_binary_modes(tmp_path, as_path):
    name = tmp_path / "f.dova"

    def opened(mode):
        if as_path:
            return dova.open(name, mode)
        return dova.open(open(name, mode), mode)

    with opened("wb") as f:
        assert f.write(DATA[:100_000]) == 100_000
        assert f.tell() == 100_000 and f.writable() and not f.readable()
    with opened("ab") as f:
        f.write(memoryview(DATA[100_000:]))
    assert dova.decompress(name.read_bytes()) == DATA
    with opened("rb") as f:
        assert f.read() == DATA
    if as_path:
        with pytest.raises(FileExistsError):
            dova.open(name, "xb")
        with dova.open(tmp_path / "new.dova", "xb") as f:
            f.write(b"x")
        assert dova.decompress((tmp_path / "new.dova").read_bytes()) == b"x"


@pytest.mark.parametrize("mode", ["rt", "at"])
def test_text_modes(tmp_path, mode):
    name = tmp_path / "t.txt.dova"
    with dova.open(name, "wt", encoding="utf-8") as f:
        f.write(TEXT)
    if mode == "at":
        with dova.open(name, "at", encoding="utf-8") as f:
            f.write("appended\n")
        expect = TEXT + "appended\n"
    else:
        expect = TEXT
    with dova.open(name, "rt", encoding="utf-8") as f:
        assert isinstance(f, io.TextIOWrapper)
        assert f.read() == expect
    with dova.open(name, "rt", encoding="utf-8", newline="") as f:
        assert list(f) == expect.splitlines(keepends=True)
    with dova.open(tmp_path / "x.dova", "xt") as f:
        f.write("x")


def test_file_reading_methods(tmp_path):
    name = tmp_path / "m.dova"
    name.write_bytes(dova.compress(TEXT.encode()))
    raw = TEXT.encode()
    lines = raw.splitlines(keepends=True)
    with dova.open(name) as f:
        assert isinstance(f, dova.DovaFile) and isinstance(f, io.BufferedIOBase)
        assert f.fileno() >= 0 and f.seekable() and f.readable()
        assert f.peek(1)[:1] == raw[:1]
        assert f.read(10) == raw[:10]
        assert f.tell() == 10
        assert f.readline() == raw[10:raw.index(b"\n", 10) + 1]
        at = f.tell()
        chunk = f.read1(100)
        assert 0 < len(chunk) <= 100 and chunk == raw[at:at + len(chunk)]
        buf = bytearray(50)
        at = f.tell()
        n = f.readinto(buf)
        assert bytes(buf[:n]) == raw[at:at + n]
        f.seek(5)  # backwards: decodes again from the start
        assert f.read(5) == raw[5:10]
        f.seek(100, io.SEEK_CUR)
        assert f.tell() == 110 and f.read(3) == raw[110:113]
        f.seek(-4, io.SEEK_END)
        assert f.read() == raw[-4:]
    with dova.open(name) as f:
        assert list(f) == lines
    # Large reads go to the decoder straight into the caller's buffer.
    with dova.open(name) as f:
        big = bytearray(len(raw) + 10)
        got = 0
        while True:
            n = f.readinto(memoryview(big)[got:])
            if not n:
                break
            got += n
        assert got == len(raw) and bytes(big[:got]) == raw
    with dova.open(name) as f:
        got = b""
        while True:
            chunk = f.read1(777)
            if not chunk:
                break
            assert len(chunk) <= 777
            got += chunk
        assert got == raw
    f.close()
    with pytest.raises(ValueError):
        f.read()


def test_file_edge_cases(tmp_path):
    # An empty file holds no data; a truncated one is an error.
    empty = tmp_path / "empty.dova"
    empty.write_bytes(b"")
    with dova.open(empty) as f:
        assert f.read() == b""
    cut = tmp_path / "cut.dova"
    cut.write_bytes(dova.compress(DATA)[:-100])
    with dova.open(cut) as f, pytest.raises((dova.DovaError, EOFError)):
        f.read()
    # A stream written without a trailer, at the end of the file, ends there.
    plain = tmp_path / "plain.dova"
    plain.write_bytes(dova.compress(DATA[:5000], check=False))
    with dova.open(plain) as f:
        assert f.read() == DATA[:5000]
    # Joined streams, then bytes that are no header.
    joined = tmp_path / "joined.dova"
    joined.write_bytes(dova.compress(b"one\n") + dova.compress(b"two\n") + b"garbage")
    with dova.open(joined) as f:
        assert f.read() == b"one\ntwo\n"
    with dova.open(io.BytesIO(), "wb") as f:
        with pytest.raises(io.UnsupportedOperation):
            f.read()


class ShortReads(io.RawIOBase):
    """A file object that gives at most `most` bytes a read."""

    def __init__(self, data, most):
        self._data = data
        self._pos = 0
        self._most = most

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), self._most, len(self._data) - self._pos)
        b[:n] = self._data[self._pos:self._pos + n]
        self._pos += n
        return n


@pytest.mark.parametrize("most", [1, 777, 1 << 20])
@pytest.mark.parametrize("size", [1, 4096, 65536, -1])
def test_file_reads_whole_requests_through_short_reads(most, size):
    # Joined streams through a file that gives few bytes at a time: every
    # read but the last is whole, and the data is all there.
    packed = dova.compress(DATA) + dova.compress(DATA[:1000], check=False)
    with dova.DovaFile(ShortReads(packed, most)) as f:
        if size < 0:
            assert f.read() == DATA + DATA[:1000]
        else:
            got = []
            while True:
                chunk = f.read(size)
                if not chunk:
                    break
                got.append(chunk)
            assert all(len(c) == size for c in got[:-1])
            assert b"".join(got) == DATA + DATA[:1000]
    # A file cut short: the bytes before the cut reach the caller, then the
    # error comes (and comes again).
    cut = dova.compress(DATA)[:-30]
    with dova.DovaFile(ShortReads(cut, most)) as f:
        got = bytearray()
        with pytest.raises((dova.DovaError, EOFError)):
            while True:
                chunk = f.read(4096)
                assert chunk
                got += chunk
        assert len(got) > len(DATA) // 2 and DATA.startswith(got)
        with pytest.raises((dova.DovaError, EOFError)):
            f.read(4096)


# ---- threads --------------------------------------------------------------

def test_the_gil_is_released_while_compressing():
    big = sample(3_000_000, seed=9)
    done = threading.Event()
    results = []

    def work():
        results.append(dova.compress(big, threads=1))
        done.set()

    t = threading.Thread(target=work)
    spins = 0
    t.start()
    start = time.monotonic()
    while not done.is_set():
        spins += 1
    elapsed = time.monotonic() - start
    t.join()
    assert dova.decompress(results[0]) == big
    # With the GIL held for the whole call this thread would hardly run.
    assert elapsed > 0.05 and spins > 10_000


def test_threads_compress_different_data_at_once():
    inputs = [sample(200_000, seed=s) for s in range(4)]
    outs = [None] * 4

    def work(i):
        c = dova.DovaCompressor()
        outs[i] = c.compress(inputs[i]) + c.flush()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(4):
        assert outs[i] == dova.compress(inputs[i])


# ---- fsspec ---------------------------------------------------------------

def test_fsspec_registration(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    import fsspec.compression
    import fsspec.utils
    assert "dova" in fsspec.compression.compr
    # Again is harmless.
    assert dova._register_fsspec()
    assert dova._register_fsspec()
    assert fsspec.utils.infer_compression("x.csv.dova") == "dova"
    name = str(tmp_path / "x.csv.dova")
    with fsspec.open(name, "wt", compression="infer") as f:
        f.write("a,b\n1,2\n")
    with fsspec.open(name, "rt", compression="infer") as f:
        assert f.read() == "a,b\n1,2\n"
    with open(name, "rb") as f:
        assert dova.decompress(f.read()) == b"a,b\n1,2\n"
