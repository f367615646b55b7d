#pragma once
// What a driver reports back to the command line besides its console text.
//
// Consistency checks on the data end the process inside the drivers; the
// conditions here are failures of the surroundings (the file system, the
// input changing under us) that the front end reports with the file's name
// and a non-zero status. A driver that returns anything but `none` has not
// printed its "Done" line.

#include <cstdint>

namespace dova {

enum class DriverError : uint8_t {
    none,
    read_failed,   // the input stream reported an error, not its end
    write_failed,  // a write or flush of the output failed (full disk, size limit)
    input_grew,    // the input grew past its measured length where that cannot be coded
};

struct DriverStatus {
    DriverError error = DriverError::none;
    int sys_errno = 0;  // errno at the failure, 0 when none applies
};

}  // namespace dova
