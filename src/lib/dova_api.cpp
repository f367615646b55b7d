// The public C API: argument checks, the one place where the failure
// routine's FatalStop is caught and turned into a code, and the translation
// between the drivers' events and results and the public structures.
//
// Nothing here prints or ends the process. Each entry point builds the
// process-wide tables once (std::call_once), runs one driver on the
// calling thread (which may start stage threads and joins them before it
// returns) and copies back at most the caller's struct_size bytes of the
// result, so a caller compiled against an older, shorter structure keeps
// working.

#include "dova.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "entropy/cdf.h"
#include "lib/threads.h"
#include "stream/container.h"
#include "stream/cstream.h"
#include "stream/decoder.h"
#include "stream/dstream.h"
#include "stream/encoder.h"
#include "stream/frame_walk.h"
#include "stream/trailer.h"
#include "support/check.h"
#include "support/clock.h"
#include "support/crc32.h"
#include "support/log2_table.h"

namespace dova {
namespace {

constexpr unsigned WINDOW_BITS_DEFAULT = 22;
constexpr unsigned WINDOW_BITS_MIN = 15;
constexpr unsigned WINDOW_BITS_MAX = 28;
constexpr unsigned THREADS_MAX = 64;

std::once_flag tables_once;

void init_tables() {
    std::call_once(tables_once, [] {
        crc32_init();
        log2_init();
        cdf_init_mixins();
    });
}

// A copy of the caller's parameters with defaults for what its (possibly
// older) structure does not have.
bool take_params(const dova_params* in, dova_params& out) {
    out = dova_params{};
    out.struct_size = sizeof out;
    out.size_hint = -1;
    if (in == nullptr) return true;
    if (in->struct_size < sizeof(size_t)) return false;
    std::memcpy(&out, in, in->struct_size < sizeof out ? in->struct_size : sizeof out);
    out.struct_size = sizeof out;
    return true;
}

// Hands back the result, as much of it as the caller's structure holds.
void give_result(const dova_result& r, dova_result* out) {
    if (out == nullptr || out->struct_size < sizeof(size_t)) return;
    size_t n = out->struct_size < sizeof r ? out->struct_size : sizeof r;
    size_t caller_size = out->struct_size;
    std::memcpy(out, &r, n);
    out->struct_size = caller_size;
}

dova_result fresh_result() {
    dova_result r{};
    r.struct_size = sizeof r;
    return r;
}

struct EventBridge {
    dova_event_fn fn;
    void* ctx;

    static void Forward(void* self, const StreamEvent& ev) {
        EventBridge& b = *static_cast<EventBridge*>(self);
        dova_event out{};
        out.kind = ev.kind == StreamEventKind::memory ? DOVA_EVENT_MEMORY : DOVA_EVENT_PROGRESS;
        out.model_kb = ev.model_kb;
        out.parser_kb = ev.parser_kb;
        out.dictionary_kb = ev.dictionary_kb;
        out.frame_kb = ev.frame_kb;
        out.search_kb = ev.search_kb;
        out.threads = ev.threads;
        out.workers = ev.workers;
        out.worker_kb = ev.worker_kb;
        out.hist_bits = ev.hist_bits;
        out.frame_bits = ev.frame_bits;
        out.bytes_in = ev.bytes_in;
        out.bytes_out = ev.bytes_out;
        out.elapsed_ms = ev.elapsed_ms;
        out.seconds_left = ev.seconds_left;
        out.first = ev.first ? 1 : 0;
        b.fn(b.ctx, &out);
    }
};

StreamEvents bridge_events(const dova_params& p, EventBridge& bridge) {
    StreamEvents events;
    if (p.event != nullptr) {
        bridge = EventBridge{p.event, p.event_ctx};
        events.fn = &EventBridge::Forward;
        events.ctx = &bridge;
    }
    return events;
}

// The last event of a call that succeeded: the final counts and time.
void report_end(const dova_params& p, const dova_result& r) {
    if (p.event == nullptr) return;
    dova_event ev{};
    ev.kind = DOVA_EVENT_END;
    ev.hist_bits = r.hist_bits;
    ev.frame_bits = r.frame_bits;
    ev.bytes_in = r.bytes_in;
    ev.bytes_out = r.bytes_out;
    ev.elapsed_ms = r.elapsed_ms;
    ev.seconds_left = -1;
    p.event(p.event_ctx, &ev);
}

void copy_driver_result(const DriverResult& d, dova_result& r) {
    r.bytes_in = d.bytes_in;
    r.bytes_out = d.bytes_out;
    r.crc32 = d.crc;
    r.elapsed_ms = d.elapsed_ms;
    r.threads = d.threads;
    r.hist_bits = d.hist_bits;
    r.frame_bits = d.frame_bits;
    r.frames = d.frames;
}

int driver_error_code(const DriverResult& d, dova_result& r) {
    r.sys_errno = d.sys_errno;
    switch (d.error) {
        case DriverError::none:
            return DOVA_OK;
        case DriverError::read_failed:
            return DOVA_E_READ;
        case DriverError::write_failed:
            return DOVA_E_WRITE;
        case DriverError::size_shrank:
            r.size_error = DOVA_SIZE_SHRANK;
            return DOVA_E_SIZE;
        case DriverError::size_grew:
            r.size_error = DOVA_SIZE_GREW;
            return DOVA_E_SIZE;
        case DriverError::memory_limit:
            r.limit_hit = 1;
            r.memory_bytes = d.memory_bytes;
            return DOVA_E_MEMLIMIT;
    }
    return DOVA_E_INTERNAL;
}

// Runs `work` and turns a FatalStop into a code. `damage_code` is what a
// failed check means here: damage while decoding, a self-check while
// compressing.
template <class Work>
int guarded(dova_result& r, int damage_code, Work&& work) {
    try {
        return work();
    } catch (const FatalStop& stop) {
        std::snprintf(r.message, sizeof r.message, "%s", stop.text);
        switch (stop.kind) {
            case FatalKind::out_of_memory:
                r.memory_bytes = stop.bytes;
                return DOVA_E_MEMORY;
            case FatalKind::not_a_stream:
                r.damage = DOVA_DAMAGE_NOT_DOVA;
                return DOVA_E_NOT_DOVA;
            case FatalKind::check:
                if (damage_code == DOVA_E_DAMAGED) r.damage = DOVA_DAMAGE_CHECK;
                return damage_code;
        }
        return DOVA_E_INTERNAL;
    } catch (const std::bad_alloc&) {
        return DOVA_E_MEMORY;
    } catch (...) {
        return DOVA_E_INTERNAL;
    }
}

// Judges what followed the terminator.
int judge_end(const StreamEndInfo& end, dova_result& r) {
    r.stored_size = end.stored_size;
    r.stored_crc32 = end.stored_crc;
    // The last stream's verdict, not one left by a stream before it.
    r.trailer = DOVA_TRAILER_NONE;
    switch (end.end) {
        case StreamEnd::plain:
            r.trailer = DOVA_TRAILER_NONE;
            return DOVA_OK;
        case StreamEnd::verified:
            r.trailer = DOVA_TRAILER_VERIFIED;
            return DOVA_OK;
        case StreamEnd::mismatch:
            r.damage = DOVA_DAMAGE_MISMATCH;
            return DOVA_E_DAMAGED;
        case StreamEnd::trailer_corrupt:
            r.damage = DOVA_DAMAGE_TRAILER_CORRUPT;
            return DOVA_E_DAMAGED;
        case StreamEnd::ends_early:
            r.damage = DOVA_DAMAGE_ENDS_EARLY;
            return DOVA_E_DAMAGED;
    }
    return DOVA_E_INTERNAL;
}

// A limit that stopped the call: which one, and for memory the amount asked.
int limit_code(const DriverResult& d, const StreamSink& sink, dova_result& r) {
    if (d.error == DriverError::memory_limit) {
        r.limit_hit = 1;
        r.memory_bytes = d.memory_bytes;
        return DOVA_E_MEMLIMIT;
    }
    if (d.error == DriverError::write_failed && sink.limit_hit) {
        r.limit_hit = 2;
        return DOVA_E_MEMLIMIT;
    }
    return DOVA_OK;
}

int compress_impl(const dova_params* params_in, dova_read_fn read, void* read_ctx,
                  dova_write_fn write, void* write_ctx, dova_result& r) {
    dova_params p;
    if (!take_params(params_in, p) || read == nullptr || write == nullptr) return DOVA_E_ARGUMENT;
    if (p.window_bits != 0 && (p.window_bits < WINDOW_BITS_MIN || p.window_bits > WINDOW_BITS_MAX))
        return DOVA_E_ARGUMENT;
    if (p.threads > THREADS_MAX ||
        (p.flags & ~unsigned(DOVA_FLAG_NOCHECK | DOVA_FLAG_EXACT)) != 0 || p.size_hint < -1)
        return DOVA_E_ARGUMENT;
    init_tables();
    EncodeParams ep;
    ep.window_bits = p.window_bits == 0 ? WINDOW_BITS_DEFAULT : p.window_bits;
    ep.threads = threads_resolve(p.threads);
    ep.write_trailer = (p.flags & DOVA_FLAG_NOCHECK) == 0;
    ep.size_hint = p.size_hint;
    ep.exact = (p.flags & DOVA_FLAG_EXACT) != 0;
    ep.memory_limit = p.memory_limit;
    ep.threads_chosen = p.threads != 0;
    EventBridge bridge{};
    StreamEvents events = bridge_events(p, bridge);
    StreamSource source{read, read_ctx};
    StreamSink sink{write, write_ctx};
    sink.limit = p.output_limit;
    r.threads = ep.threads;
    return guarded(r, DOVA_E_INTERNAL, [&] {
        DriverResult d = encode_stream(ep, source, sink, events);
        copy_driver_result(d, r);
        int code = limit_code(d, sink, r);
        if (code == DOVA_OK) code = driver_error_code(d, r);
        if (code == DOVA_OK) report_end(p, r);
        return code;
    });
}

// One stream's end as the event that reports it.
void report_stream_end(const dova_params& p, const DriverResult& d, const StreamEndInfo& end,
                       unsigned index) {
    if (p.event == nullptr) return;
    dova_event ev{};
    ev.kind = DOVA_EVENT_STREAM_END;
    ev.hist_bits = d.hist_bits;
    ev.frame_bits = d.frame_bits;
    ev.bytes_in = d.bytes_in;
    ev.bytes_out = d.bytes_out;
    ev.elapsed_ms = d.elapsed_ms;
    ev.seconds_left = -1;
    ev.crc32 = d.crc;
    ev.trailer = end.end == StreamEnd::verified ? DOVA_TRAILER_VERIFIED : DOVA_TRAILER_NONE;
    ev.stored_size = end.stored_size;
    ev.stored_crc32 = end.stored_crc;
    ev.frames = d.frames;
    ev.stream_index = index;
    ev.threads = d.threads;
    p.event(p.event_ctx, &ev);
}


// Decodes one stream, or with DOVA_FLAG_JOINED every stream joined after a
// verified one: 4 bytes after its trailer that form a valid header start
// the next. The result holds the totals, the CRC of all output and the
// last stream's header and trailer; a damaged stream anywhere fails the
// call.
int decompress_impl(const dova_params* params_in, dova_read_fn read, void* read_ctx,
                    dova_write_fn write, void* write_ctx, dova_result& r) {
    dova_params p;
    if (!take_params(params_in, p) || read == nullptr || p.threads > THREADS_MAX)
        return DOVA_E_ARGUMENT;
    init_tables();
    DecodeParams dp;
    dp.threads = threads_resolve_decode(p.threads);
    dp.memory_limit = p.memory_limit;
    const bool joined = (p.flags & DOVA_FLAG_JOINED) != 0;
    EventBridge bridge{};
    StreamEvents events = bridge_events(p, bridge);
    StreamSource source{read, read_ctx};
    StreamSink sink{write, write_ctx};
    sink.limit = p.output_limit;
    r.threads = dp.threads;
    return guarded(r, DOVA_E_DAMAGED, [&] {
        uint8_t next_header[STREAM_HEADER_SIZE];
        for (unsigned index = 0;; index++) {
            StreamEndInfo end;
            DriverResult d = decode_stream(dp, source, &sink, events, end);
            r.hist_bits = d.hist_bits;
            r.frame_bits = d.frame_bits;
            r.threads = d.threads;
            r.frames += d.frames;
            r.bytes_in += d.bytes_in;
            r.elapsed_ms += d.elapsed_ms;
            r.crc32 = crc32_combine(r.crc32, d.crc, d.bytes_out);
            r.bytes_out += d.bytes_out;
            int code = limit_code(d, sink, r);
            if (code == DOVA_OK) code = driver_error_code(d, r);
            if (code != DOVA_OK) return code;
            r.stream_size += end.stream_size;
            code = judge_end(end, r);
            if (code != DOVA_OK) {
                if (r.damage == DOVA_DAMAGE_MISMATCH) {
                    // The message compares the failing stream with its own trailer.
                    r.bytes_out = d.bytes_out;
                    r.crc32 = d.crc;
                }
                return code;
            }
            report_stream_end(p, d, end, index);
            if (end.end != StreamEnd::verified) {
                r.bytes_after = end.bytes_after;
                break;
            }
            // After a verified trailer: nothing more is read, or with
            // joined streams the 4 bytes of a next header, no more.
            r.bytes_after = ULLONG_MAX;
            if (!joined) break;
            size_t got = source.Fill(next_header, STREAM_HEADER_SIZE);
            if (source.failed) {
                r.sys_errno = source.err;
                return DOVA_E_READ;
            }
            if (got == STREAM_HEADER_SIZE && stream_header_valid(next_header)) {
                dp.header = next_header;
                continue;
            }
            if (got < STREAM_HEADER_SIZE) {
                r.bytes_after = got;
                r.stream_size += got;
            }
            break;
        }
        report_end(p, r);
        return DOVA_OK;
    });
}

// A source over a memory buffer.
struct MemoryReader {
    const uint8_t* data;
    size_t size;
    size_t pos;

    static long long Read(void* self, void* buf, size_t n) {
        MemoryReader& m = *static_cast<MemoryReader*>(self);
        size_t take = m.size - m.pos < n ? m.size - m.pos : n;
        if (take != 0) std::memcpy(buf, m.data + m.pos, take);
        m.pos += take;
        return static_cast<long long>(take);
    }
};

// A sink into a memory buffer that counts what did not fit.
struct MemoryWriter {
    uint8_t* data;
    size_t capacity;
    size_t pos;          // bytes stored
    uint64_t wanted;     // bytes offered in all
    bool fail_on_overflow;

    static int Write(void* self, const void* buf, size_t n) {
        MemoryWriter& m = *static_cast<MemoryWriter*>(self);
        m.wanted += n;
        size_t room = m.capacity - m.pos;
        size_t take = n < room ? n : room;
        if (take != 0) std::memcpy(m.data + m.pos, buf, take);
        m.pos += take;
        return take == n || !m.fail_on_overflow ? 0 : -1;
    }
};

// The state behind a push-style handle: the engine, the caller's
// parameters, the result so far, and the sticky outcome.
struct PushState {
    dova_params p;
    EventBridge bridge{};
    dova_result r = fresh_result();
    int sticky = DOVA_OK;    // an error, or DOVA_STREAM_END, returned again
    bool finishing = false;  // finish = 1 was given
};

// The checks shared by both _run calls (st is NULL for a NULL object);
// false when the call ends here with `code`.
bool push_enter(PushState* state, const void* src, size_t* src_size, void* dst,
                size_t* dst_size, int finish, int& code) {
    size_t have = src_size != nullptr ? *src_size : 0;
    size_t room = dst_size != nullptr ? *dst_size : 0;
    if (src_size != nullptr) *src_size = 0;
    if (dst_size != nullptr) *dst_size = 0;
    if (state == nullptr) {
        code = DOVA_E_ARGUMENT;
        return false;
    }
    PushState& st = *state;
    if (st.sticky != DOVA_OK) {
        code = st.sticky;
        return false;
    }
    if (src_size == nullptr || dst_size == nullptr || (src == nullptr && have != 0) ||
        (dst == nullptr && room != 0) || (finish != 0 && finish != 1) ||
        (st.finishing && finish == 0)) {
        code = st.sticky = DOVA_E_ARGUMENT;
        return false;
    }
    if (finish) st.finishing = true;
    *src_size = have;
    *dst_size = room;
    return true;
}

// What both _run calls do with their code: an error or the end is kept to
// be returned again, and the end is reported.
int push_leave(PushState& st, int code) {
    if (code != DOVA_OK) {
        if (code == DOVA_STREAM_END) report_end(st.p, st.r);
        st.sticky = code;
    }
    return code;
}

// Empty buffers may come as NULL; the engines copy from and to them with
// counts of 0, which needs a real address.
uint8_t empty_byte[1];

const uint8_t* src_or_empty(const void* src) {
    return src != nullptr ? static_cast<const uint8_t*>(src) : empty_byte;
}
uint8_t* dst_or_empty(void* dst) {
    return dst != nullptr ? static_cast<uint8_t*>(dst) : empty_byte;
}

}  // namespace
}  // namespace dova

using namespace dova;

extern "C" {

const char* dova_version(void) { return "1.03 (libdova 1)"; }

const char* dova_error_string(int code) {
    switch (code) {
        case DOVA_OK:
            return "success";
        case DOVA_STREAM_END:
            return "the stream has ended";
        case DOVA_E_DAMAGED:
            return "the compressed data is damaged";
        case DOVA_E_NOT_DOVA:
            return "not a DOVA stream";
        case DOVA_E_READ:
            return "the input could not be read";
        case DOVA_E_WRITE:
            return "the output could not be written";
        case DOVA_E_MEMORY:
            return "out of memory";
        case DOVA_E_DST_TOO_SMALL:
            return "the destination buffer is too small";
        case DOVA_E_ARGUMENT:
            return "invalid argument";
        case DOVA_E_SIZE:
            return "the input was not as long as promised";
        case DOVA_E_INTERNAL:
            return "internal error";
        case DOVA_E_MEMLIMIT:
            return "the memory or output limit would be passed";
        default:
            return "unknown error code";
    }
}

unsigned dova_threads_resolve(unsigned threads) { return threads_resolve(threads); }

unsigned dova_crc32(unsigned crc, const void* data, size_t n) {
    init_tables();
    if (data == nullptr) return crc;
    return crc32_calc(static_cast<const uint8_t*>(data), static_cast<long long>(n), crc);
}

int dova_compress(const dova_params* params, dova_read_fn read, void* read_ctx,
                  dova_write_fn write, void* write_ctx, dova_result* result) {
    dova_result r = fresh_result();
    int code = compress_impl(params, read, read_ctx, write, write_ctx, r);
    give_result(r, result);
    return code;
}

int dova_decompress(const dova_params* params, dova_read_fn read, void* read_ctx,
                    dova_write_fn write, void* write_ctx, dova_result* result) {
    dova_result r = fresh_result();
    int code = decompress_impl(params, read, read_ctx, write, write_ctx, r);
    give_result(r, result);
    return code;
}

int dova_inspect(const dova_params* params, dova_read_fn read, void* read_ctx,
                 dova_result* result) {
    dova_result r = fresh_result();
    dova_params p;
    int code;
    if (!take_params(params, p) || read == nullptr) {
        code = DOVA_E_ARGUMENT;
    } else {
        init_tables();
        code = guarded(r, DOVA_E_DAMAGED, [&] {
            StreamSource source{read, read_ctx};
            uint8_t next_header[STREAM_HEADER_SIZE];
            const uint8_t* header = nullptr;
            for (unsigned index = 0;; index++) {
                InspectResult ir;
                StreamEndInfo end;
                bool ok = inspect_stream(source, header, ir, end);
                r.hist_bits = ir.hist_bits;
                r.frame_bits = ir.frame_bits;
                r.frames += ir.frames;
                r.stream_size += ir.stream_size;
                if (!ok) {
                    r.sys_errno = source.err;
                    return DOVA_E_READ;
                }
                int code = judge_end(end, r);
                if (code != DOVA_OK) return code;
                DriverResult d;
                d.hist_bits = ir.hist_bits;
                d.frame_bits = ir.frame_bits;
                d.frames = ir.frames;
                d.bytes_in = ir.stream_size;
                report_stream_end(p, d, end, index);
                if (end.end != StreamEnd::verified) {
                    r.bytes_after = end.bytes_after;
                    return DOVA_OK;
                }
                r.bytes_after = ULLONG_MAX;
                if ((p.flags & DOVA_FLAG_JOINED) == 0) return DOVA_OK;
                size_t got = source.Fill(next_header, STREAM_HEADER_SIZE);
                if (source.failed) {
                    r.sys_errno = source.err;
                    return DOVA_E_READ;
                }
                if (got == STREAM_HEADER_SIZE && stream_header_valid(next_header)) {
                    header = next_header;
                    continue;
                }
                if (got < STREAM_HEADER_SIZE) {
                    r.bytes_after = got;
                    r.stream_size += got;
                }
                return DOVA_OK;
            }
        });
    }
    give_result(r, result);
    return code;
}

int dova_compress_stream(dova_read_fn read, void* read_ctx, long long size_hint,
                         dova_write_fn write, void* write_ctx, unsigned window_bits,
                         unsigned threads, unsigned flags) {
    dova_params p{};
    p.struct_size = sizeof p;
    p.window_bits = window_bits;
    p.threads = threads;
    p.flags = flags;
    p.size_hint = size_hint;
    return dova_compress(&p, read, read_ctx, write, write_ctx, nullptr);
}

int dova_decompress_stream(dova_read_fn read, void* read_ctx, dova_write_fn write,
                           void* write_ctx, unsigned threads) {
    dova_params p{};
    p.struct_size = sizeof p;
    p.threads = threads;
    if (write == nullptr) return DOVA_E_ARGUMENT;
    return dova_decompress(&p, read, read_ctx, write, write_ctx, nullptr);
}

size_t dova_compress_bound(size_t src_size) {
    // Every window a caller may ask for gives, for this size, one frame
    // size; blocks of that frame size each become one frame of at most
    // 2^frame_bits - 1 bytes. The largest total over those choices, plus the
    // header, the terminator and the trailer.
    const uint64_t n = src_size;
    uint64_t most = 0;
    for (uint32_t w = WINDOW_BITS_MIN; w <= WINDOW_BITS_MAX; w++) {
        uint32_t frame_bits = container_choose_frame_bits(container_choose_hist_bits(w, n));
        uint64_t block = container_block_limit(frame_bits);
        uint64_t frames = n / block + (n % block != 0);
        uint64_t bytes;
        if (__builtin_mul_overflow(frames, (uint64_t(1) << frame_bits) - 1, &bytes)) return 0;
        if (bytes > most) most = bytes;
    }
    const uint64_t fixed = STREAM_HEADER_SIZE + STREAM_TERMINATOR_SIZE + TRAILER_SIZE;
    if (most > SIZE_MAX - fixed) return 0;
    return static_cast<size_t>(most + fixed);
}

int dova_compress_buffer(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                         size_t* dst_size, unsigned window_bits, unsigned threads, unsigned flags) {
    if ((src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0) ||
        dst_size == nullptr)
        return DOVA_E_ARGUMENT;
    *dst_size = 0;
    MemoryReader in{static_cast<const uint8_t*>(src), src_size, 0};
    MemoryWriter out{static_cast<uint8_t*>(dst), dst_capacity, 0, 0, true};
    dova_params p{};
    p.struct_size = sizeof p;
    p.window_bits = window_bits;
    p.threads = threads;
    p.flags = flags;
    p.size_hint = static_cast<long long>(src_size);
    int code = dova_compress(&p, &MemoryReader::Read, &in, &MemoryWriter::Write, &out, nullptr);
    if (code == DOVA_E_WRITE) return DOVA_E_DST_TOO_SMALL;
    if (code == DOVA_OK) *dst_size = out.pos;
    return code;
}

int dova_decompress_buffer(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                           size_t* dst_size, unsigned threads) {
    if ((src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0) ||
        dst_size == nullptr || threads > THREADS_MAX)
        return DOVA_E_ARGUMENT;
    *dst_size = 0;
    init_tables();
    // The frame heads first, without decoding: a stream that ends with a
    // trailer sound in itself tells the size it needs at once.
    bool sound_trailer = false;
    uint64_t stored_size = 0;
    {
        MemoryReader walk_in{static_cast<const uint8_t*>(src), src_size, 0};
        StreamSource source{&MemoryReader::Read, &walk_in};
        InspectResult ir;
        StreamEndInfo end;
        dova_result ignored = fresh_result();
        guarded(ignored, DOVA_E_DAMAGED, [&] {
            if (inspect_stream(source, nullptr, ir, end) && end.end == StreamEnd::verified) {
                sound_trailer = true;
                stored_size = end.stored_size;
            }
            return DOVA_OK;
        });
    }
    if (sound_trailer && stored_size > dst_capacity) {
        *dst_size = stored_size > SIZE_MAX - 1 ? SIZE_MAX - 1 : static_cast<size_t>(stored_size);
        return DOVA_E_DST_TOO_SMALL;
    }
    // Decoding stops at the first write that would pass the destination.
    MemoryReader in{static_cast<const uint8_t*>(src), src_size, 0};
    MemoryWriter out{static_cast<uint8_t*>(dst), dst_capacity, 0, 0, true};
    dova_params p{};
    p.struct_size = sizeof p;
    p.threads = threads;
    int code = dova_decompress(&p, &MemoryReader::Read, &in, &MemoryWriter::Write, &out, nullptr);
    if (code == DOVA_E_WRITE) {
        if (sound_trailer) {
            // More data than its sound trailer stores: the stream is damaged.
            *dst_size = out.pos;
            return DOVA_E_DAMAGED;
        }
        *dst_size = DOVA_SIZE_UNKNOWN;
        return DOVA_E_DST_TOO_SMALL;
    }
    *dst_size = out.pos;
    return code;
}

}  // extern "C"

// The push-style handles.
struct dova_cstream {
    dova::PushState st;
    dova::CStream engine;
};

struct dova_dstream {
    dova::PushState st;
    dova::DStream engine;
};

namespace dova {
namespace {

void cstream_fill_result(dova_cstream& s) {
    dova_result& r = s.st.r;
    const CStream& e = s.engine;
    r.bytes_in = e.bytes_in;
    r.bytes_out = e.bytes_out;
    r.crc32 = e.crc;
    r.threads = e.threads_used;
    r.hist_bits = e.HistBits();
    r.frame_bits = e.FrameBits();
    r.frames = e.frames;
    r.elapsed_ms = e.Ready() ? clock_ms() - e.start_ms : 0;
}

void dstream_fill_result(dova_dstream& s) {
    dova_result& r = s.st.r;
    const DStream& e = s.engine;
    r.bytes_in = e.total_in;
    r.bytes_out = e.total_out;
    r.crc32 = e.DataCrc();
    // Before a header was read, the count asked for (as the pull call).
    if (e.started) r.threads = e.ThreadsUsed();
    r.hist_bits = e.hist_bits;
    r.frame_bits = e.frame_bits;
    r.frames = e.total_frames;
    // As the pull call: the streams' bytes, plus the bytes after them where
    // their count is known (finish showed the input's end). Those stay in
    // the caller's src, or were held to judge the end; total_in never
    // counts them.
    r.stream_size = e.total_in + (e.bytes_after == UINT64_MAX ? 0 : e.bytes_after);
    r.bytes_after = e.bytes_after == UINT64_MAX ? ULLONG_MAX : e.bytes_after;
    r.elapsed_ms = e.started ? clock_ms() - e.start_ms : 0;
    if (r.damage == DOVA_DAMAGE_MISMATCH) {
        // As the pull call: the failing stream's own counts, to compare
        // with its trailer.
        r.bytes_out = e.copy.bytes_out;
        r.crc32 = e.copy.crc;
    }
}

// A per-stream end event, for a dstream's caller who asked for events.
void dstream_stream_end(void* ctx, const DStream& e, const DStreamEnd& end) {
    const dova_params& p = *static_cast<const dova_params*>(ctx);
    if (p.event == nullptr) return;
    dova_event ev{};
    ev.kind = DOVA_EVENT_STREAM_END;
    ev.hist_bits = e.hist_bits;
    ev.frame_bits = e.frame_bits;
    ev.bytes_in = e.stream_in;
    ev.bytes_out = e.stream_out;
    ev.seconds_left = -1;
    ev.crc32 = e.copy.crc;
    ev.trailer = end.end == StreamEnd::verified ? DOVA_TRAILER_VERIFIED : DOVA_TRAILER_NONE;
    ev.stored_size = end.stored_size;
    ev.stored_crc32 = end.stored_crc;
    ev.frames = e.stream_frames;
    ev.stream_index = e.stream_index;
    p.event(p.event_ctx, &ev);
}

}  // namespace
}  // namespace dova

using namespace dova;

extern "C" {

dova_cstream* dova_cstream_new(const dova_params* params) {
    dova_params p;
    if (!take_params(params, p)) return nullptr;
    if (p.window_bits != 0 && (p.window_bits < WINDOW_BITS_MIN || p.window_bits > WINDOW_BITS_MAX))
        return nullptr;
    const unsigned known_flags = DOVA_FLAG_NOCHECK | DOVA_FLAG_EXACT;
    if (p.threads > THREADS_MAX || (p.flags & ~known_flags) != 0 || p.size_hint < -1)
        return nullptr;
    init_tables();
    dova_cstream* s = new (std::nothrow) dova_cstream;
    if (s == nullptr) return nullptr;
    s->st.p = p;
    EncodeParams ep;
    ep.window_bits = p.window_bits == 0 ? WINDOW_BITS_DEFAULT : p.window_bits;
    ep.threads = threads_resolve(p.threads);
    ep.threads_chosen = p.threads != 0;
    ep.write_trailer = (p.flags & DOVA_FLAG_NOCHECK) == 0;
    ep.size_hint = p.size_hint;
    ep.exact = (p.flags & DOVA_FLAG_EXACT) != 0;
    StreamEvents events = bridge_events(s->st.p, s->st.bridge);
    s->engine.Init(ep, events, p.memory_limit, p.output_limit);
    s->st.r.threads = ep.threads;
    return s;
}

int dova_cstream_run(dova_cstream* s, const void* src, size_t* src_size, void* dst,
                     size_t* dst_size, int finish) {
    int code;
    if (!push_enter(s != nullptr ? &s->st : nullptr, src, src_size, dst, dst_size, finish, code))
        return code;
    dova_result& r = s->st.r;
    code = guarded(r, DOVA_E_INTERNAL, [&] {
        CStreamStatus status = s->engine.Run(src_or_empty(src), src_size, dst_or_empty(dst),
                                             dst_size, finish != 0);
        switch (status) {
            case CStreamStatus::more:
                return DOVA_OK;
            case CStreamStatus::ended:
                return DOVA_STREAM_END;
            case CStreamStatus::size_shrank:
                r.size_error = DOVA_SIZE_SHRANK;
                return DOVA_E_SIZE;
            case CStreamStatus::size_grew:
                r.size_error = DOVA_SIZE_GREW;
                return DOVA_E_SIZE;
            case CStreamStatus::memlimit:
                r.limit_hit = 1;
                r.memory_bytes = s->engine.memory_bytes;
                return DOVA_E_MEMLIMIT;
            case CStreamStatus::outlimit:
                r.limit_hit = 2;
                return DOVA_E_MEMLIMIT;
            case CStreamStatus::read_failed:   // only when pulling
            case CStreamStatus::write_failed:
                break;
        }
        return DOVA_E_INTERNAL;
    });
    cstream_fill_result(*s);
    return push_leave(s->st, code);
}

int dova_cstream_result(const dova_cstream* s, dova_result* result) {
    if (s == nullptr || result == nullptr) return DOVA_E_ARGUMENT;
    give_result(s->st.r, result);
    return DOVA_OK;
}

void dova_cstream_free(dova_cstream* s) { delete s; }

dova_dstream* dova_dstream_new(const dova_params* params) {
    dova_params p;
    if (!take_params(params, p) || p.threads > THREADS_MAX ||
        (p.flags & ~unsigned(DOVA_FLAG_JOINED)) != 0)
        return nullptr;
    init_tables();
    dova_dstream* s = new (std::nothrow) dova_dstream;
    if (s == nullptr) return nullptr;
    s->st.p = p;
    DStreamParams dp;
    dp.joined = (p.flags & DOVA_FLAG_JOINED) != 0;
    dp.threads = threads_resolve(p.threads);
    dp.memory_limit = p.memory_limit;
    dp.output_limit = p.output_limit;
    StreamEvents events = bridge_events(s->st.p, s->st.bridge);
    s->engine.Init(dp, events);
    s->engine.stream_end_fn = &dstream_stream_end;
    s->engine.stream_end_ctx = &s->st.p;
    s->st.r.threads = dp.threads;
    return s;
}

int dova_dstream_run(dova_dstream* s, const void* src, size_t* src_size, void* dst,
                     size_t* dst_size, int finish) {
    int code;
    if (!push_enter(s != nullptr ? &s->st : nullptr, src, src_size, dst, dst_size, finish, code))
        return code;
    dova_result& r = s->st.r;
    code = guarded(r, DOVA_E_DAMAGED, [&] {
        DStreamStatus status = s->engine.Run(src_or_empty(src), src_size, dst_or_empty(dst),
                                             dst_size, finish != 0);
        const DStreamEnd& end = s->engine.last_end;
        switch (status) {
            case DStreamStatus::more:
                return DOVA_OK;
            case DStreamStatus::ended:
                r.trailer = end.end == StreamEnd::verified ? DOVA_TRAILER_VERIFIED
                                                           : DOVA_TRAILER_NONE;
                r.stored_size = end.stored_size;
                r.stored_crc32 = end.stored_crc;
                return DOVA_STREAM_END;
            case DStreamStatus::damaged: {
                StreamEndInfo info;
                info.end = end.end;
                info.stored_size = end.stored_size;
                info.stored_crc = end.stored_crc;
                return judge_end(info, r);
            }
            case DStreamStatus::memlimit:
                r.limit_hit = 1;
                r.memory_bytes = s->engine.memory_bytes;
                return DOVA_E_MEMLIMIT;
            case DStreamStatus::outlimit:
                r.limit_hit = 2;
                return DOVA_E_MEMLIMIT;
            case DStreamStatus::write_failed:  // a dstream writes only to dst
                break;
        }
        return DOVA_E_INTERNAL;
    });
    dstream_fill_result(*s);
    // A stream refused by the memory limit ran on no thread but the caller's.
    if (code == DOVA_E_MEMLIMIT && r.limit_hit == 1) r.threads = s->engine.ThreadsUsed();
    return push_leave(s->st, code);
}

int dova_dstream_result(const dova_dstream* s, dova_result* result) {
    if (s == nullptr || result == nullptr) return DOVA_E_ARGUMENT;
    give_result(s->st.r, result);
    return DOVA_OK;
}

void dova_dstream_free(dova_dstream* s) { delete s; }

}  // extern "C"
