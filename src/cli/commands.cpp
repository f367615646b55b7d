// The commands: what each one opens, which library call it makes, and the
// console text it prints from the library's events and result.

#include "cli/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/callbacks.h"
#include "cli/files.h"
#include "console/console.h"
#include "dova.h"

namespace dova {

// Carries out the one command that the argument list asks for. classify_command picks the command
// kind and its file names, and run_command dispatches on that kind and returns the exit status, 0
// or 255. The caller sets up the console between the two calls, because the kind and the output
// name decide which stream the text may use. The commands that handle compressed data open their
// files, then pass callbacks and a context to one dova.h call. Its events fill that context as the
// work runs, and the closing text is printed from it and from the result.
const char* const BANNER = "DOVA 1.03 - Written by Pemsali";

// Printed as an argument of "%s\n", never as the format itself, so the text ends without a newline
// of its own and a percent sign in it would print as it stands.
const char* const USAGE =
    "Commands:\n"
    "\t[flags] c [input] [output] - Compress input file to output file (best parser)\n"
    "\td [input] [output] - Decompress input file to output file\n"
    "\tt [input] - Decompress input file in memory\n"
    "\th [input] - Calculate CRC32 for input file\n"
    "Flags:\n"
    "\t-window:bits = Maximum window size in bits, default 22 (4 MB), min 15, max 28 (32 KB "
    "to 256 MB)\n"
    "\tl [input] - List what a compressed file holds, without decoding it\n"
    "\t-threads:N = Threads to use, the calling one included, 0 for the default (every core "
    "available, fewer if memory is short; decoding uses at most two), max 64\n"
    "\t-exact = Compress the whole input as one segment (the reference stream, two threads at "
    "most)\n"
    "\t-nocheck = Compress without the checksum trailer (the plain stream)\n"
    "\t-memlimit:SIZE = Memory the work may use, in bytes or with k, m or g; 0 for no limit\n"
    "\t-q = Quiet: print errors only\n"
    "\t-f = Force: replace an existing output file\n"
    "\t-d = Decompress in filter mode (no command word: standard input to standard output)\n"
    "\t-h = This text; --version = the version line\n"
    "\t- = Standard input as an input name, standard output as an output name";

namespace {

// Only the exact one-character name counts: "./-" still reaches a file called "-". The name must
// not be null, since strcmp reads it at once.
bool is_dash(const char* name) { return std::strcmp(name, "-") == 0; }

// The name messages use for a file or a standard stream.
const char* shown_name(const char* name, bool output) {
    if (!is_dash(name)) return name;
    return output ? "standard output" : "standard input";
}

// ---- Console text from the library's events ---------------------------

// One decoded stream's summary, printed once it is known that the call
// goes on (at the next stream's memory report) or, for the last, after the
// output got its final name.
struct StreamSummary {
    // True from a stream's end event until its summary is printed. It lets print_stream_summary be
    // called at points where there may be nothing to print.
    bool pending = false;
    unsigned long long bytes_in = 0;
    unsigned long long bytes_out = 0;
    unsigned crc32 = 0;
    long long elapsed_ms = 0;
    int trailer = DOVA_TRAILER_NONE;
    // These two values are printed only when trailer is DOVA_TRAILER_VERIFIED.
    unsigned long long stored_size = 0;
    unsigned stored_crc32 = 0;
};

// The context that on_event receives. run_transform and run_test keep it on their stack, so it
// outlives the library call and still holds the last stream's summary when print_decode_end reads
// it. It is built by position, so the order of the fields matters.
struct Report {
    bool compress;
    bool threads_given;  // -threads: given: the count used follows the memory report
    StreamSummary stream;
};

void print_stream_summary(StreamSummary& s) {
    if (!s.pending) return;
    // Cleared before printing, so each stored summary comes out once even though both the memory
    // event and print_decode_end ask for it.
    s.pending = false;
    console_progress("Working... %llu -> %llu", s.bytes_in, s.bytes_out);
    // Divided as a double to keep the fraction: 1234 ms prints as 1.23 sec, where integer division
    // would give 1.00.
    double seconds = static_cast<double>(s.elapsed_ms) / 1000.0;
    console_info("\nDone (output CRC32 %X, %.2f sec)\n", s.crc32, seconds);
    if (s.trailer == DOVA_TRAILER_VERIFIED)
        console_info("Stored checksum matches (%llu bytes, CRC32 %X)\n", s.stored_size,
                     s.stored_crc32);
}

// Runs inside dova_compress or dova_decompress. For two joined streams the order is: end of the
// first (stored), memory report of the second (prints the first), end of the second (stored), and
// after the call print_decode_end prints the second. Compression takes its closing summary from
// dova_result instead.
void on_event(void* ctx, const dova_event* ev) {
    Report& report = *static_cast<Report*>(ctx);
    if (ev->kind == DOVA_EVENT_STREAM_END) {
        StreamSummary& s = report.stream;
        // The values are copied out one by one, so nothing here depends on the event object after
        // the callback returns.
        s.pending = true;
        s.bytes_in = ev->bytes_in;
        s.bytes_out = ev->bytes_out;
        s.crc32 = ev->crc32;
        s.elapsed_ms = ev->elapsed_ms;
        s.trailer = ev->trailer;
        s.stored_size = ev->stored_size;
        s.stored_crc32 = ev->stored_crc32;
        return;
    }
    if (ev->kind == DOVA_EVENT_MEMORY) {
        // Must come before the lines below, or the finished stream's summary would appear under
        // the next stream's memory figures.
        print_stream_summary(report.stream);
        console_info("Model: %d KB\n", static_cast<int>(ev->model_kb));
        if (report.compress) console_info("Parser: %d KB\n", static_cast<int>(ev->parser_kb));
        console_info("Dictionary: %d KB\n", static_cast<int>(ev->dictionary_kb));
        console_info("Frame: %d KB\n", static_cast<int>(ev->frame_kb));
        if (report.compress) {
            console_info("Dictionary search: %d KB\n", static_cast<int>(ev->search_kb));
            if (report.threads_given) {
                // This is the count the library reports for the run, which may differ from the
                // number given with the flag.
                console_info("Threads: %d\n", static_cast<int>(ev->threads));
                // -exact has no segment workers.
                if (ev->workers != 0)
                    console_info("Workers: %d x %d KB\n", static_cast<int>(ev->workers),
                                 static_cast<int>(ev->worker_kb));
            }
            console_info("Working...\r");
            // The text ends in a carriage return, not a newline, so a line-buffered stream would
            // hold it back. The flush shows it before the first progress event arrives.
            std::fflush(console_stream());
        }
        return;
    }
    // The summary waits for the output's final name: the end event is not
    // printed.
    if (ev->kind != DOVA_EVENT_PROGRESS) return;
    // A negative value means there is no estimate, so only the byte counts are shown. Zero is an
    // estimate and prints as "~0 seconds left".
    if (ev->seconds_left >= 0)
        console_progress("Working... %llu -> %llu ~%d seconds left", ev->bytes_in, ev->bytes_out,
                         static_cast<int>(ev->seconds_left));
    else
        console_progress("Working... %llu -> %llu", ev->bytes_in, ev->bytes_out);
}

// ---- Messages for failed calls -----------------------------------------

void report_limit(const dova_result& r, const char* in, unsigned long long memory_limit) {
    // The need comes from the result and the limit from the command line. The name has already
    // gone through shown_name in both callers.
    console_error("%sError: %s needs %llu bytes of memory, more than the limit of %llu bytes\n",
                  console_line_break(), in, r.memory_bytes, memory_limit);
}

// A decoding call that failed: the failed check's line first (scripts match
// it), then what it means for the file.
void report_decode_failure(int code, const dova_result& r, const char* in_name,
                           const char* out_name, bool streamed, unsigned long long memory_limit) {
    const char* in = shown_name(in_name, false);
    // Every case but DOVA_E_DAMAGED returns from inside this switch. What follows it, including
    // the warning about bytes already written, is therefore reached for damaged input only.
    switch (code) {
        case DOVA_E_READ:
            console_error("%sError: cannot read %s: %s\n", console_line_break(), in,
                          std::strerror(r.sys_errno));
            return;
        // The one case that uses out_name. run_test and run_list pass null there, as they have no
        // output, so no other case may read it.
        case DOVA_E_WRITE:
            console_error("%sError: cannot write %s: %s\n", console_line_break(),
                          shown_name(out_name, true), std::strerror(r.sys_errno));
            return;
        case DOVA_E_MEMORY:
            console_error("Error: out of memory (%llu bytes)\n", r.memory_bytes);
            return;
        case DOVA_E_MEMLIMIT:
            report_limit(r, in, memory_limit);
            return;
        // Two lines on purpose: the check's own text stays on a line by itself, and the readable
        // explanation follows it.
        case DOVA_E_NOT_DOVA:
            console_error("Assert failed %s\n", r.message);
            console_error("Error: %s is not a DOVA stream\n", in);
            return;
        case DOVA_E_DAMAGED:
            break;
        default:
            console_error("Error: %s: %s\n", in, dova_error_string(code));
            return;
    }
    switch (r.damage) {
        // Both pairs are printed because either can differ: the length, or the CRC32 at an equal
        // length.
        case DOVA_DAMAGE_MISMATCH:
            console_error("%sError: %s is damaged: decoded %llu bytes with CRC32 %X, stored %llu "
                          "bytes with CRC32 %X\n",
                          console_line_break(), in, r.bytes_out, r.crc32, r.stored_size,
                          r.stored_crc32);
            break;
        case DOVA_DAMAGE_TRAILER_CORRUPT:
            console_error("%sError: %s is damaged: its checksum trailer is corrupt\n",
                          console_line_break(), in);
            break;
        case DOVA_DAMAGE_ENDS_EARLY:
            console_error("%sError: %s is damaged: the stream ends before its stored checksum\n",
                          console_line_break(), in);
            break;
        // Damage of any other kind has no wording of its own, so the library's message names the
        // check that failed.
        default:
            console_error("Assert failed %s\n", r.message);
            console_error("Error: %s is damaged\n", in);
            break;
    }
    // True only when run_transform was writing to standard output, where bytes cannot be taken
    // back. For a named output it has already called out.Abort() by this point.
    if (streamed)
        console_error("Error: the bytes already written to standard output are not to be "
                      "trusted\n");
}

// Unlike the decoding version, nothing follows the switch, so each case just breaks. The caller
// turns every failure into status 255.
void report_compress_failure(int code, const dova_result& r, const char* in_name,
                             const char* out_name, unsigned long long memory_limit) {
    const char* in = shown_name(in_name, false);
    switch (code) {
        case DOVA_E_READ:
            console_error("%sError: cannot read %s: %s\n", console_line_break(), in,
                          std::strerror(r.sys_errno));
            break;
        case DOVA_E_WRITE:
            console_error("%sError: cannot write %s: %s\n", console_line_break(),
                          shown_name(out_name, true), std::strerror(r.sys_errno));
            break;
        case DOVA_E_SIZE:
            console_error("%sError: %s %s while it was read\n", console_line_break(), in,
                          r.size_error == DOVA_SIZE_GREW ? "grew" : "shrank");
            break;
        case DOVA_E_MEMORY:
            console_error("Error: out of memory (%llu bytes)\n", r.memory_bytes);
            break;
        case DOVA_E_MEMLIMIT:
            report_limit(r, in, memory_limit);
            break;
        // An internal error with a message prints that message. With an empty one it falls through
        // to the general text for the code, so the line is never left without a reason.
        case DOVA_E_INTERNAL:
            if (r.message[0] != '\0') {
                console_error("Assert failed %s\n", r.message);
                break;
            }
            [[fallthrough]];
        default:
            console_error("Error: %s: %s\n", in, dova_error_string(code));
            break;
    }
}

// ---- Opening files -----------------------------------------------------

bool open_input(const char* name, InputFile& in) {
    // A false return means the message has already been printed, so callers only return 255.
    // sys_errno is read for the failed case alone; the other two have fixed wording.
    switch (in.Open(name)) {
        case InputOpen::ok:
            return true;
        case InputOpen::not_found:
            console_error("Error: %s file does not exist\n", name);
            return false;
        case InputOpen::is_directory:
            console_error("Error: %s is a directory\n", name);
            return false;
        case InputOpen::failed:
            console_error("Error: cannot open %s: %s\n", name, std::strerror(in.sys_errno));
            return false;
    }
    // Reached only if Open returns a value outside the enumeration, which then counts as a
    // failure.
    return false;
}

// Any directory entry of that name counts, even one that cannot be opened
// for reading (a dangling symbolic link, a socket): lstat, not open. With
// force, only a regular file other than the input may be replaced.
bool output_may_be_written(const char* out_name, const InputFile& in, bool force) {
    struct stat st;
    // A failed lstat is taken to mean that the name is free. If the real cause is something else,
    // such as a directory that cannot be searched, creating the output is what reports it.
    if (lstat(out_name, &st) != 0) return true;
    // Device and inode identify the file itself, so the input is recognised under another spelling
    // ("a" and "./a") or through a hard link. The input must be open by now, because its metadata
    // is compared.
    const bool same_file = in.meta.dev == st.st_dev && in.meta.ino == st.st_ino;
    // lstat does not follow links, so a symbolic link is not a regular file here and is refused
    // even with force, whatever it points to.
    if (force && S_ISREG(st.st_mode) && !same_file) return true;
    console_error("Error: %s already exists\n", out_name);
    return false;
}

// ---- The data commands -------------------------------------------------

void print_compress_summary(const dova_result& r) {
    // Called only after the output is complete and, for a named file, committed, so "Done" never
    // stands for an output that was not put in place.
    console_progress("Working... %llu -> %llu", r.bytes_in, r.bytes_out);
    double seconds = static_cast<double>(r.elapsed_ms) / 1000.0;
    console_info("\nDone (input CRC32 %X, %.2f sec)\n", r.crc32, seconds);
}

// The last stream's summary, then what was left after it.
void print_decode_end(Report& report, const dova_result& r, const InputFile& in) {
    print_stream_summary(report.stream);
    // The longest warning, with a 20-digit count, is a little over 100 characters, so it fits. The
    // warning goes out as an error line but leaves the exit status at 0.
    char text[160];
    if (decode_end_warning(r, in.size_hint, text, sizeof text))
        console_error("Warning: %s\n", text);
}

// Compresses or decompresses input into output (a name or "-").
int run_transform(const CommandLine& cl, bool compress, const char* in_name,
                  const char* out_name) {
    const bool to_stdout = is_dash(out_name);
    const bool from_stdin = is_dash(in_name);
    // The terminal checks come before any file is opened or created, so a refusal leaves nothing
    // behind.
    if (compress && to_stdout && fd_is_terminal(1)) {
        console_error("Error: compressed data is not written to a terminal\n");
        return 255;
    }
    if (!compress && from_stdin && fd_is_terminal(0)) {
        console_error("Error: compressed data is not read from a terminal\n");
        return 255;
    }
    InputFile in;
    // The output's check comes before any check of the input.
    if (!to_stdout) {
        struct stat st;
        // With neither an input file nor a free output name, this makes the existing output the
        // error that is reported. With force the decision has to wait, because
        // output_may_be_written needs the opened input to tell whether both names are the same
        // file.
        if (lstat(out_name, &st) == 0 && !cl.force) {
            console_error("Error: %s already exists\n", out_name);
            return 255;
        }
    }
    if (!open_input(in_name, in)) return 255;
    // Without force this looks at the name a second time, after the input was opened. With force
    // it is the first real check.
    if (!to_stdout && !output_may_be_written(out_name, in, cl.force)) return 255;

    OutputFile out;
    StdoutSink sink;
    // The callback and its context must change together: each callback casts the context to its
    // own type, so a StdoutSink passed to callback_write_output would be read as an OutputFile.
    dova_write_fn write_fn = callback_write_stdout;
    void* write_ctx = &sink;
    if (!to_stdout) {
        int err = out.Create(out_name);
        if (err != 0) {
            console_error("Error: cannot create %s: %s\n", out_name, std::strerror(err));
            return 255;
        }
        write_fn = callback_write_output;
        write_ctx = &out;
    } else if (!sink.Start()) {
        // errno is tested before any printing can change it. EBADF means that standard output is
        // not an open descriptor; any other failure is reported as the writer's buffer not being
        // available.
        if (errno == EBADF)
            console_error("Error: cannot write %s: %s\n", shown_name(out_name, true),
                          std::strerror(EBADF));
        else
            console_error("Error: out of memory (%llu bytes)\n",
                          static_cast<unsigned long long>(FdWriter::BUFFER_LEN));
        return 255;
    }

    Report report{compress, cl.threads_given, {}};
    // The empty braces zero every field, so whatever is not set below reaches the library as 0 or
    // null. struct_size tells it how large a structure the caller was built with.
    dova_params p{};
    p.struct_size = sizeof p;
    p.window_bits = cl.window_bits;
    p.threads = cl.threads;
    // Compressing, the two options combine freely: with both given, both bits are set.
    // Decompressing ignores them and asks for joined streams, as run_test and run_list also do.
    p.flags = compress ? (cl.nocheck ? DOVA_FLAG_NOCHECK : 0u) | (cl.exact ? DOVA_FLAG_EXACT : 0u)
                       : DOVA_FLAG_JOINED;
    p.size_hint = in.size_hint;
    p.memory_limit = cl.memory_limit;
    p.event = on_event;
    p.event_ctx = &report;
    dova_result r{};
    r.struct_size = sizeof r;
    int code = compress ? dova_compress(&p, callback_read_input, &in, write_fn, write_ctx, &r)
                        : dova_decompress(&p, callback_read_input, &in, write_fn, write_ctx, &r);
    // Finish is called only after a successful call, and its failure is turned into an ordinary
    // write error with the errno filled in. The reporting below then handles it like a write that
    // failed midway, and no success summary is printed.
    if (code == DOVA_OK && to_stdout && !sink.Finish()) {
        code = DOVA_E_WRITE;
        r.sys_errno = sink.writer.sys_errno;
    }
    if (code != DOVA_OK) {
        // The output is abandoned before the message is printed, and Commit is never reached on
        // this path.
        if (!to_stdout) out.Abort();
        if (compress)
            report_compress_failure(code, r, in_name, out_name, cl.memory_limit);
        else
            report_decode_failure(code, r, in_name, out_name, to_stdout, cl.memory_limit);
        return 255;
    }
    if (!to_stdout) {
        CommitStatus done = out.Commit(in.meta, cl.force);
        switch (done.result) {
            case CommitResult::ok:
                break;
            // The name was free when it was checked, but another process may have created it while
            // the data was being processed. The commit therefore has to be able to refuse too.
            case CommitResult::exists:
                console_error("%sError: %s already exists\n", console_line_break(), out_name);
                return 255;
            case CommitResult::failed:
                console_error("%sError: cannot write %s: %s\n", console_line_break(), out_name,
                              std::strerror(done.sys_errno));
                return 255;
        }
    }
    if (compress)
        print_compress_summary(r);
    else
        print_decode_end(report, r, in);
    return 0;
}

// Follows the same decoding path as the d command, with the same events and messages, but passes a
// null write callback and context so no output is produced. The result is the printed verdict and
// the exit status.
int run_test(const CommandLine& cl) {
    if (is_dash(cl.input) && fd_is_terminal(0)) {
        console_error("Error: compressed data is not read from a terminal\n");
        return 255;
    }
    InputFile in;
    if (!open_input(cl.input, in)) return 255;
    Report report{false, false, {}};
    dova_params p{};
    p.struct_size = sizeof p;
    p.threads = cl.threads;
    p.flags = DOVA_FLAG_JOINED;
    p.memory_limit = cl.memory_limit;
    p.event = on_event;
    p.event_ctx = &report;
    dova_result r{};
    r.struct_size = sizeof r;
    int code = dova_decompress(&p, callback_read_input, &in, nullptr, nullptr, &r);
    if (code != DOVA_OK) {
        // No output name and not streamed: nothing was written, so the warning about untrusted
        // bytes does not apply.
        report_decode_failure(code, r, cl.input, nullptr, false, cl.memory_limit);
        return 255;
    }
    print_decode_end(report, r, in);
    return 0;
}

int run_checksum(const CommandLine& cl) {
    InputFile in;
    if (!open_input(cl.input, in)) return 255;
    constexpr size_t BLOCK = size_t(1) << 17;
    // The non-throwing form returns null when memory is short, which lets the command print its
    // own message and return 255 instead of ending in an exception.
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[BLOCK]);
    if (!buf) {
        console_error("Error: out of memory (%llu bytes)\n", static_cast<unsigned long long>(BLOCK));
        return 255;
    }
    // Each block's result is the starting value for the next, so the printed value covers the
    // whole input however the reads split it. An empty input never enters the update and prints 0.
    unsigned crc = 0;
    for (;;) {
        // A read may return fewer bytes than BLOCK without being the last. Only 0 ends the loop,
        // and a negative value is an error described by sys_errno.
        long long got = in.Read(buf.get(), BLOCK);
        if (got < 0) {
            console_error("Error: cannot read %s: %s\n", cl.input, std::strerror(in.sys_errno));
            return 255;
        }
        if (got == 0) break;
        crc = dova_crc32(crc, buf.get(), static_cast<size_t>(got));
    }
    // No leading zeros are added: the value 0x00000ABC prints as ABC.
    console_result("%X\n", crc);
    return 0;
}

// The streams `l` found, in order.
struct ListLog {
    // Bounds the memory used for an input made of very many tiny streams: at most 65536 events are
    // kept, while count goes on rising. run_list compares the two to see whether every stream was
    // kept.
    static constexpr unsigned MAX_SHOWN = 1u << 16;
    std::vector<dova_event> streams;
    unsigned long long count = 0;

    // Static, so that it can serve as the library's plain function pointer; the log itself arrives
    // through ctx. Events of other kinds are ignored, so a listing prints no progress.
    static void On(void* ctx, const dova_event* ev) {
        ListLog& log = *static_cast<ListLog*>(ctx);
        if (ev->kind != DOVA_EVENT_STREAM_END) return;
        log.count++;
        if (log.streams.size() < MAX_SHOWN) log.streams.push_back(*ev);
    }
};

void print_list_block(unsigned hist_bits, unsigned frame_bits, unsigned long long frames,
                      unsigned long long size, bool verified, unsigned long long stored_size,
                      unsigned stored_crc32) {
    // Both sizes are given as powers of two: 22 bits makes a window of 4194304 bytes. The shift
    // needs a value below 32.
    const unsigned window = 1u << hist_bits;
    const unsigned frame = 1u << frame_bits;
    const int memory_kb = static_cast<int>(list_memory_kb(hist_bits, frame_bits));
    console_result("Window: %u bytes (%u bits)\n", window, hist_bits);
    console_result("Frame: %u bytes (%u bits)\n", frame, frame_bits);
    console_result("Memory to decode: %d KB\n", memory_kb);
    console_result("Frames: %llu\n", frames);
    console_result("Compressed: %llu bytes\n", size);
    if (verified) {
        console_result("Original: %llu bytes\n", stored_size);
        console_result("CRC32: %X\n", stored_crc32);
        // Original size over compressed size, so larger is better: 1000 bytes stored in 250 gives
        // 4.000. An original of zero bytes prints 0.000.
        double ratio = stored_size == 0
                           ? 0.0
                           : static_cast<double>(stored_size) / static_cast<double>(size);
        console_result("Ratio: %.3f\n", ratio);
    } else {
        console_result("Original: unknown (no stored checksum)\n");
    }
}

int run_list(const CommandLine& cl) {
    if (is_dash(cl.input) && fd_is_terminal(0)) {
        console_error("Error: compressed data is not read from a terminal\n");
        return 255;
    }
    InputFile in;
    if (!open_input(cl.input, in)) return 255;
    ListLog log;
    dova_params p{};
    p.struct_size = sizeof p;
    p.flags = DOVA_FLAG_JOINED;
    p.event = &ListLog::On;
    p.event_ctx = &log;
    dova_result r{};
    r.struct_size = sizeof r;
    int code = dova_inspect(&p, callback_read_input, &in, &r);
    if (code != DOVA_OK) {
        report_decode_failure(code, r, cl.input, nullptr, false, cl.memory_limit);
        return 255;
    }
    // A single stream is described from the result, without a "Stream 1:" heading or a total. Two
    // or more are described from the logged events.
    if (log.count <= 1) {
        // One stream: its block alone; the compressed size counts what
        // was left after it, as the input's size does.
        print_list_block(r.hist_bits, r.frame_bits, r.frames, r.stream_size,
                         r.trailer == DOVA_TRAILER_VERIFIED, r.stored_size, r.stored_crc32);
    } else {
        unsigned long long original = 0;
        bool all_known = true;
        for (size_t i = 0; i < log.streams.size(); i++) {
            const dova_event& ev = log.streams[i];
            console_result("Stream %u:\n", static_cast<unsigned>(i + 1));
            print_list_block(ev.hist_bits, ev.frame_bits, ev.frames, ev.bytes_in,
                             ev.trailer == DOVA_TRAILER_VERIFIED, ev.stored_size,
                             ev.stored_crc32);
        }
        // The sizes add up to a total only if every stream has a verified trailer: 100 and 200
        // bytes give 300, but one stream without a checksum leaves the total unknown.
        for (const dova_event& ev : log.streams) {
            if (ev.trailer == DOVA_TRAILER_VERIFIED) original += ev.stored_size;
            else all_known = false;
        }
        console_result("Total:\n");
        console_result("Frames: %llu\n", r.frames);
        console_result("Compressed: %llu bytes\n", r.stream_size);
        // The second condition covers streams beyond the log's bound: with 70000 streams only
        // 65536 sizes were added, so the sum is not shown.
        if (all_known && log.count == log.streams.size())
            console_result("Original: %llu bytes\n", original);
        else
            console_result("Original: unknown (no stored checksum)\n");
    }
    char text[160];
    if (decode_end_warning(r, in.size_hint, text, sizeof text))
        console_error("Warning: %s\n", text);
    return 0;
}

int run_filter(const CommandLine& cl) {
    // Both names are "-", so run_transform applies its terminal checks and no output file is
    // created. Compressing is the default, and -d turns it round.
    return run_transform(cl, !cl.filter_decompress, "-", "-");
}

}  // namespace

// Returns false, leaving text untouched, when there is nothing to warn about; callers must not
// read the buffer in that case.
bool decode_end_warning(const dova_result& r, long long input_size, char* text, size_t size) {
    if (r.trailer != DOVA_TRAILER_VERIFIED) {
        if (r.bytes_after == 0) return false;
        std::snprintf(text, size,
                      "%llu bytes after the end of the stream were ignored; the stream has no "
                      "stored checksum",
                      r.bytes_after);
        return true;
    }
    unsigned long long after = r.bytes_after;
    // ULLONG_MAX stands for an unknown count. A known input size can replace it: 1000 bytes of
    // input with a stream of 900 gives 100, and a stream of 1000 gives 0 and no warning. If the
    // size is negative or smaller than the stream, the count stays unknown and the wording without
    // a number is used.
    if (after == ULLONG_MAX && input_size >= 0 &&
        static_cast<unsigned long long>(input_size) >= r.stream_size)
        after = static_cast<unsigned long long>(input_size) - r.stream_size;
    if (after == 0) return false;
    if (after == ULLONG_MAX)
        std::snprintf(text, size, "bytes after the end of the stream were ignored");
    else
        std::snprintf(text, size, "%llu bytes after the end of the stream were ignored", after);
    return true;
}

unsigned list_memory_kb(unsigned hist_bits, unsigned frame_bits) {
    const unsigned window = 1u << hist_bits;
    const unsigned frame = 1u << frame_bits;
    // Each part is rounded up to whole KB, plus a fixed 2. With 22 and 16 bits that is 2 + 4096 +
    // 64 = 4162; a frame of 512 bytes would still count as 1.
    return 2 + ((window - 1 + 1024) >> 10) + ((frame + 1023) >> 10);
}

// Expects the flags to be stripped already, with argc still counting the entry before the command
// word: "c in out" arrives as 4. It sets input and output only for a recognised command, so with
// any other kind they must not be relied on.
void classify_command(int argc, char** argv, bool any_flag, CommandLine& cl) {
    if (argc <= 1) {
        // No command word: filter mode unless a person is typing.
        if (!fd_is_terminal(0))
            cl.kind = CommandKind::filter;
        else
            cl.kind = any_flag ? CommandKind::usage_error : CommandKind::usage_ok;
        return;
    }
    // Only the first character of the command word counts, and it is read
    // only once the argument count has matched.
    auto command_is = [&](int count, char letter) {
        // The count is compared first, so argv[1] is read only when it exists. Upper case works
        // too: "C" and "Compress" both select c.
        return argc == count && _tolower(static_cast<signed char>(argv[1][0])) == letter;
    };
    // The starting value, kept when no letter and count match. A known letter with the wrong
    // number of names, such as "c in", therefore ends as a usage error.
    cl.kind = CommandKind::usage_error;
    if (command_is(4, 'c')) cl.kind = CommandKind::compress;
    else if (command_is(4, 'd')) cl.kind = CommandKind::decompress;
    else if (command_is(3, 't')) cl.kind = CommandKind::test;
    else if (command_is(3, 'h')) cl.kind = CommandKind::checksum;
    else if (command_is(3, 'l')) cl.kind = CommandKind::list;
    if (cl.kind == CommandKind::usage_error) return;
    cl.input = argv[2];
    // Null for the commands that take one name. Code that reads it has to check first that the
    // kind is compress or decompress.
    cl.output = argc == 4 ? argv[3] : nullptr;
    // Comes after the usage check, so -d with an unknown command word still gets the usage text;
    // only an otherwise valid command gets the message about filter mode.
    if (cl.filter_decompress) cl.kind = CommandKind::filter_with_command;
}

int run_command(const CommandLine& cl) {
    switch (cl.kind) {
        case CommandKind::usage_ok:
            console_result("%s\n", USAGE);
            return 0;
        // The same text as above with a different status: asking for nothing at a terminal
        // succeeds, while a malformed command line fails.
        case CommandKind::usage_error:
            console_result("%s\n", USAGE);
            return 255;
        case CommandKind::filter_with_command:
            console_error("Error: -d is only for filter mode\n");
            return 255;
        case CommandKind::filter:
            return run_filter(cl);
        case CommandKind::compress:
            return run_transform(cl, true, cl.input, cl.output);
        case CommandKind::decompress:
            return run_transform(cl, false, cl.input, cl.output);
        case CommandKind::test:
            return run_test(cl);
        case CommandKind::checksum:
            return run_checksum(cl);
        case CommandKind::list:
            return run_list(cl);
    }
    // Reached only by a kind outside the enumeration, which counts as an error.
    return 255;
}

}  // namespace dova
