#pragma once
// The decompression driver: one compressed stream back into its bytes.

#include <cstdio>

#include "stream/driver_status.h"

namespace dova {

// Decodes the stream in fin; writes the bytes to fout, or only counts and
// checksums them when fout is null. Damaged input ends the process through
// a consistency check; failures of the files are returned.
DriverStatus decode_file(FILE* fin, FILE* fout);

}  // namespace dova
