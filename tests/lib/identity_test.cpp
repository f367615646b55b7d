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

}  // namespace
}  // namespace dova_test
