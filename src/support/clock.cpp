/*
 * Reads a monotonic clock in milliseconds; only differences between readings are meaningful.
 */
#include "support/clock.h"

#include <chrono>

namespace dova {

int64_t clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace dova
