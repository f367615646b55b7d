// dova._dova: the CPython binding of libdova.
//
// One-shot calls (compress, decompress, crc32) and the incremental objects
// (DovaCompressor, DovaDecompressor) over the library's push-style calls.
// The GIL is released around every call into the library, and each object
// holds its own lock, so threads working on different data run at once and
// one object used from two threads stays consistent. The file objects and
// the fsspec registration are written in Python (dova/__init__.py).

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <climits>
#include <cstring>

#include "dova.h"

namespace {

PyObject* dova_error_type = nullptr;

// Method tables hold every function as a PyCFunction; CPython calls each
// with the arguments its flags name. Through void (*)(), as CPython's own
// modules do, so that the compiler sees the conversion as meant.
template <class Fn>
PyCFunction as_method(Fn fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}
template <class Fn>
getter as_getter(Fn fn) {
    return reinterpret_cast<getter>(reinterpret_cast<void (*)()>(fn));
}

// Raises DovaError for a library code: the library's text as the message,
// .code the code, .detail the failed check's text (or "").
void raise_dova(int code, const dova_result* r) {
    const char* detail = r != nullptr ? r->message : "";
    PyObject* exc = PyObject_CallFunction(dova_error_type, "s", dova_error_string(code));
    if (exc == nullptr) return;
    PyObject* code_obj = PyLong_FromLong(code);
    PyObject* detail_obj = PyUnicode_DecodeUTF8(detail, std::strlen(detail), "replace");
    if (code_obj != nullptr && detail_obj != nullptr) {
        PyObject_SetAttrString(exc, "code", code_obj);
        PyObject_SetAttrString(exc, "detail", detail_obj);
        PyErr_SetObject(dova_error_type, exc);
    }
    Py_XDECREF(code_obj);
    Py_XDECREF(detail_obj);
    Py_DECREF(exc);
}

bool check_window_bits(int window_bits) {
    if (window_bits == 0 || (window_bits >= 15 && window_bits <= 28)) return true;
    PyErr_Format(PyExc_ValueError, "window_bits must be 0 or 15..28, not %d", window_bits);
    return false;
}

bool check_threads(int threads) {
    if (threads >= 0 && threads <= 64) return true;
    PyErr_Format(PyExc_ValueError, "threads must be 0..64, not %d", threads);
    return false;
}

bool check_memory_limit(long long limit) {
    if (limit >= 0) return true;
    PyErr_SetString(PyExc_ValueError, "memory_limit must not be negative");
    return false;
}

dova_params make_params(int window_bits, int threads, int check, int exact) {
    dova_params p{};
    p.struct_size = sizeof p;
    p.window_bits = static_cast<unsigned>(window_bits);
    p.threads = static_cast<unsigned>(threads);
    p.flags = (check ? 0u : unsigned(DOVA_FLAG_NOCHECK)) | (exact ? unsigned(DOVA_FLAG_EXACT) : 0u);
    p.size_hint = -1;
    return p;
}

// An output buffer that grows as a bytes object, so the result needs no copy.
struct OutBuf {
    PyObject* bytes = nullptr;
    Py_ssize_t used = 0;

    bool Init(Py_ssize_t size) {
        bytes = PyBytes_FromStringAndSize(nullptr, size < 64 ? 64 : size);
        return bytes != nullptr;
    }
    // Room at least `want` bytes beyond `used` (or up to `limit` in all when
    // limit >= 0). Needs the GIL.
    bool Grow(Py_ssize_t want, Py_ssize_t limit = -1) {
        Py_ssize_t size = PyBytes_GET_SIZE(bytes);
        if (size - used >= want) return true;
        Py_ssize_t next = size + (size >> 1);
        if (next < used + want) next = used + want;
        if (limit >= 0 && next > limit) next = limit;
        return _PyBytes_Resize(&bytes, next) == 0;
    }
    char* Tail() { return PyBytes_AS_STRING(bytes) + used; }
    Py_ssize_t Room() const { return PyBytes_GET_SIZE(bytes) - used; }
    PyObject* Finish() {
        if (used != PyBytes_GET_SIZE(bytes) && _PyBytes_Resize(&bytes, used) != 0) return nullptr;
        PyObject* out = bytes;
        bytes = nullptr;
        return out;
    }
    ~OutBuf() { Py_XDECREF(bytes); }
};

// Memory callbacks for the pull-style one-shot compression.
struct MemIn {
    const uint8_t* data;
    size_t size;
    size_t pos;
    static long long Read(void* self, void* buf, size_t n) {
        MemIn& m = *static_cast<MemIn*>(self);
        size_t take = m.size - m.pos < n ? m.size - m.pos : n;
        std::memcpy(buf, m.data + m.pos, take);
        m.pos += take;
        return static_cast<long long>(take);
    }
};

struct MemOut {
    uint8_t* data;
    size_t capacity;
    size_t pos;
    static int Write(void* self, const void* buf, size_t n) {
        MemOut& m = *static_cast<MemOut*>(self);
        if (n > m.capacity - m.pos) return -1;
        std::memcpy(m.data + m.pos, buf, n);
        m.pos += n;
        return 0;
    }
};

// ---- compress, decompress, crc32 ----------------------------------------

PyObject* py_compress(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"data", "window_bits", "threads", "check", "exact", nullptr};
    Py_buffer data;
    int window_bits = 0, threads = 0, check = 1, exact = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$iipp:compress", const_cast<char**>(kwlist),
                                     &data, &window_bits, &threads, &check, &exact))
        return nullptr;
    PyObject* result = nullptr;
    if (check_window_bits(window_bits) && check_threads(threads)) {
        const size_t bound = dova_compress_bound(static_cast<size_t>(data.len));
        OutBuf out;
        if (bound == 0 || static_cast<Py_ssize_t>(bound) < 0) {
            PyErr_NoMemory();
        } else if (out.Init(static_cast<Py_ssize_t>(bound))) {
            dova_params p = make_params(window_bits, threads, check, exact);
            p.size_hint = static_cast<long long>(data.len);
            dova_result r{};
            r.struct_size = sizeof r;
            int code;
            size_t written = 0;
            MemIn in{static_cast<const uint8_t*>(data.buf), static_cast<size_t>(data.len), 0};
            MemOut mo{reinterpret_cast<uint8_t*>(out.Tail()), static_cast<size_t>(out.Room()), 0};
            Py_BEGIN_ALLOW_THREADS
            code = dova_compress(&p, &MemIn::Read, &in, &MemOut::Write, &mo, &r);
            Py_END_ALLOW_THREADS
            written = mo.pos;
            if (code != DOVA_OK) {
                raise_dova(code, &r);
            } else {
                out.used = static_cast<Py_ssize_t>(written);
                result = out.Finish();
            }
        }
    }
    PyBuffer_Release(&data);
    return result;
}

uint64_t load_be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

// The first size of decompress()'s result: the length a sound trailer at the
// end of the input stores (the last stream's, all of it for one stream), so
// that the result is mostly not moved while it grows; else four times the
// input. At least 64 KB, and never far beyond what the input could hold
// (a trailer is only a claim), beyond which the result grows by half as
// needed.
Py_ssize_t decoded_size_guess(const uint8_t* data, Py_ssize_t len) {
    const Py_ssize_t least = Py_ssize_t(1) << 16;
    uint64_t guess = uint64_t(len) * 4;
    if (len >= 24) {
        const uint8_t* t = data + len - 20;
        if (std::memcmp(t, "DVCK", 4) == 0 && dova_crc32(0, t, 16) == load_be(t + 16, 4))
            guess = load_be(t + 4, 8) + 1;
    }
    const uint64_t most = uint64_t(len) * 1024 + (uint64_t(1) << 24);
    if (guess > most) guess = most;
    if (guess > uint64_t(PY_SSIZE_T_MAX / 2)) guess = uint64_t(PY_SSIZE_T_MAX / 2);
    return guess < uint64_t(least) ? least : static_cast<Py_ssize_t>(guess);
}

// Decodes `data` whole with a dstream (joined streams followed), into a
// bytes object that grows as needed.
PyObject* py_decompress(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"data", "memory_limit", nullptr};
    Py_buffer data;
    long long memory_limit = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$L:decompress", const_cast<char**>(kwlist),
                                     &data, &memory_limit))
        return nullptr;
    PyObject* result = nullptr;
    dova_dstream* s = nullptr;
    if (check_memory_limit(memory_limit)) {
        dova_params p = make_params(0, 0, 1, 0);
        p.flags = DOVA_FLAG_JOINED;
        p.memory_limit = static_cast<unsigned long long>(memory_limit);
        s = dova_dstream_new(&p);
        if (s == nullptr) PyErr_NoMemory();
    }
    OutBuf out;
    Py_ssize_t guess = decoded_size_guess(static_cast<const uint8_t*>(data.buf), data.len);
    if (s != nullptr && out.Init(guess)) {
        const uint8_t* src = static_cast<const uint8_t*>(data.buf);
        size_t left = static_cast<size_t>(data.len);
        for (;;) {
            // Room for the largest frame's output lets the library decode
            // straight into the result.
            if (!out.Grow((1 << 20) + (1 << 13))) break;
            size_t src_size = left;
            size_t dst_size = static_cast<size_t>(out.Room());
            int code;
            Py_BEGIN_ALLOW_THREADS
            code = dova_dstream_run(s, src, &src_size, out.Tail(), &dst_size, 1);
            Py_END_ALLOW_THREADS
            src += src_size;
            left -= src_size;
            out.used += static_cast<Py_ssize_t>(dst_size);
            if (code == DOVA_STREAM_END) {
                result = out.Finish();
                break;
            }
            if (code != DOVA_OK) {
                dova_result r{};
                r.struct_size = sizeof r;
                dova_dstream_result(s, &r);
                raise_dova(code, &r);
                break;
            }
        }
    }
    dova_dstream_free(s);
    PyBuffer_Release(&data);
    return result;
}

PyObject* py_crc32(PyObject*, PyObject* args) {
    Py_buffer data;
    unsigned int value = 0;
    if (!PyArg_ParseTuple(args, "y*|I:crc32", &data, &value)) return nullptr;
    unsigned crc;
    if (data.len > 65536) {
        Py_BEGIN_ALLOW_THREADS
        crc = dova_crc32(value, data.buf, static_cast<size_t>(data.len));
        Py_END_ALLOW_THREADS
    } else {
        crc = dova_crc32(value, data.buf, static_cast<size_t>(data.len));
    }
    PyBuffer_Release(&data);
    return PyLong_FromUnsignedLong(crc);
}

// ---- DovaCompressor ------------------------------------------------------

struct Compressor {
    PyObject_HEAD
    dova_cstream* s;
    PyThread_type_lock lock;
    bool flushed;
};

// Takes the object's lock, releasing the GIL while it waits.
void take_lock(PyThread_type_lock lock) {
    if (!PyThread_acquire_lock(lock, 0)) {
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(lock, 1);
        Py_END_ALLOW_THREADS
    }
}

int compressor_init(Compressor* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"window_bits", "threads", "check", "exact", nullptr};
    int window_bits = 0, threads = 0, check = 1, exact = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|iipp:DovaCompressor",
                                     const_cast<char**>(kwlist), &window_bits, &threads, &check,
                                     &exact))
        return -1;
    if (!check_window_bits(window_bits) || !check_threads(threads)) return -1;
    if (self->lock == nullptr) {
        self->lock = PyThread_allocate_lock();
        if (self->lock == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
    }
    dova_params p = make_params(window_bits, threads, check, exact);
    dova_cstream* s = dova_cstream_new(&p);
    if (s == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    dova_cstream_free(self->s);
    self->s = s;
    self->flushed = false;
    return 0;
}

void compressor_dealloc(Compressor* self) {
    dova_cstream_free(self->s);
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(reinterpret_cast<PyObject*>(self));
    Py_DECREF(type);
}

// Runs the cstream over the whole of `src` (finish: to its end).
PyObject* compressor_run(Compressor* self, const uint8_t* src, size_t left, int finish) {
    OutBuf out;
    if (!out.Init(static_cast<Py_ssize_t>(left / 4 + 256))) return nullptr;
    for (;;) {
        if (!out.Grow(1 << 14)) return nullptr;
        size_t src_size = left;
        size_t dst_size = static_cast<size_t>(out.Room());
        int code;
        Py_BEGIN_ALLOW_THREADS
        code = dova_cstream_run(self->s, src, &src_size, out.Tail(), &dst_size, finish);
        Py_END_ALLOW_THREADS
        src += src_size;
        left -= src_size;
        out.used += static_cast<Py_ssize_t>(dst_size);
        if (code == DOVA_STREAM_END) break;
        if (code != DOVA_OK) {
            dova_result r{};
            r.struct_size = sizeof r;
            dova_cstream_result(self->s, &r);
            raise_dova(code, &r);
            return nullptr;
        }
        // All input used and room left over: nothing more to hand out now.
        if (!finish && left == 0 && out.Room() != 0) break;
    }
    return out.Finish();
}

PyObject* compressor_compress(Compressor* self, PyObject* args) {
    Py_buffer data;
    if (!PyArg_ParseTuple(args, "y*:compress", &data)) return nullptr;
    PyObject* result = nullptr;
    take_lock(self->lock);
    if (self->s == nullptr) {
        PyErr_SetString(PyExc_ValueError, "DovaCompressor was not initialised");
    } else if (self->flushed) {
        PyErr_SetString(PyExc_ValueError, "Repeated call to flush()");
    } else {
        result = compressor_run(self, static_cast<const uint8_t*>(data.buf),
                                static_cast<size_t>(data.len), 0);
    }
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&data);
    return result;
}

PyObject* compressor_flush(Compressor* self, PyObject*) {
    PyObject* result = nullptr;
    take_lock(self->lock);
    if (self->s == nullptr) {
        PyErr_SetString(PyExc_ValueError, "DovaCompressor was not initialised");
    } else if (self->flushed) {
        PyErr_SetString(PyExc_ValueError, "Repeated call to flush()");
    } else {
        self->flushed = true;
        result = compressor_run(self, nullptr, 0, 1);
    }
    PyThread_release_lock(self->lock);
    return result;
}

PyMethodDef compressor_methods[] = {
    {"compress", as_method(compressor_compress), METH_VARARGS,
     "compress(data) -> bytes\n\nFeeds data; returns the compressed bytes ready so far."},
    {"flush", as_method(compressor_flush), METH_NOARGS,
     "flush() -> bytes\n\nEnds the stream; returns the rest of it. The object is then done."},
    {nullptr, nullptr, 0, nullptr}};


// ---- DovaDecompressor ----------------------------------------------------

struct Decompressor {
    PyObject_HEAD
    dova_dstream* s;
    PyThread_type_lock lock;
    bool eof;
    bool needs_input;
    bool finishing;
    bool fed;  // _read_into/_read were given some input
    PyObject* unused_data;   // bytes
    // Input not yet used: input_buffer[input_pos..] (a bytes object: the
    // caller's own when it gave one, so that nothing is copied), or nullptr.
    PyObject* input_buffer;
    Py_ssize_t input_pos;
    // The last bytes used, so that bytes a stream's end took in earlier
    // calls (at most a trailer's 20 and a header's 4) reach unused_data.
    uint8_t recent[32];
    uint32_t recent_len;
    unsigned long long used_total;
};

void remember(Decompressor* self, const uint8_t* data, size_t n) {
    const size_t cap = sizeof self->recent;
    if (n >= cap) {
        std::memcpy(self->recent, data + n - cap, cap);
        self->recent_len = static_cast<uint32_t>(cap);
        return;
    }
    size_t keep = self->recent_len + n > cap ? cap - n : self->recent_len;
    std::memmove(self->recent, self->recent + self->recent_len - keep, keep);
    std::memcpy(self->recent + keep, data, n);
    self->recent_len = static_cast<uint32_t>(keep + n);
}

int decompressor_init(Decompressor* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"memory_limit", "_joined", nullptr};
    long long memory_limit = 0;
    int joined = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|L$p:DovaDecompressor",
                                     const_cast<char**>(kwlist), &memory_limit, &joined))
        return -1;
    if (!check_memory_limit(memory_limit)) return -1;
    if (self->lock == nullptr) {
        self->lock = PyThread_allocate_lock();
        if (self->lock == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
    }
    dova_params p = make_params(0, 0, 1, 0);
    p.flags = joined ? DOVA_FLAG_JOINED : 0;
    p.memory_limit = static_cast<unsigned long long>(memory_limit);
    dova_dstream* s = dova_dstream_new(&p);
    if (s == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    dova_dstream_free(self->s);
    self->s = s;
    self->eof = false;
    self->needs_input = true;
    self->finishing = false;
    self->fed = false;
    self->recent_len = 0;
    self->used_total = 0;
    Py_CLEAR(self->input_buffer);
    self->input_pos = 0;
    Py_XSETREF(self->unused_data, PyBytes_FromStringAndSize(nullptr, 0));
    return self->unused_data != nullptr ? 0 : -1;
}

void decompressor_dealloc(Decompressor* self) {
    dova_dstream_free(self->s);
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    Py_XDECREF(self->unused_data);
    Py_XDECREF(self->input_buffer);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(reinterpret_cast<PyObject*>(self));
    Py_DECREF(type);
}

// The bytes after the stream's end: those the stream's end took in earlier
// calls beyond the stream, then what is left of this call's input.
PyObject* unused_after_end(Decompressor* self, const uint8_t* rest, size_t rest_len) {
    dova_result r{};
    r.struct_size = sizeof r;
    dova_dstream_result(self->s, &r);
    // stream_size counts the bytes after the streams too where their count
    // is known; what the calls took of the input beyond the streams is the rest.
    const unsigned long long after = r.bytes_after == ULLONG_MAX ? 0 : r.bytes_after;
    const unsigned long long streams = r.stream_size - after;
    unsigned long long taken = self->used_total > streams ? self->used_total - streams : 0;
    if (taken > self->recent_len) taken = self->recent_len;
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(taken + rest_len));
    if (out == nullptr) return nullptr;
    char* p = PyBytes_AS_STRING(out);
    std::memcpy(p, self->recent + self->recent_len - taken, taken);
    std::memcpy(p + taken, rest, rest_len);
    return out;
}

// A caller's writable buffer as the output (readinto): it does not grow.
struct FixedOut {
    char* base;
    Py_ssize_t capacity;
    Py_ssize_t used = 0;

    bool Grow(Py_ssize_t, Py_ssize_t = -1) { return true; }
    char* Tail() { return base + used; }
    Py_ssize_t Room() const { return capacity - used; }
};

// Feeds src to the decoder and writes to `out`, at most max_length bytes
// (-1: as much as there is), then sets eof, needs_input, unused_data and the
// input kept for the next call. False with an exception set on failure.
// Called with the object's lock held.
// `held` is the bytes object src lies in, or nullptr.
template <class Out>
bool decoder_feed(Decompressor* self, PyObject* held, const uint8_t* src, size_t left,
                  bool finish, Out& out, Py_ssize_t max_length) {
    if (finish) self->finishing = true;
    bool ended = false;
    for (;;) {
        if (max_length >= 0 && out.used >= max_length) break;
        if (out.Room() == 0 && !out.Grow(1 << 16, max_length)) return false;
        size_t src_size = left;
        size_t dst_size = static_cast<size_t>(out.Room());
        if (max_length >= 0 && dst_size > static_cast<size_t>(max_length - out.used))
            dst_size = static_cast<size_t>(max_length - out.used);
        int code;
        Py_BEGIN_ALLOW_THREADS
        code = dova_dstream_run(self->s, src, &src_size, out.Tail(), &dst_size,
                                self->finishing ? 1 : 0);
        Py_END_ALLOW_THREADS
        remember(self, src, src_size);
        self->used_total += src_size;
        src += src_size;
        left -= src_size;
        out.used += static_cast<Py_ssize_t>(dst_size);
        if (code == DOVA_STREAM_END) {
            ended = true;
            break;
        }
        if (code != DOVA_OK) {
            dova_result r{};
            r.struct_size = sizeof r;
            dova_dstream_result(self->s, &r);
            raise_dova(code, &r);
            return false;
        }
        // All input used and room to spare: the stream waits for input.
        if (left == 0 && out.Room() != 0) break;
    }
    if (ended) {
        self->eof = true;
        self->needs_input = false;
        PyObject* unused = unused_after_end(self, src, left);
        if (unused == nullptr) return false;
        Py_XSETREF(self->unused_data, unused);
    } else if (left == 0) {
        // The output may have stopped at max_length with more to come.
        self->needs_input = !(max_length >= 0 && out.used >= max_length);
    } else {
        // Kept for the next call: by reference when src lies in a bytes
        // object (immutable), else copied.
        if (held != nullptr) {
            Py_INCREF(held);
            self->input_buffer = held;
            self->input_pos = reinterpret_cast<const char*>(src) - PyBytes_AS_STRING(held);
        } else {
            self->input_buffer = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(src),
                                                           static_cast<Py_ssize_t>(left));
            if (self->input_buffer == nullptr) return false;
            self->input_pos = 0;
        }
        self->needs_input = false;
    }
    return true;
}

// The checks before feeding, and the input: what an earlier call left,
// joined to `data` when both hold bytes, else the one that does. *held is
// set to the bytes object the input lies in (a new reference for the
// caller to release), or nullptr when it lies in the caller's buffer.
bool decoder_input(Decompressor* self, const Py_buffer& data, PyObject** held,
                   const uint8_t** src, size_t* left) {
    *held = nullptr;
    *src = static_cast<const uint8_t*>(data.buf);
    *left = static_cast<size_t>(data.len);
    if (self->s == nullptr) {
        PyErr_SetString(PyExc_ValueError, "DovaDecompressor was not initialised");
        return false;
    }
    if (self->eof) {
        PyErr_SetString(PyExc_EOFError, "Already at end of stream");
        return false;
    }
    if (self->input_buffer == nullptr) {
        // A bytes object given whole can be held past this call as it is.
        if (data.obj != nullptr && PyBytes_CheckExact(data.obj) &&
            data.buf == PyBytes_AS_STRING(data.obj) && data.len == PyBytes_GET_SIZE(data.obj)) {
            Py_INCREF(data.obj);
            *held = data.obj;
        }
        return true;
    }
    PyObject* kept = self->input_buffer;
    self->input_buffer = nullptr;
    const Py_ssize_t kept_len = PyBytes_GET_SIZE(kept) - self->input_pos;
    if (data.len == 0) {
        *held = kept;
        *src = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(kept) + self->input_pos);
        *left = static_cast<size_t>(kept_len);
        return true;
    }
    PyObject* joined = PyBytes_FromStringAndSize(nullptr, kept_len + data.len);
    if (joined == nullptr) {
        Py_DECREF(kept);
        return false;
    }
    std::memcpy(PyBytes_AS_STRING(joined), PyBytes_AS_STRING(kept) + self->input_pos,
                static_cast<size_t>(kept_len));
    std::memcpy(PyBytes_AS_STRING(joined) + kept_len, data.buf, static_cast<size_t>(data.len));
    Py_DECREF(kept);
    *held = joined;
    *src = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(joined));
    *left = static_cast<size_t>(kept_len + data.len);
    return true;
}

PyObject* decompressor_decompress(Decompressor* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"data", "max_length", "_finish", nullptr};
    Py_buffer data;
    Py_ssize_t max_length = -1;
    int finish = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n$p:decompress", const_cast<char**>(kwlist),
                                     &data, &max_length, &finish))
        return nullptr;
    PyObject* result = nullptr;
    PyObject* held = nullptr;
    const uint8_t* src;
    size_t left;
    take_lock(self->lock);
    if (decoder_input(self, data, &held, &src, &left)) {
        OutBuf out;
        Py_ssize_t first = max_length >= 0 && max_length < (1 << 16) ? max_length : (1 << 16);
        if (out.Init(first) && decoder_feed(self, held, src, left, finish != 0, out, max_length))
            result = out.Finish();
    }
    Py_XDECREF(held);
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&data);
    return result;
}

// _decompress_into(buffer, data, _finish=False) -> int: as decompress()
// with max_length = len(buffer), writing into buffer; for readinto().
PyObject* decompressor_decompress_into(Decompressor* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"buffer", "data", "_finish", nullptr};
    Py_buffer target;
    Py_buffer data;
    int finish = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "w*y*|p:_decompress_into",
                                     const_cast<char**>(kwlist), &target, &data, &finish))
        return nullptr;
    PyObject* result = nullptr;
    PyObject* held = nullptr;
    const uint8_t* src;
    size_t left;
    take_lock(self->lock);
    if (decoder_input(self, data, &held, &src, &left)) {
        FixedOut out{static_cast<char*>(target.buf), target.len};
        if (decoder_feed(self, held, src, left, finish != 0, out, target.len))
            result = PyLong_FromSsize_t(out.used);
    }
    Py_XDECREF(held);
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&data);
    PyBuffer_Release(&target);
    return result;
}

// The reader of DovaFile, one call per read: fills `out` (want bytes) with
// decoded bytes, calling read(read_size) for compressed bytes whenever the
// decoder needs them and finishing the input at the first empty read.
// Fewer bytes than asked only at the end of the data, or for input that was
// empty from the start (no stream, no data). EOFError when the input ends
// inside a stream. A failure after some bytes came out is left for the next
// call, which meets it again (the library's errors are sticky), so that the
// bytes before it reach the caller first. Called with the object's lock
// held; it is let go while read() runs.
template <class Out>
bool fill_from(Decompressor* self, PyObject* read, Py_ssize_t read_size, Out& out,
               Py_ssize_t want) {
    if (self->s == nullptr) {
        PyErr_SetString(PyExc_ValueError, "DovaDecompressor was not initialised");
        return false;
    }
    while (out.used < want && !self->eof) {
        PyObject* raw = nullptr;
        Py_buffer data{};
        data.buf = const_cast<char*>("");
        bool got_buffer = false;
        if (self->needs_input && !self->finishing) {
            PyThread_release_lock(self->lock);
            raw = PyObject_CallFunction(read, "n", read_size);
            take_lock(self->lock);
            if (raw == nullptr) return false;
            if (raw != Py_None) {
                if (PyObject_GetBuffer(raw, &data, PyBUF_SIMPLE) < 0) {
                    Py_DECREF(raw);
                    return false;
                }
                got_buffer = true;
            }
            if (data.len == 0) {
                if (!self->fed) {
                    // An empty input holds no stream and no data.
                    if (got_buffer) PyBuffer_Release(&data);
                    Py_DECREF(raw);
                    return true;
                }
                self->finishing = true;
            } else {
                self->fed = true;
            }
        }
        PyObject* held = nullptr;
        const uint8_t* src;
        size_t left;
        const Py_ssize_t before = out.used;
        bool ok = decoder_input(self, data, &held, &src, &left) &&
                  decoder_feed(self, held, src, left, self->finishing, out, want);
        Py_XDECREF(held);
        if (got_buffer) PyBuffer_Release(&data);
        Py_XDECREF(raw);
        if (ok && out.used == before && self->finishing && !self->eof) {
            PyErr_SetString(PyExc_EOFError,
                            "Compressed file ended before the end-of-stream marker was reached");
            ok = false;
        }
        if (!ok) {
            if (out.used == 0) return false;
            PyErr_Clear();
            return true;
        }
    }
    return true;
}

// _read_into(buffer, read, read_size) -> int: fill_from() into buffer.
PyObject* decompressor_read_into(Decompressor* self, PyObject* args) {
    Py_buffer target;
    PyObject* read;
    Py_ssize_t read_size;
    if (!PyArg_ParseTuple(args, "w*On:_read_into", &target, &read, &read_size)) return nullptr;
    PyObject* result = nullptr;
    take_lock(self->lock);
    FixedOut out{static_cast<char*>(target.buf), target.len};
    if (fill_from(self, read, read_size, out, target.len)) result = PyLong_FromSsize_t(out.used);
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&target);
    return result;
}

// _read(size, read, read_size) -> bytes: fill_from() into new bytes.
PyObject* decompressor_read(Decompressor* self, PyObject* args) {
    Py_ssize_t size;
    PyObject* read;
    Py_ssize_t read_size;
    if (!PyArg_ParseTuple(args, "nOn:_read", &size, &read, &read_size)) return nullptr;
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "size must not be negative");
        return nullptr;
    }
    PyObject* result = nullptr;
    take_lock(self->lock);
    OutBuf out;
    if (out.Init(size < (1 << 16) ? size : (1 << 16)) && fill_from(self, read, read_size, out, size))
        result = out.Finish();
    PyThread_release_lock(self->lock);
    return result;
}

PyObject* decompressor_get_eof(Decompressor* self, void*) { return PyBool_FromLong(self->eof); }
PyObject* decompressor_get_needs_input(Decompressor* self, void*) {
    return PyBool_FromLong(self->needs_input);
}
PyObject* decompressor_get_unused_data(Decompressor* self, void*) {
    if (self->unused_data == nullptr) return PyBytes_FromStringAndSize(nullptr, 0);
    Py_INCREF(self->unused_data);
    return self->unused_data;
}

PyMethodDef decompressor_methods[] = {
    {"_read_into", as_method(decompressor_read_into), METH_VARARGS,
     "_read_into(buffer, read, read_size) -> int: fills buffer, calling read(read_size)\n"
     "for input; fewer bytes only at the end of the data (DovaFile's reader)."},
    {"_read", as_method(decompressor_read), METH_VARARGS,
     "_read(size, read, read_size) -> bytes: _read_into() into new bytes."},
    {"_decompress_into", as_method(decompressor_decompress_into), METH_VARARGS | METH_KEYWORDS,
     "_decompress_into(buffer, data, _finish=False) -> int: decompress() into a\n"
     "writable buffer."},
    {"decompress", as_method(decompressor_decompress),
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data, max_length=-1) -> bytes\n\n"
     "Feeds data and returns what it decodes to, at most max_length bytes when\n"
     "max_length >= 0 (the rest of the input is kept for the next call; call\n"
     "again with b\"\" while needs_input is false). One stream is decoded; after\n"
     "its end eof is true and later bytes are in unused_data. A stream with a\n"
     "trailer ends as soon as the trailer has been checked. A stream written\n"
     "without one (check=False) sets eof only once 20 bytes after its\n"
     "terminator have arrived, since only they tell that no trailer follows."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef decompressor_getset[] = {
    {"eof", as_getter(decompressor_get_eof), nullptr,
     "True once the end of the stream has been reached.", nullptr},
    {"needs_input", as_getter(decompressor_get_needs_input), nullptr,
     "False if decompress() can give more output without more input.", nullptr},
    {"unused_data", as_getter(decompressor_get_unused_data), nullptr,
     "Data found after the end of the stream.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};


PyMethodDef module_methods[] = {
    {"compress", as_method(py_compress), METH_VARARGS | METH_KEYWORDS,
     "compress(data, *, window_bits=0, threads=0, check=True, exact=False) -> bytes"},
    {"decompress", as_method(py_decompress), METH_VARARGS | METH_KEYWORDS,
     "decompress(data, *, memory_limit=0) -> bytes\n\n"
     "Decodes every stream joined in data; bytes after the last stream that\n"
     "are not a header are ignored."},
    {"crc32", as_method(py_crc32), METH_VARARGS,
     "crc32(data, value=0) -> int\n\nCRC-32 of data, continuing from value."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_dova", "The libdova binding.", -1,
                          module_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__dova(void) {
    static const char compressor_doc[] =
        "DovaCompressor(window_bits=0, threads=0, check=True, exact=False)\n\n"
        "Compresses data given piece by piece into one stream, the same bytes\n"
        "as compress() gives for the whole data.";
    static PyType_Slot compressor_slots[] = {
        {Py_tp_doc, const_cast<char*>(compressor_doc)},
        {Py_tp_methods, compressor_methods},
        {Py_tp_init, reinterpret_cast<void*>(compressor_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(compressor_dealloc)},
        {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
        {0, nullptr}};
    static PyType_Spec compressor_shape = {"dova.DovaCompressor", sizeof(Compressor), 0,
                                          Py_TPFLAGS_DEFAULT, compressor_slots};
    static const char decompressor_doc[] =
        "DovaDecompressor(memory_limit=0)\n\n"
        "Decodes one stream given piece by piece, as lzma.LZMADecompressor does.";
    static PyType_Slot decompressor_slots[] = {
        {Py_tp_doc, const_cast<char*>(decompressor_doc)},
        {Py_tp_methods, decompressor_methods},
        {Py_tp_getset, decompressor_getset},
        {Py_tp_init, reinterpret_cast<void*>(decompressor_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(decompressor_dealloc)},
        {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
        {0, nullptr}};
    static PyType_Spec decompressor_shape = {"dova.DovaDecompressor", sizeof(Decompressor), 0,
                                            Py_TPFLAGS_DEFAULT, decompressor_slots};
    PyObject* compressor_type = PyType_FromSpec(&compressor_shape);
    PyObject* decompressor_type = PyType_FromSpec(&decompressor_shape);
    if (compressor_type == nullptr || decompressor_type == nullptr) return nullptr;
    PyObject* m = PyModule_Create(&module_def);
    if (m == nullptr) return nullptr;
    dova_error_type = PyErr_NewExceptionWithDoc(
        "dova.DovaError",
        "A failure reported by libdova: .code is the library's code, the message its\n"
        "text, and .detail the failed check's text (or \"\").",
        nullptr, nullptr);
    if (dova_error_type == nullptr) {
        Py_DECREF(m);
        return nullptr;
    }
    PyObject_SetAttrString(dova_error_type, "code", Py_None);
    PyObject* empty = PyUnicode_FromString("");
    PyObject_SetAttrString(dova_error_type, "detail", empty);
    Py_XDECREF(empty);
    Py_INCREF(dova_error_type);
    if (PyModule_AddObject(m, "DovaError", dova_error_type) < 0 ||
        PyModule_AddObject(m, "DovaCompressor", compressor_type) < 0 ||
        PyModule_AddObject(m, "DovaDecompressor", decompressor_type) < 0)
        return nullptr;
    PyModule_AddStringConstant(m, "LIBRARY_VERSION", dova_version());
    PyModule_AddIntConstant(m, "STREAM_END", DOVA_STREAM_END);
    return m;
}
