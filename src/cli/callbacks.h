#pragma once
// The library's read and write callbacks over the file layer, shared by
// both interfaces.

#include <cstddef>
#include <cstdint>

#include "cli/files.h"

namespace dova {

// ctx: an InputFile.
inline long long callback_read_input(void* ctx, void* buf, size_t n) {
    return static_cast<InputFile*>(ctx)->Read(static_cast<uint8_t*>(buf), n);
}

// ctx: an OutputFile.
inline int callback_write_output(void* ctx, const void* buf, size_t n) {
    return static_cast<OutputFile*>(ctx)->Write(buf, n) ? 0 : -1;
}

// ctx: a StdoutSink.
inline int callback_write_stdout(void* ctx, const void* buf, size_t n) {
    return static_cast<StdoutSink*>(ctx)->Write(buf, n) ? 0 : -1;
}

}  // namespace dova
