#pragma once
// Console helpers shared by the command line and the drivers: the
// progress-line padder. A leaf header: it includes only the C library, so
// the drivers can use it without depending on the rest of the front end.

#include <cstdint>

namespace dova {

// 80 spaces and a NUL: its last n characters are a string of n spaces.
extern char print_fill_table[81];
// Length of the longest progress line printed so far in this run.
extern int32_t print_fill_max;

// Fills print_fill_table; called once at start-up.
void print_fill_init();

// Finishes a progress line that printf() reported as `len` characters:
// blanks what a longer earlier line left behind (up to 80 characters) and
// returns the cursor to the start of the line. Flushes standard output so a
// terminal shows the line although it has no line feed.
void print_fill(int len);

}  // namespace dova
