#pragma once
// The drivers over C streams, for tests that feed them files, devices and
// hand-made streams in this process. A failed check comes back as the
// "Assert failed ..." line in `console`, as the program would print it.

#include <cstdio>
#include <string>

#include "stream/stream_io.h"
#include "stream/trailer.h"

namespace dova_test {

struct ShimRun {
    dova::DriverResult result;
    dova::StreamEndInfo end;
    bool threw = false;
    std::string console;  // memory lines and the failed check's line, if any
};

// Compresses fin into fout; a regular file is measured, anything else has
// an unknown length.
ShimRun shim_encode(FILE* fin, FILE* fout, uint32_t window_bits, bool trailer = true);
// Decodes fin into fout, or only counts when fout is null.
ShimRun shim_decode(FILE* fin, FILE* fout);

}  // namespace dova_test
