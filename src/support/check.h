#pragma once
// Consistency checks and the library's single failure path.
//
// Every state that correct code never reaches, and every guard on the
// compressed stream, ends the current operation through one cold routine
// that throws FatalStop. It is the only exception in the program: it is
// thrown from the checks, carried across a stage thread by that thread's
// top-level catch, and caught at every public entry point of the library,
// which turns it into an error code and hands the check's text back in the
// result. Everything it unwinds through holds memory in owner objects, so
// nothing leaks on that path. It never reaches a caller of the library.

#include <cstdint>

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

enum class FatalKind : uint8_t {
    check,          // a consistency check or a guard on the stream failed
    not_a_stream,   // the stream's header is missing or out of range
    out_of_memory,  // an allocation at set-up failed
};

constexpr uint32_t FATAL_TEXT_SIZE = 160;

struct FatalStop {
    FatalKind kind = FatalKind::check;
    uint64_t bytes = 0;                  // out_of_memory: the size asked for
    char text[FATAL_TEXT_SIZE] = {};     // the check's text, without any prefix

    // The console line for it: "Assert failed <text>" for a check, "Error:
    // out of memory (N bytes)" for a failed allocation. Returns `out`.
    const char* Line(char* out, uint32_t out_size) const;
};

// Throws FatalStop{check} with the expression's text.
[[noreturn]] void check_failed(const char* expr_text);
// Throws FatalStop{check} with a printf-formatted text (cold paths only).
[[noreturn]] void check_failed_format(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// Throws FatalStop{not_a_stream} with the expression's text.
[[noreturn]] void not_a_stream(const char* expr_text);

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
