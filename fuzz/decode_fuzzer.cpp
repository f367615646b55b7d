// Fuzz target: arbitrary bytes as a compressed stream, through the public
// API.
//
// Each input is decoded twice, as `t` does (dova_decompress without a write
// callback) and as `d` does (into a sink that checksums, counts and keeps
// the start of what it receives). Every input must end with DOVA_OK,
// DOVA_E_DAMAGED or DOVA_E_NOT_DOVA, never with a sanitizer report, and:
//   - the two runs agree on the code, the damage, the failed check's text,
//     the counts, the CRC, the frames and the trailer fields;
//   - on DOVA_OK the CRC and count are those of the bytes the sink
//     received, the input was read to the trailer's end or, after a plain
//     stream, to its own end, the frames are those of
//     the frame heads walked here, and what follows the terminator obeys
//     the trailer rules as read here with a bitwise CRC: a verified trailer
//     stores the decoded size and CRC, and a plain stream has neither three
//     of the magic's four bytes after its terminator, nor a cut magic, nor a
//     trailer's own CRC there, nor (unless a header follows it) a trailer at
//     the input's end;
//   - a code and its damage kind match, and a failed check has its text;
//   - dova_inspect on the same bytes does not crash; after a successful
//     decode it reports the same header, frames, stream size and trailer
//     state, and it finds the same foreign header and the same damage after
//     the terminator as the decoder;
//   - the push-style dstream, fed in pieces and given room in pieces whose
//     sizes the input chooses, gives the same bytes as the pull call, the
//     same code, damage and text for a failed check or header, and the
//     same counts and trailer for a stream that decodes;
//   - dova_decompress_buffer into a destination one byte short of the
//     decoded size (at most 1 MB) reports DOVA_E_DST_TOO_SMALL, with the
//     stored size when a sound trailer ends the stream and
//     DOVA_SIZE_UNKNOWN otherwise; a damaged stream gives its damage or,
//     when the destination filled first, DOVA_E_DST_TOO_SMALL;
//   - with an output limit below the decoded size, or a memory limit, the
//     call stops with DOVA_E_MEMLIMIT within the limit, or ends as before.
// The library writes nothing to standard output.
//
// Bounding the work: a frame's item count bounds the commands decoded from
// it, and a command produces at most 264 bytes, but highly skewed
// distributions let a few bytes carry millions of items. Inputs whose frames
// (walked here as the decoder walks them) declare more than MAX_ITEMS items
// in total are rejected before decoding, which keeps every input well under
// a second of decoding. The ring is allocated from the header but only
// touched where bytes are decoded, so memory stays at the decoded size.
//
// Headers claiming more than a 16 MB window are rejected too: under
// AddressSanitizer allocating and freeing a 256 MB block costs about 50 ms
// (its shadow is poisoned and unpoisoned), which would take most of the
// search, while for a stream of at most MAX_ITEMS items a larger window
// changes only the mask and the distance limit (rebasing is reached with
// the smaller windows). The largest windows are covered by the program's
// own tests (memory bound, damaged headers).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dova.h"
#include "fuzz_util.h"

namespace {

using namespace dova_fuzz;

// About 140 MB of output at most; a valid stream of a 64 KB input has fewer
// than 2^17 items.
constexpr uint64_t MAX_ITEMS = uint64_t(1) << 19;
constexpr uint32_t MAX_HIST_BITS = 24;
constexpr uint32_t HIST_BITS_READ_MAX = 28;
// The first frame starts after the 4-byte header; a frame head is 12 bytes.
constexpr size_t HEADER_SIZE = 4;
constexpr size_t FRAME_HEAD_SIZE = 12;
constexpr size_t TERMINATOR_SIZE = 4;
// The start of the decoded bytes kept for the buffer comparison.
constexpr size_t KEEP_MAX = size_t(1) << 20;

// The frame heads as the decoder meets them.
struct Walk {
    uint64_t items = 0;   // the item counts of the frames reached
    uint64_t frames = 0;  // frames passed whole
    size_t terminator = NO_FAILURE;  // offset of the zero count, when reached
};

Walk walk_frames(const uint8_t* data, size_t size) {
    Walk w;
    size_t pos = HEADER_SIZE;
    while (size >= pos && size - pos >= 4) {
        uint32_t n = load_be32(data + pos);
        if (n == 0) {
            w.terminator = pos;
            break;
        }
        w.items += n;
        if (size - pos < FRAME_HEAD_SIZE) break;
        uint64_t frame_size = uint64_t(load_be32(data + pos + 4)) + load_be32(data + pos + 8);
        if (frame_size < FRAME_HEAD_SIZE || frame_size > size - pos) break;
        pos += static_cast<size_t>(frame_size);
        w.frames++;
    }
    return w;
}

struct Decoded {
    int code = DOVA_OK;
    dova_result result = make_result();
};

Decoded decode(const uint8_t* data, size_t size, MemorySink* sink) {
    MemoryReader reader;
    reader.data = data;
    reader.size = size;
    dova_params params = make_params(1);
    Decoded d;
    d.code = dova_decompress(&params, &MemoryReader::Read, &reader,
                             sink != nullptr ? &MemorySink::Write : nullptr, sink, &d.result);
    note(sink != nullptr ? "decode into a sink" : "decode without output", d.code, d.result);
    return d;
}

void expect_same_run(const Decoded& a, const Decoded& b) {
    const dova_result& x = a.result;
    const dova_result& y = b.result;
    const std::string both = describe(a.code, x) + "\n" + describe(b.code, y);
    FUZZ_EXPECT(a.code == b.code && x.damage == y.damage, both);
    FUZZ_EXPECT(std::strcmp(x.message, y.message) == 0, both);
    FUZZ_EXPECT(x.bytes_in == y.bytes_in && x.bytes_out == y.bytes_out && x.crc32 == y.crc32, both);
    FUZZ_EXPECT(x.hist_bits == y.hist_bits && x.frame_bits == y.frame_bits && x.frames == y.frames,
                both);
    FUZZ_EXPECT(x.trailer == y.trailer && x.stored_size == y.stored_size &&
                    x.stored_crc32 == y.stored_crc32 && x.bytes_after == y.bytes_after &&
                    x.stream_size == y.stream_size,
                both);
}

uint32_t magic_matches(const uint8_t* p, size_t n) {
    uint32_t m = 0;
    for (size_t i = 0; i < 4 && i < n; i++) m += p[i] == "DVCK"[i];
    return m;
}

bool header_valid(const uint8_t* p) {
    const uint32_t h = uint32_t(p[0]) << 8 | p[1], f = uint32_t(p[2]) << 8 | p[3];
    return h >= 12 && h <= 28 && f >= 12 && f <= 20;
}

// What follows the terminator of a stream that decoded.
void expect_end_rules(const uint8_t* data, size_t size, const Walk& walk, const dova_result& r) {
    const std::string what = describe(DOVA_OK, r);
    FUZZ_EXPECT(walk.terminator != NO_FAILURE && walk.frames == r.frames, what);
    const size_t past = walk.terminator + TERMINATOR_SIZE;
    const size_t after = size - past;
    uint64_t stored_size = 0;
    uint32_t stored_crc = 0;
    if (r.trailer == DOVA_TRAILER_VERIFIED) {
        FUZZ_EXPECT(after >= TRAILER_LEN && reference_trailer(data + past, stored_size, stored_crc),
                    what);
        FUZZ_EXPECT(stored_size == r.bytes_out && stored_crc == r.crc32, what);
        FUZZ_EXPECT(r.stored_size == stored_size && r.stored_crc32 == stored_crc, what);
        // Nothing after the trailer was asked for.
        FUZZ_EXPECT(r.bytes_after == ~0ull && r.stream_size == past + TRAILER_LEN, what);
    } else {
        // Neither a trailer, whole or cut, nor a stream that ended early.
        FUZZ_EXPECT(r.trailer == DOVA_TRAILER_NONE, what);
        FUZZ_EXPECT(r.stream_size == size && r.bytes_after == after, what);
        FUZZ_EXPECT(after < 4 || magic_matches(data + past, after) < 3, what);
        FUZZ_EXPECT(after == 0 || after >= 4 || magic_matches(data + past, after) < after, what);
        FUZZ_EXPECT(after < TRAILER_LEN ||
                        load_be32(data + past + 16) != reference_crc32(data + past, 16),
                    what);
        FUZZ_EXPECT(after < TRAILER_LEN || header_valid(data + past) ||
                        !reference_trailer(data + size - TRAILER_LEN, stored_size, stored_crc),
                    what);
    }
}

void expect_inspect(const uint8_t* data, size_t size, const Decoded& d) {
    MemoryReader reader;
    reader.data = data;
    reader.size = size;
    dova_params params = make_params(1);
    dova_result r = make_result();
    int code = dova_inspect(&params, &MemoryReader::Read, &reader, &r);
    note("inspect", code, r);
    const dova_result& x = d.result;
    const std::string both = describe(d.code, x) + "\ninspect: " + describe(code, r);
    FUZZ_EXPECT(code == DOVA_OK || code == DOVA_E_DAMAGED || code == DOVA_E_NOT_DOVA, both);
    if (d.code == DOVA_OK) {
        FUZZ_EXPECT(code == DOVA_OK && r.damage == DOVA_DAMAGE_NONE, both);
        FUZZ_EXPECT(r.hist_bits == x.hist_bits && r.frame_bits == x.frame_bits &&
                        r.frames == x.frames && r.stream_size == x.stream_size,
                    both);
        FUZZ_EXPECT(r.trailer == x.trailer && r.stored_size == x.stored_size &&
                        r.stored_crc32 == x.stored_crc32 && r.bytes_after == x.bytes_after,
                    both);
    } else if (d.code == DOVA_E_NOT_DOVA) {
        FUZZ_EXPECT(code == DOVA_E_NOT_DOVA && std::strcmp(r.message, x.message) == 0, both);
    } else if (x.damage == DOVA_DAMAGE_TRAILER_CORRUPT || x.damage == DOVA_DAMAGE_ENDS_EARLY) {
        // The frames were all read; only what follows them is wrong.
        FUZZ_EXPECT(code == DOVA_E_DAMAGED && r.damage == x.damage && r.frames == x.frames, both);
    } else if (x.damage == DOVA_DAMAGE_MISMATCH) {
        // Inspecting decodes nothing, so it cannot see the disagreement.
        FUZZ_EXPECT(code == DOVA_OK && r.trailer == DOVA_TRAILER_VERIFIED &&
                        r.stored_size == x.stored_size && r.stored_crc32 == x.stored_crc32,
                    both);
    }
}

// The buffer call stops at the first byte that would not fit: a sound
// trailer answers the size at once, else it is unknown.
void expect_short_buffer(const uint8_t* data, size_t size, const Decoded& d, const MemorySink& sink,
                         const std::vector<uint8_t>& kept) {
    const uint64_t count = sink.count;
    const size_t capacity =
        count == 0 ? 0 : static_cast<size_t>(count - 1 < KEEP_MAX ? count - 1 : KEEP_MAX);
    std::vector<uint8_t> dst(capacity);
    size_t dst_size = 12345;
    int code = dova_decompress_buffer(data, size, capacity == 0 ? nullptr : dst.data(), capacity,
                                      &dst_size, 1);
    const std::string what = describe(d.code, d.result) + "\nbuffer of " +
                             std::to_string(capacity) + ": code " + std::to_string(code) +
                             ", size " + std::to_string(dst_size);
    if (d.code == DOVA_OK && count != 0) {
        FUZZ_EXPECT(code == DOVA_E_DST_TOO_SMALL, what);
        if (d.result.trailer == DOVA_TRAILER_VERIFIED) {
            FUZZ_EXPECT(dst_size == count, what);
        } else {
            FUZZ_EXPECT(dst_size == DOVA_SIZE_UNKNOWN, what);
            FUZZ_EXPECT(capacity == 0 || std::memcmp(dst.data(), kept.data(), capacity) == 0, what);
        }
    } else if (d.code == DOVA_OK || d.code == DOVA_E_NOT_DOVA) {
        FUZZ_EXPECT(code == d.code && dst_size == 0, what);
    } else if (code == DOVA_E_DST_TOO_SMALL) {
        // Damage not reached before the destination was full.
        FUZZ_EXPECT(dst_size == DOVA_SIZE_UNKNOWN || dst_size > capacity, what);
    } else {
        FUZZ_EXPECT(code == d.code, what);
        FUZZ_EXPECT(dst_size <= capacity, what);
        FUZZ_EXPECT(dst_size == 0 || std::memcmp(dst.data(), kept.data(), dst_size) == 0, what);
    }
}

// The dstream over the same bytes, cut into pieces of in_cut bytes with
// out_cut bytes of room per call; finish with the last piece.
void expect_push(const uint8_t* data, size_t size, const Decoded& d, const MemorySink& sink,
                 const std::vector<uint8_t>& kept) {
    const size_t in_cut = 1 + (size != 0 ? data[size / 2] % 251 : 0);
    const size_t out_cut = 1 + (size != 0 ? data[size / 3] : 0) * 37;
    dova_params params = make_params(1);
    dova_dstream* s = dova_dstream_new(&params);
    FUZZ_EXPECT(s != nullptr, "dova_dstream_new");
    std::vector<uint8_t> room(out_cut);
    uint64_t out_count = 0;
    bool same_bytes = true;
    size_t pos = 0;
    int code = DOVA_OK;
    while (code == DOVA_OK) {
        const size_t given = size - pos < in_cut ? size - pos : in_cut;
        size_t src_size = given;
        size_t dst_size = room.size();
        code = dova_dstream_run(s, data + pos, &src_size, room.data(), &dst_size,
                                pos + given == size ? 1 : 0);
        FUZZ_EXPECT(src_size <= given && dst_size <= room.size(), "push sizes");
        FUZZ_EXPECT(code != DOVA_OK || src_size == given || dst_size == room.size(),
                    "push: OK with input and room left");
        for (size_t i = 0; i < dst_size; i++, out_count++)
            if (out_count < kept.size() && kept[out_count] != room[i]) same_bytes = false;
        pos += src_size;
    }
    dova_result r = make_result();
    dova_dstream_result(s, &r);
    dova_dstream_free(s);
    note("push decode", code, r);
    const dova_result& x = d.result;
    const std::string both = describe(d.code, x) + "\npush: " + describe(code, r);
    FUZZ_EXPECT(same_bytes && out_count <= sink.count, both);
    if (d.code == DOVA_E_NOT_DOVA || x.damage == DOVA_DAMAGE_CHECK) {
        FUZZ_EXPECT(code == d.code && r.damage == x.damage, both);
        FUZZ_EXPECT(std::strcmp(r.message, x.message) == 0, both);
    } else {
        // The frames all decoded: the same data. What follows the terminator
        // the dstream judges from at most 20 bytes (and the input's end only
        // when they reach it), so its verdict may differ from a reader's that
        // read to the end.
        FUZZ_EXPECT(code == DOVA_STREAM_END || code == DOVA_E_DAMAGED, both);
        FUZZ_EXPECT(r.frames == x.frames && r.hist_bits == x.hist_bits, both);
        if (code == DOVA_STREAM_END)
            FUZZ_EXPECT(out_count == sink.count && r.crc32 == sink.crc, both);
        if (d.code == DOVA_OK && x.trailer == DOVA_TRAILER_VERIFIED)
            FUZZ_EXPECT(code == DOVA_STREAM_END && r.trailer == DOVA_TRAILER_VERIFIED, both);
    }
}

// The limits, chosen from the input's last byte: an output limit below the
// decoded size and a memory limit of 1 MB. A call within them ends as the
// unlimited one did; one beyond them stops with DOVA_E_MEMLIMIT, having
// written no more than allowed.
void expect_limits(const uint8_t* data, size_t size, const Decoded& d, const MemorySink& sink) {
    if (size == 0) return;
    const uint8_t pick = data[size - 1];
    MemoryReader reader;
    reader.data = data;
    reader.size = size;
    dova_params params = make_params(1 + (pick >> 7));
    params.output_limit = (pick & 1) != 0 && sink.count >= 2 ? sink.count / 2 : 0;
    params.memory_limit = (pick & 2) != 0 ? uint64_t(1) << 20 : 0;
    MemorySink limited;
    dova_result r = make_result();
    int code = dova_decompress(&params, &MemoryReader::Read, &reader, &MemorySink::Write, &limited, &r);
    note("decode with limits", code, r);
    const std::string what = describe(d.code, d.result) + "\nwith limits " +
                             std::to_string(params.output_limit) + "/" +
                             std::to_string(params.memory_limit) + ": " + describe(code, r);
    if (code == DOVA_E_MEMLIMIT) {
        FUZZ_EXPECT(r.limit_hit == 1 || r.limit_hit == 2, what);
        if (r.limit_hit == 1) {
            FUZZ_EXPECT(params.memory_limit != 0 && r.memory_bytes > params.memory_limit, what);
        } else {
            FUZZ_EXPECT(params.output_limit != 0 && limited.count <= params.output_limit, what);
        }
        return;
    }
    FUZZ_EXPECT(r.limit_hit == 0, what);
    FUZZ_EXPECT(params.output_limit == 0 || d.code != DOVA_OK, what);
    if (params.output_limit == 0) FUZZ_EXPECT(code == d.code && r.damage == d.result.damage, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size >= 2) {
        uint32_t hist_bits = uint32_t(data[0]) << 8 | data[1];
        if (hist_bits > MAX_HIST_BITS && hist_bits <= HIST_BITS_READ_MAX) return -1;
    }
    const Walk walk = walk_frames(data, size);
    if (walk.items > MAX_ITEMS) return -1;

    Decoded test_run = decode(data, size, nullptr);
    std::vector<uint8_t> kept;
    MemorySink sink;
    sink.keep = &kept;
    sink.keep_max = KEEP_MAX;
    Decoded write_run = decode(data, size, &sink);
    expect_same_run(test_run, write_run);

    const int code = write_run.code;
    const dova_result& r = write_run.result;
    const std::string what = describe(code, r);
    FUZZ_EXPECT(code == DOVA_OK || code == DOVA_E_DAMAGED || code == DOVA_E_NOT_DOVA, what);
    FUZZ_EXPECT(size >= HEADER_SIZE || code == DOVA_E_NOT_DOVA, what);
    switch (code) {
        case DOVA_OK:
            FUZZ_EXPECT(r.damage == DOVA_DAMAGE_NONE && r.message[0] == '\0', what);
            FUZZ_EXPECT(r.crc32 == sink.crc && r.bytes_out == sink.count, what);
            expect_end_rules(data, size, walk, r);
            break;
        case DOVA_E_NOT_DOVA:
            FUZZ_EXPECT(r.damage == DOVA_DAMAGE_NOT_DOVA && r.message[0] != '\0', what);
            FUZZ_EXPECT(sink.count == 0, what);
            break;
        default:
            FUZZ_EXPECT(r.damage == DOVA_DAMAGE_CHECK || r.damage == DOVA_DAMAGE_MISMATCH ||
                            r.damage == DOVA_DAMAGE_TRAILER_CORRUPT ||
                            r.damage == DOVA_DAMAGE_ENDS_EARLY,
                        what);
            FUZZ_EXPECT((r.damage == DOVA_DAMAGE_CHECK) == (r.message[0] != '\0'), what);
            if (r.damage != DOVA_DAMAGE_CHECK) {
                // Judged after the whole stream decoded: the counts stand.
                FUZZ_EXPECT(r.crc32 == sink.crc && r.bytes_out == sink.count, what);
                // Nothing past a recognised trailer was read.
                const size_t past = walk.terminator + TERMINATOR_SIZE;
                const size_t trailer_end =
                    walk.terminator == NO_FAILURE
                        ? 0
                        : past + (size - past < TRAILER_LEN ? size - past : TRAILER_LEN);
                FUZZ_EXPECT(r.damage == DOVA_DAMAGE_ENDS_EARLY ? r.stream_size == size
                                                               : r.stream_size == trailer_end,
                            what);
            }
            if (r.damage == DOVA_DAMAGE_MISMATCH)
                FUZZ_EXPECT(r.stored_size != r.bytes_out || r.stored_crc32 != r.crc32, what);
            break;
    }

    expect_inspect(data, size, write_run);
    expect_push(data, size, write_run, sink, kept);
    expect_short_buffer(data, size, write_run, sink, kept);
    expect_limits(data, size, write_run, sink);
    expect_no_output();
    return 0;
}
