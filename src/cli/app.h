#pragma once
// The command-line front end: which interface a command line uses, and the
// command-word interface itself (banner, flags, first-letter command
// dispatch, file checks, messages and exit statuses). A client of dova.h.

#include <cstdint>

namespace dova {

// The whole program; returns the exit status (the command-word interface:
// 0, or 255 on any error; the conventional one: 0, 1 or 2).
int dova_main(int argc, char** argv);

// c | 0x20, with no range check: upper-case ASCII letters become lower
// case; other characters may change ('_' becomes 0x7F). Kept inside the
// namespace: the C library declares a function of the same name.
#ifdef _tolower
#undef _tolower
#endif
int _tolower(int c);
// Replaces each character of s, taken as a signed char, by _tolower of it.
void _tolower(char* s);

// The value of a -window: flag after the prefix, as atoi() would read it and
// then clamped into 15..28 as an unsigned value. Values outside the int
// range, which atoi() leaves undefined, select 28 like every value above 28.
unsigned parse_window_bits(const char* text);

// The same reading for -threads:, clamped into 0..64 (0 selects the default).
unsigned parse_thread_count(const char* text);

}  // namespace dova
