/*
 * Turns failed checks into a thrown FatalStop and formats one as a console line. The text is
 * copied into the exception's own fixed buffer, cut to 159 characters if longer.
 */
#include "support/check.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace dova {

namespace {

[[noreturn]] __attribute__((cold)) void throw_text(FatalKind kind, const char* text) {
    FatalStop stop;
    stop.kind = kind;
    // The "%s" keeps a percent sign in a checked expression, such as a % b, from being read as a
    // format.
    std::snprintf(stop.text, sizeof stop.text, "%s", text);
    throw stop;
}

}  // namespace

// A not_a_stream stop also gets the "Assert failed" prefix.
const char* FatalStop::Line(char* out, uint32_t out_size) const {
    if (kind == FatalKind::out_of_memory)
        std::snprintf(out, out_size, "Error: out of memory (%" PRIu64 " bytes)", bytes);
    else
        std::snprintf(out, out_size, "Assert failed %s", text);
    return out;
}

void check_failed(const char* expr_text) { throw_text(FatalKind::check, expr_text); }

void not_a_stream(const char* expr_text) { throw_text(FatalKind::not_a_stream, expr_text); }

void check_failed_format(const char* format, ...) {
    FatalStop stop;
    stop.kind = FatalKind::check;
    va_list args;
    va_start(args, format);
    std::vsnprintf(stop.text, sizeof stop.text, format, args);
    va_end(args);
    throw stop;
}

}  // namespace dova
