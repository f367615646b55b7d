#pragma once
// Where the command line's console text goes.
//
// Information (banner, flag lines, memory report, progress, summary) and
// errors share one stream: standard output as the program always did, or
// standard error when standard output carries data. Quiet mode drops the
// information and keeps the errors. Results that are the point of a
// command (a CRC, a listing) always go to standard output. Depends on the
// C library only, so the front end decides everything here in one place.

#include <cstdint>
#include <cstdio>

namespace dova {

// 80 spaces and a NUL: its last n characters are a string of n spaces.
extern char print_fill_table[81];
// Length of the longest progress line printed so far in this run.
extern int32_t print_fill_max;

// Fills print_fill_table; called once at start-up.
void print_fill_init();

// Finishes a progress line that was reported as `len` characters: blanks
// what a longer earlier line left behind (up to 80 characters) and returns
// the cursor to the start of the line. Flushes the stream so a terminal
// shows the line although it has no line feed.
void print_fill(int len);

// Chooses the stream for information and errors, and quiet mode.
void console_configure(FILE* info_stream, bool quiet);
FILE* console_stream();
bool console_quiet();

// Information: printf-formatted, nothing in quiet mode; returns the count
// of characters printed (0 when quiet).
int console_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A progress line: printed, then finished by print_fill (nothing when quiet).
void console_progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Errors are printed whatever the mode.
void console_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "\n" while a progress line is showing (the last information printed
// ended in a carriage return), else "": a message that starts with it
// begins on a line of its own, and none is left blank in quiet mode or
// where no progress was printed.
const char* console_line_break();
// A command's result, always to standard output.
void console_result(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes both streams; false when a console stream reported an error.
bool console_flush_ok();

}  // namespace dova
