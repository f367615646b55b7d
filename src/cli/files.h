#pragma once
// The command line's files: inputs (named or standard input), outputs
// written under a temporary name and renamed when complete, and standard
// output as a data stream.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dova {

bool fd_is_terminal(int fd);

enum class InputOpen : uint8_t { ok, missing, directory, failed };

struct InputFile {
    int fd = -1;
    bool owned = false;
    struct stat st {};
    int64_t size_hint = -1;

    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // `-` is standard input.
    InputOpen Open(const char* name, int& err);
    // 1..n bytes, 0 at the end, -1 with errno.
    long long Read(void* buf, size_t n);
    bool SameFile(const struct stat& other) const;
};

enum class OutputCommit : uint8_t { ok, exists, failed };

struct OutputFile {
    int fd = -1;
    char final_name[4096] = {};
    char temp_name[4096] = {};
    std::unique_ptr<unsigned char[]> buf;
    size_t used = 0;

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    bool Create(const char* name, int& err);
    bool Write(const void* data, size_t n);
    OutputCommit Commit(const InputFile& in, bool force, int& err);
    void Abort();
    int err = 0;
};

struct StdoutSink {
    std::unique_ptr<unsigned char[]> buf;
    size_t used = 0;
    int err = 0;

    bool Write(const void* data, size_t n);
    bool Flush();
};

}  // namespace dova
