#pragma once
// The conventional command line, `dova [OPTION...] [FILE...]`, as users of
// xz, zstd and gzip type it: FILE becomes FILE.dova next to it, -d undoes
// it, -c, -o, -t, -l, -r and the rest, messages on standard error only.
// A second front end over the same library calls and file layer as the
// command-word interface.

namespace dova {

// Whether this argument list is for the conventional interface. The
// command-word interface keeps a list whose first operand is a command
// word, and an empty list while a person types at standard input.
bool conventional_interface_applies(int argc, char** argv);

// A command word: c, d, t, h or l in either case, or two or more letters
// that, lower-cased, begin compress, decompress, test, hash or list.
bool is_command_word(const char* arg);

// The whole conventional run; returns the exit status: 0, 1 after any
// error, 2 after warnings only (and only when a FILE was named).
int conventional_main(int argc, char** argv);

}  // namespace dova
