#pragma once
// Consistency checks and the program's single failure path.
//
// Every state that correct code never reaches, and every guard on the
// compressed stream, ends the process through fatal_line(): the message is
// written as one line to standard output and the process exits with status
// -1 (255 as the shell sees it). Output already written stays as it is.
//
// Builds that drive the program in-process (fuzz targets, some tests)
// define DOVA_FAILURE_THROWS; fatal_line() then throws FatalStop after
// printing, so the harness can observe the failure and carry on. That is
// the only exception in the program, and it never passes through code that
// owns memory without an owner object.

#if defined(__GNUC__) || defined(__clang__)
#define DOVA_LIKELY(x) __builtin_expect(!!(x), 1)
#define DOVA_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define DOVA_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define DOVA_LIKELY(x) (x)
#define DOVA_UNLIKELY(x) (x)
#define DOVA_ALWAYS_INLINE inline
#endif

namespace dova {

#ifdef DOVA_FAILURE_THROWS
// Thrown by fatal_line() in in-process builds only.
struct FatalStop {};
#endif

// Prints `line` with puts() and ends the process with exit(-1).
[[noreturn]] void fatal_line(const char* line);

// Prints "Assert failed " followed by `expr_text` and ends like fatal_line().
[[noreturn]] void check_failed(const char* expr_text);

}  // namespace dova

// CHECK(expr): the message is the expression's own text.
#define CHECK(expr)                                                   \
    do {                                                              \
        if (DOVA_UNLIKELY(!(expr))) ::dova::check_failed(#expr);      \
    } while (0)

// CHECK_MSG(cond, text): for checks whose fixed message text differs from
// the condition really tested (a guard made before a store rather than
// after, or a guard for damaged input that reuses an existing message).
#define CHECK_MSG(cond, text)                                         \
    do {                                                              \
        if (DOVA_UNLIKELY(!(cond))) ::dova::check_failed(text);       \
    } while (0)

#ifndef NDEBUG
#define DCHECK(expr) CHECK(expr)
#else
#define DCHECK(expr) \
    do {             \
    } while (0)
#endif
