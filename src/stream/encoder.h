#pragma once
// The compression driver: one input file into one compressed stream.

#include <cstdint>
#include <cstdio>

#include "stream/driver_status.h"

namespace dova {

// Compresses everything from fin into fout with a window of at most
// 2^window_bits bytes (15..28). Prints the memory report, progress and the
// summary line. Consistency checks end the process; failures of the files
// are returned, with nothing printed about them yet.
DriverStatus encode_file(FILE* fin, FILE* fout, uint32_t window_bits);

}  // namespace dova
