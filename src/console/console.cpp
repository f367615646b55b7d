/*
 * Sends information and errors to one configurable stream, standard output until console_configure
 * names another, and results straight to stdout. Progress lines end in a carriage return and are
 * overwritten in place, with print_fill blanking leftovers from the table that print_fill_init
 * must have filled first. line_open_ carries the cursor's state from these calls to
 * console_line_break.
 */
#include "console/console.h"

#include <cstdarg>
#include <cstring>

namespace dova {

char print_fill_table[81];
int32_t print_fill_max = 0;

namespace {

FILE* info_stream_ = nullptr;
bool quiet_ = false;
// A progress line is showing: the cursor is at its start, not on a fresh line.
bool line_open_ = false;

// Looks at the format, not the printed text, so a carriage return supplied by an argument goes
// unnoticed.
bool ends_in_return(const char* format) {
    size_t n = std::strlen(format);
    return n != 0 && format[n - 1] == '\r';
}

FILE* info() { return info_stream_ != nullptr ? info_stream_ : stdout; }

}  // namespace

void print_fill_init() {
    std::memset(print_fill_table, ' ', 80);
    print_fill_table[80] = '\0';
}

void print_fill(int len) {
    if (len > print_fill_max) print_fill_max = len;
    if (len < print_fill_max) {
        int n = print_fill_max - len;
        if (n > 80) n = 80;
        // With a longest line of 30 and len 22, n is 8 and the string starts at index 72, leaving
        // eight spaces before the NUL.
        std::fprintf(info(), "%s\r", print_fill_table + 80 - n);
    } else {
        std::fputc('\r', info());
    }
    std::fflush(info());
    line_open_ = true;
}

void console_configure(FILE* info_stream, bool quiet) {
    info_stream_ = info_stream;
    quiet_ = quiet;
}

FILE* console_stream() { return info(); }

bool console_quiet() { return quiet_; }

int console_info(const char* format, ...) {
    if (quiet_) return 0;
    va_list args;
    va_start(args, format);
    int n = std::vfprintf(info(), format, args);
    va_end(args);
    line_open_ = ends_in_return(format);
    return n;
}

void console_progress(const char* format, ...) {
    if (quiet_) return;
    va_list args;
    va_start(args, format);
    int n = std::vfprintf(info(), format, args);
    va_end(args);
    print_fill(n);
}

void console_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(info(), format, args);
    va_end(args);
    std::fflush(info());
    line_open_ = ends_in_return(format);
}

const char* console_line_break() { return line_open_ ? "\n" : ""; }

void console_result(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

bool console_flush_ok() {
    // ferror also catches a write that failed earlier, which a later successful fflush would not
    // report. stderr is flushed even if stdout failed.
    bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) ok = false;
    return ok;
}

}  // namespace dova
