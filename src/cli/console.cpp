/*
 * Pads console progress lines: print_fill_init lays down a row of blanks, and print_fill prints a
 * tail of it sized by the longest line so far.
 */
#include "cli/console.h"

#include <cstdio>
#include <cstring>

namespace dova {

char print_fill_table[81];
int32_t print_fill_max = 0;

void print_fill_init() {
    std::memset(print_fill_table, ' ', 80);
    print_fill_table[80] = '\0';
}

void print_fill(int len) {
    if (len > print_fill_max) print_fill_max = len;
    if (len < print_fill_max) {
        int n = print_fill_max - len;
        if (n > 80) n = 80;
        std::printf("%s\r", print_fill_table + 80 - n);
    } else {
        std::putchar('\r');
    }
    std::fflush(stdout);
}

}  // namespace dova
