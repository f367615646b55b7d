// The library writes exactly what the command line writes: the same input
// and window give the same bytes from dova_compress_buffer (a known size)
// as from `dova c` on a file, and from dova_compress_stream with an unknown
// size as from `dova c` reading a pipe.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dova.h"
#include "lib/lib_util.h"
#include "stream/compressor_util.h"
#include "test_util.h"

namespace dova_test {
namespace {

struct IdentityInput {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<IdentityInput> identity_inputs() {
    return {
        {"empty", {}},
        {"one byte", {'a'}},
        {"text", text_like(100000, 41)},
        {"random", random_bytes(50000, 42)},
        {"mixed", mixed_data(700000, 1 << 19, 43)},
    };
}

TEST(library_identity, buffer_output_equals_dova_c_on_a_file) {
    TempDir dir;
    for (const IdentityInput& in : identity_inputs()) {
        write_file(dir / "in", in.bytes);
        for (unsigned window : {0u, 15u, 22u}) {
            for (unsigned flags : {0u, unsigned(DOVA_FLAG_NOCHECK)}) {
                const std::string label = in.name + ", window " + std::to_string(window) +
                                          (flags ? ", plain" : "");
                std::vector<std::string> args;
                if (window != 0) args.push_back("-window:" + std::to_string(window));
                if (flags != 0) args.push_back("-nocheck");
                args.insert(args.end(), {"c", "in", "out"});
                std::remove((dir / "out").c_str());
                RunResult c = run_dova(args, dir.path);
                ASSERT_EQ(c.status, 0) << label << ": " << c.out;
                int code = 0;
                for (unsigned threads : {1u, 4u}) {
                    std::vector<uint8_t> lib = compress_buf(in.bytes, window, threads, flags, code);
                    ASSERT_EQ(code, DOVA_OK) << label;
                    EXPECT_EQ(first_difference(lib, read_file(dir / "out")), "")
                        << label << ", threads " << threads;
                }
            }
        }
    }
}

TEST(library_identity, unknown_size_equals_dova_c_reading_a_pipe) {
    TempDir dir;
    for (const IdentityInput& in : identity_inputs()) {
        write_file(dir / "in", in.bytes);
        std::remove((dir / "out").c_str());
        std::remove((dir / "file.out").c_str());
        RunResult c = run_shell("cat in | \"$DOVA\" -window:18 c - out", dir.path);
        ASSERT_EQ(c.status, 0) << in.name << ": " << c.out;
        // Short inputs are read ahead to their end, so the stream is also the
        // measured file's; the longest exceeds the read-ahead and gets 2^18.
        ASSERT_EQ(run_dova({"-window:18", "c", "in", "file.out"}, dir.path).status, 0) << in.name;
        VecSource src(in.bytes);
        VecSink sink;
        ASSERT_EQ(dova_compress_stream(&VecSource::Read, &src, -1, &VecSink::Write, &sink, 18, 1, 0),
                  DOVA_OK)
            << in.name;
        EXPECT_EQ(first_difference(sink.bytes, read_file(dir / "out")), "") << in.name;
        EXPECT_EQ(first_difference(sink.bytes, read_file(dir / "file.out")), "") << in.name;
    }
}

// What the compressor reports of its memory set-up.
struct MemoryEvent {
    unsigned dictionary_kb = 0, frame_kb = 0, search_kb = 0, hist_bits = 0, frame_bits = 0;
    int count = 0;

    static void On(void* self, const dova_event* ev) {
        MemoryEvent& m = *static_cast<MemoryEvent*>(self);
        if (ev->kind != DOVA_EVENT_MEMORY) return;
        m.count++;
        m.dictionary_kb = ev->dictionary_kb;
        m.frame_kb = ev->frame_kb;
        m.search_kb = ev->search_kb;
        m.hist_bits = ev->hist_bits;
        m.frame_bits = ev->frame_bits;
    }
    bool operator==(const MemoryEvent&) const = default;
};

std::vector<uint8_t> compress_with_hint(const std::vector<uint8_t>& input, unsigned window,
                                        unsigned threads, long long hint, MemoryEvent& memory) {
    dova_params p = fresh_params(window, threads, 0, hint);
    p.event = &MemoryEvent::On;
    p.event_ctx = &memory;
    VecSource src(input);
    src.chunk = 5000;
    VecSink sink;
    EXPECT_EQ(dova_compress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, nullptr), DOVA_OK);
    EXPECT_EQ(src.calls_after_finish, 0u);
    return sink.bytes;
}

TEST(library_identity, unknown_size_gives_the_stream_and_memory_of_the_known_size) {
    // size_hint -1 is read ahead up to half the window: an input that ends
    // there is compressed as under its exact length, in the same memory;
    // from one byte more on, with the asked window.
    struct Case {
        unsigned window;  // 0 for the default, 2^22
        size_t size;
        unsigned threads;
        unsigned hist_bits;
    };
    const Case cases[] = {
        {0, 0, 1, 12},
        {0, 1, 2, 12},
        {0, 100000, 1, 17},
        {0, (size_t(1) << 21) - 1, 2, 21},
        {0, (size_t(1) << 21) + 1, 1, 22},
        {28, 0, 2, 12},
        {28, 1, 1, 12},
        {28, 100000, 2, 17},
        {16, (size_t(1) << 15) - 1, 2, 15},
        {16, size_t(1) << 15, 1, 16},
        {16, (size_t(1) << 15) + 1, 2, 16},
        {16, 100000, 1, 16},
    };
    for (const Case& c : cases) {
        const std::string label = "window " + std::to_string(c.window) + ", " +
                                  std::to_string(c.size) + " bytes, " +
                                  std::to_string(c.threads) + " threads";
        const std::vector<uint8_t> input = text_like(c.size, 70 + c.size);
        MemoryEvent known, unknown;
        const std::vector<uint8_t> want =
            compress_with_hint(input, c.window, c.threads, static_cast<long long>(c.size), known);
        const std::vector<uint8_t> got = compress_with_hint(input, c.window, c.threads, -1, unknown);
        EXPECT_EQ(first_difference(got, want), "") << label;
        EXPECT_EQ(read_layout(got).hist_bits, c.hist_bits) << label;
        EXPECT_EQ(unknown.count, 1) << label;
        EXPECT_TRUE(unknown == known) << label << ": dictionary " << unknown.dictionary_kb
                                      << " KB, known " << known.dictionary_kb << " KB";
    }
}

}  // namespace
}  // namespace dova_test
