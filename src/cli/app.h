#pragma once
// The command-line front end: banner, start-up tables, the -window: flag,
// first-letter command dispatch, file checks and messages.

namespace dova {

// The whole program; returns the exit status (0, or -1 on a flag or file
// error). Consistency checks inside the drivers end the process themselves.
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

}  // namespace dova
