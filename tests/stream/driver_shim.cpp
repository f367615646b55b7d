/*
 * Runs the stream encoder and decoder inside the test process on C streams that the caller opens
 * and closes. Both entry points wrap the streams in callback structs, pass the run's console
 * string as event context and call the driver through one exception wrapper. Memory lines reach
 * that string while the driver works, so a failed check's line comes after them.
 */
#include "stream/driver_shim.h"

#include <sys/stat.h>

#include <cerrno>

#include "stream/decoder.h"
#include "stream/encoder.h"
#include "support/check.h"
#include "test_util.h"

namespace dova_test {

namespace {

long long read_file_stream(void* ctx, void* buf, size_t n) {
    FILE* f = static_cast<FILE*>(ctx);
    size_t got = std::fread(buf, 1, n, f);
    // The error flag stays set, so an error after some bytes becomes -1 once a call gets none;
    // plain end of input gives 0.
    if (got == 0 && std::ferror(f)) return -1;
    return static_cast<long long>(got);
}

int write_file_stream(void* ctx, const void* buf, size_t n) {
    FILE* f = static_cast<FILE*>(ctx);
    if (std::fwrite(buf, 1, n, f) != n) return -1;
    // Without the flush, a write error could stay hidden in the stdio buffer until after the
    // driver had reported success.
    return std::fflush(f) == 0 ? 0 : -1;
}

void note_event(void* ctx, const dova::StreamEvent& ev) {
    std::string& out = *static_cast<std::string*>(ctx);
    if (ev.kind != dova::StreamEventKind::memory) return;
    out += "Model: 2 KB\n";
    if (ev.parser_kb != 0) out += "Parser: 65 KB\n";
    out += "Dictionary: " + std::to_string(ev.dictionary_kb) + " KB\n";
    out += "Frame: " + std::to_string(ev.frame_kb) + " KB\n";
    if (ev.parser_kb != 0) out += "Dictionary search: " + std::to_string(ev.search_kb) + " KB\n";
}

template <class Work>
void guarded(ShimRun& run, Work&& work) {
    try {
        work();
    } catch (const dova::FatalStop& stop) {
        char line[256];
        // The assignment to run.result inside work never happens on this path, so look at threw
        // before using the result.
        run.threw = true;
        run.console += stop.Line(line, sizeof line);
        run.console += "\n";
    }
}

}  // namespace

ShimRun shim_encode(FILE* fin, FILE* fout, uint32_t window_bits, bool trailer) {
    init_tables();
    ShimRun run;
    dova::EncodeParams p;
    p.window_bits = window_bits;
    p.write_trailer = trailer;
    struct stat st;
    if (fstat(fileno(fin), &st) == 0 && S_ISREG(st.st_mode)) p.size_hint = st.st_size;
    dova::StreamSource source{read_file_stream, fin};
    dova::StreamSink sink{write_file_stream, fout};
    dova::StreamEvents events{note_event, &run.console};
    guarded(run, [&] { run.result = dova::encode_stream(p, source, sink, events); });
    return run;
}

ShimRun shim_decode(FILE* fin, FILE* fout) {
    init_tables();
    ShimRun run;
    dova::DecodeParams p;
    dova::StreamSource source{read_file_stream, fin};
    dova::StreamSink sink{write_file_stream, fout};
    dova::StreamEvents events{note_event, &run.console};
    guarded(run, [&] {
        // With a null fout the sink struct still exists but its address is not passed, so nothing
        // is written through the null stream.
        run.result = dova::decode_stream(p, source, fout == nullptr ? nullptr : &sink, events,
                                         run.end);
    });
    return run;
}

}  // namespace dova_test
