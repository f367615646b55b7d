#include "stream/decoder.h"

#include <cerrno>

namespace dova {

DriverStatus decode_file(FILE*, FILE*) {
    std::printf("Error: the decompressor is not available yet\n");
    return DriverStatus{DriverError::read_failed, ENOSYS};
}

}  // namespace dova
