"""Compression with DOVA, shaped like the standard library's lzma module.

    import dova
    packed = dova.compress(data)
    assert dova.decompress(packed) == data
    with dova.open("log.txt.dova", "wt") as f:
        f.write("hello\\n")

compress()/decompress() work on whole buffers, DovaCompressor and
DovaDecompressor on data that comes in pieces, and open()/DovaFile on files,
in binary or text mode. Failures of the library raise DovaError (with .code);
bad arguments raise TypeError or ValueError.

Importing the module registers the "dova" compression, and the .dova suffix
for compression="infer", with fsspec when fsspec is installed, so pandas and
Dask read and write .dova files by name. fsspec has no plugin hook for
compressions, so every process has to import dova first: Dask's workers with
`dask worker --preload dova` or `LocalCluster(preload=["dova"])`.
"""

import builtins
import io
import os

from dova._dova import (
    DovaCompressor,
    DovaDecompressor,
    DovaError,
    LIBRARY_VERSION,
    compress,
    crc32,
    decompress,
)

__all__ = [
    "DovaCompressor",
    "DovaDecompressor",
    "DovaError",
    "DovaFile",
    "compress",
    "crc32",
    "decompress",
    "open",
]

__version__ = "1.0.3"

_MODE_CLOSED = 0
_MODE_READ = 1
_MODE_WRITE = 3

# Compressed bytes read from the underlying file at a time.
_READ_SIZE = 1 << 16


class _Reader(io.RawIOBase):
    """The decoded bytes of every stream in a compressed file, read as a raw
    stream (the buffered reader of DovaFile sits on top). Bytes after the
    last stream that are not a header are ignored."""

    def __init__(self, fp, memory_limit):
        self._fp = fp
        self._memory_limit = memory_limit
        self._start()

    def _start(self):
        self._decoder = DovaDecompressor(self._memory_limit, _joined=True)
        self._eof = False
        self._pos = 0
        self._size = -1

    def readable(self):
        return True

    def close(self):
        self._decoder = None
        return super().close()

    def seekable(self):
        return self._fp.seekable()

    # One call into the extension per raw read: it feeds the file's bytes
    # as the decoder asks for them (finishing at the file's end) and fills
    # the whole request unless the data ends, so the buffered reader on top
    # reads whole multiples of its buffer straight into its caller's memory.

    def readinto(self, b):
        if self._eof:
            return 0
        n = self._decoder._read_into(b, self._fp.read, _READ_SIZE)
        self._pos += n
        if self._decoder.eof or (not n and memoryview(b).nbytes):
            self._eof = True
            self._size = self._pos
        return n

    def read(self, size=-1):
        if size < 0:
            return self.readall()
        if not size or self._eof:
            return b""
        data = self._decoder._read(size, self._fp.read, _READ_SIZE)
        self._pos += len(data)
        if self._decoder.eof or not data:
            self._eof = True
            self._size = self._pos
        return data

    def readall(self):
        chunks = []
        while True:
            data = self.read(1 << 20)
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks)

    def _rewind(self):
        self._fp.seek(0)
        self._start()

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            pass
        elif whence == io.SEEK_CUR:
            offset = self._pos + offset
        elif whence == io.SEEK_END:
            if self._size < 0:
                while self.read(io.DEFAULT_BUFFER_SIZE * 16):
                    pass
            offset = self._size + offset
        else:
            raise ValueError("Invalid value for whence: {}".format(whence))
        # Backwards: decode again from the start.
        if offset < self._pos:
            self._rewind()
        else:
            offset -= self._pos
        while offset > 0:
            data = self.read(min(io.DEFAULT_BUFFER_SIZE * 16, offset))
            if not data:
                break
            offset -= len(data)
        return self._pos

    def tell(self):
        return self._pos


class DovaFile(io.BufferedIOBase):
    """A file object for DOVA data: a path (str, bytes or os.PathLike) or a
    file object opened for binary I/O.

    mode is "r" (default), "w", "x" or "a", with an optional "b". Reading
    goes on through streams joined one after another, as "a" writes them.
    window_bits, threads and check are those of compress() and are used
    when writing; memory_limit when reading. Seeking backwards decodes
    again from the start, as lzma.LZMAFile does."""

    def __init__(self, filename=None, mode="r", *, window_bits=0, threads=0, check=True,
                 exact=False, memory_limit=0):
        self._fp = None
        self._closefp = False
        self._mode = _MODE_CLOSED
        self._buffer = None
        if mode in ("r", "rb"):
            if window_bits or threads or not check or exact:
                raise ValueError("window_bits, threads, check and exact are for writing")
            mode_code = _MODE_READ
        elif mode in ("w", "wb", "a", "ab", "x", "xb"):
            if memory_limit:
                raise ValueError("memory_limit is for reading")
            mode_code = _MODE_WRITE
            self._compressor = DovaCompressor(window_bits, threads, check, exact)
            self._pos = 0
        else:
            raise ValueError("Invalid mode: {!r}".format(mode))

        if isinstance(filename, (str, bytes, os.PathLike)):
            if "b" not in mode:
                mode += "b"
            self._fp = builtins.open(filename, mode)
            self._closefp = True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes, file or PathLike object")
        self._mode = mode_code
        if mode_code == _MODE_READ:
            self._buffer = io.BufferedReader(_Reader(self._fp, memory_limit))

    def close(self):
        if self._mode == _MODE_CLOSED:
            return
        try:
            if self._mode == _MODE_READ:
                self._buffer.close()
                self._buffer = None
            elif self._mode == _MODE_WRITE:
                self._fp.write(self._compressor.flush())
                self._compressor = None
        finally:
            try:
                if self._closefp:
                    self._fp.close()
            finally:
                self._fp = None
                self._closefp = False
                self._mode = _MODE_CLOSED

    @property
    def closed(self):
        return self._mode == _MODE_CLOSED

    def fileno(self):
        self._check_not_closed()
        return self._fp.fileno()

    def seekable(self):
        return self.readable() and self._buffer.seekable()

    def readable(self):
        self._check_not_closed()
        return self._mode == _MODE_READ

    def writable(self):
        self._check_not_closed()
        return self._mode == _MODE_WRITE

    def _check_not_closed(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_can_read(self):
        if self._mode != _MODE_READ:
            self._check_not_closed()
            raise io.UnsupportedOperation("File not open for reading")

    def _check_can_write(self):
        if self._mode != _MODE_WRITE:
            self._check_not_closed()
            raise io.UnsupportedOperation("File not open for writing")

    def _check_can_seek(self):
        self._check_can_read()
        if not self._buffer.seekable():
            raise io.UnsupportedOperation(
                "Seeking is only supported on files open for reading from a seekable file")

    # The reading calls test the mode inline: one call fewer on every read.

    def peek(self, size=-1):
        """Buffered data without advancing; at least one byte unless at the end."""
        if self._mode != _MODE_READ:
            self._check_can_read()
        return self._buffer.peek(size)

    def read(self, size=-1):
        if self._mode != _MODE_READ:
            self._check_can_read()
        return self._buffer.read(size)

    def read1(self, size=-1):
        if self._mode != _MODE_READ:
            self._check_can_read()
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, b):
        if self._mode != _MODE_READ:
            self._check_can_read()
        return self._buffer.readinto(b)

    def readinto1(self, b):
        if self._mode != _MODE_READ:
            self._check_can_read()
        return self._buffer.readinto1(b)

    def readline(self, size=-1):
        if self._mode != _MODE_READ:
            self._check_can_read()
        return self._buffer.readline(size)

    def __iter__(self):
        self._check_can_read()
        return self._buffer.__iter__()

    def write(self, data):
        self._check_can_write()
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        self._fp.write(self._compressor.compress(data))
        self._pos += length
        return length

    def seek(self, offset, whence=io.SEEK_SET):
        self._check_can_seek()
        return self._buffer.seek(offset, whence)

    def tell(self):
        self._check_not_closed()
        if self._mode == _MODE_READ:
            return self._buffer.tell()
        return self._pos


def open(file, mode="rb", *, window_bits=0, threads=0, check=True, exact=False, memory_limit=0,
         encoding=None, errors=None, newline=None):
    """Opens DOVA-compressed data in binary or text mode, for a path or a
    file object: mode is one of r, rb, w, wb, x, xb, a, ab, rt, wt, xt, at.
    Binary modes give a DovaFile, text modes an io.TextIOWrapper around one
    with the given encoding, errors and newline."""
    if "t" in mode:
        if "b" in mode:
            raise ValueError("Invalid mode: %r" % (mode,))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
    file_mode = mode.replace("t", "")
    binary = DovaFile(file, file_mode, window_bits=window_bits, threads=threads, check=check,
                      exact=exact, memory_limit=memory_limit)
    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary, encoding, errors, newline)
    return binary


def _fsspec_open(infile, mode="rb", **kwargs):
    return DovaFile(infile, mode.replace("t", ""), **kwargs)


def _register_fsspec():
    """Adds the "dova" compression (and the .dova suffix) to fsspec's
    registry; again is harmless."""
    try:
        import fsspec.compression
    except ImportError:
        return False
    if fsspec.compression.compr.get("dova") is _fsspec_open:
        return True
    fsspec.compression.register_compression("dova", _fsspec_open, "dova", force=True)
    return True


_register_fsspec()
