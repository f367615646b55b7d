#include "stream/encoder.h"

#include <cerrno>

namespace dova {

DriverStatus encode_file(FILE*, FILE*, uint32_t) {
    std::printf("Error: the compressor is not available yet\n");
    return DriverStatus{DriverError::write_failed, ENOSYS};
}

}  // namespace dova
