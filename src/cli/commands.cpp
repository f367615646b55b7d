// The commands: what each one opens, which library call it makes, and the
// console text it prints from the library's events and result.

#include "cli/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/files.h"
#include "console/console.h"
#include "dova.h"

namespace dova {

const char* const BANNER = "DOVA 1.03 - Written by Pemsali";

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
    "\t-q = Quiet: print errors only\n"
    "\t-f = Force: replace an existing output file\n"
    "\t-d = Decompress in filter mode (no command word: standard input to standard output)\n"
    "\t-h = This text; --version = the version line\n"
    "\t- = Standard input as an input name, standard output as an output name";

namespace {

bool is_dash(const char* name) { return std::strcmp(name, "-") == 0; }

// The name messages use for a file or a standard stream.
const char* shown_name(const char* name, bool output) {
    if (!is_dash(name)) return name;
    return output ? "standard output" : "standard input";
}

// ---- Console text from the library's events ---------------------------

struct Report {
    bool compress;
    bool threads_given;
};

void on_event(void* ctx, const dova_event* ev) {
    const Report& report = *static_cast<const Report*>(ctx);
    if (ev->kind == DOVA_EVENT_MEMORY) {
        console_info("Model: %d KB\n", static_cast<int>(ev->model_kb));
        if (report.compress) console_info("Parser: %d KB\n", static_cast<int>(ev->parser_kb));
        console_info("Dictionary: %d KB\n", static_cast<int>(ev->dictionary_kb));
        console_info("Frame: %d KB\n", static_cast<int>(ev->frame_kb));
        if (report.compress) {
            console_info("Dictionary search: %d KB\n", static_cast<int>(ev->search_kb));
            if (report.threads_given) {
                console_info("Threads: %d\n", static_cast<int>(ev->threads));
                // -exact has no segment workers.
                if (ev->workers != 0)
                    console_info("Workers: %d x %d KB\n", static_cast<int>(ev->workers),
                                 static_cast<int>(ev->worker_kb));
            }
            console_info("Working...\r");
            std::fflush(console_stream());
        }
        return;
    }
    // The summary waits for the output's final name: the end event is not
    // printed.
    if (ev->kind != DOVA_EVENT_PROGRESS) return;
    if (ev->seconds_left >= 0)
        console_progress("Working... %llu -> %llu ~%d seconds left", ev->bytes_in, ev->bytes_out,
                         static_cast<int>(ev->seconds_left));
    else
        console_progress("Working... %llu -> %llu", ev->bytes_in, ev->bytes_out);
}

// ---- Messages for failed calls -----------------------------------------

// A decoding call that failed: the failed check's line first (scripts match
// it), then what it means for the file.
void report_decode_failure(int code, const dova_result& r, const char* in_name,
                           const char* out_name, bool streamed) {
    const char* in = shown_name(in_name, false);
    switch (code) {
        case DOVA_E_READ:
            console_error("%sError: cannot read %s: %s\n", console_line_break(), in,
                          std::strerror(r.sys_errno));
            return;
        case DOVA_E_WRITE:
            console_error("%sError: cannot write %s: %s\n", console_line_break(),
                          shown_name(out_name, true), std::strerror(r.sys_errno));
            return;
        case DOVA_E_MEMORY:
            console_error("Error: out of memory (%llu bytes)\n", r.memory_bytes);
            return;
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
        default:
            console_error("Assert failed %s\n", r.message);
            console_error("Error: %s is damaged\n", in);
            break;
    }
    if (streamed)
        console_error("Error: the bytes already written to standard output are not to be "
                      "trusted\n");
}

void report_compress_failure(int code, const dova_result& r, const char* in_name,
                             const char* out_name) {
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
    return false;
}

// Any directory entry of that name counts, even one that cannot be opened
// for reading (a dangling symbolic link, a socket): lstat, not open. With
// force, only a regular file other than the input may be replaced.
bool output_may_be_written(const char* out_name, const InputFile& in, bool force) {
    struct stat st;
    if (lstat(out_name, &st) != 0) return true;
    const bool same_file = in.meta.dev == st.st_dev && in.meta.ino == st.st_ino;
    if (force && S_ISREG(st.st_mode) && !same_file) return true;
    console_error("Error: %s already exists\n", out_name);
    return false;
}

// ---- The data commands -------------------------------------------------

long long read_input(void* ctx, void* buf, size_t n) {
    return static_cast<InputFile*>(ctx)->Read(static_cast<uint8_t*>(buf), n);
}

int write_output(void* ctx, const void* buf, size_t n) {
    return static_cast<OutputFile*>(ctx)->Write(buf, n) ? 0 : -1;
}

int write_stdout(void* ctx, const void* buf, size_t n) {
    return static_cast<StdoutSink*>(ctx)->Write(buf, n) ? 0 : -1;
}

void print_summary(bool compress, const dova_result& r) {
    console_progress("Working... %llu -> %llu", r.bytes_in, r.bytes_out);
    double seconds = static_cast<double>(r.elapsed_ms) / 1000.0;
    console_info("\nDone (%s CRC32 %X, %.2f sec)\n", compress ? "input" : "output", r.crc32,
                 seconds);
}

void print_verified(const dova_result& r) {
    if (r.trailer == DOVA_TRAILER_VERIFIED) {
        console_info("Stored checksum matches (%llu bytes, CRC32 %X)\n", r.stored_size,
                     r.stored_crc32);
        if (r.bytes_after != 0)
            console_error("Warning: %llu bytes after the end of the stream were ignored\n",
                          r.bytes_after);
    }
}

// Compresses or decompresses input into output (a name or "-").
int run_transform(const CommandLine& cl, bool compress, const char* in_name,
                  const char* out_name) {
    const bool to_stdout = is_dash(out_name);
    const bool from_stdin = is_dash(in_name);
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
        if (lstat(out_name, &st) == 0 && !cl.force) {
            console_error("Error: %s already exists\n", out_name);
            return 255;
        }
    }
    if (!open_input(in_name, in)) return 255;
    if (!to_stdout && !output_may_be_written(out_name, in, cl.force)) return 255;

    OutputFile out;
    StdoutSink sink;
    dova_write_fn write_fn = write_stdout;
    void* write_ctx = &sink;
    if (!to_stdout) {
        int err = out.Create(out_name);
        if (err != 0) {
            console_error("Error: cannot create %s: %s\n", out_name, std::strerror(err));
            return 255;
        }
        write_fn = write_output;
        write_ctx = &out;
    } else if (!sink.Start()) {
        console_error("Error: out of memory (%llu bytes)\n",
                      static_cast<unsigned long long>(FdWriter::BUFFER_LEN));
        return 255;
    }

    Report report{compress, cl.threads_given};
    dova_params p{};
    p.struct_size = sizeof p;
    p.window_bits = cl.window_bits;
    p.threads = cl.threads;
    p.flags = (cl.nocheck ? DOVA_FLAG_NOCHECK : 0u) | (cl.exact ? DOVA_FLAG_EXACT : 0u);
    p.size_hint = in.size_hint;
    p.event = on_event;
    p.event_ctx = &report;
    dova_result r{};
    r.struct_size = sizeof r;
    int code = compress ? dova_compress(&p, read_input, &in, write_fn, write_ctx, &r)
                        : dova_decompress(&p, read_input, &in, write_fn, write_ctx, &r);
    if (code == DOVA_OK && to_stdout && !sink.Finish()) {
        code = DOVA_E_WRITE;
        r.sys_errno = sink.writer.sys_errno;
    }
    if (code != DOVA_OK) {
        if (!to_stdout) out.Abort();
        if (compress)
            report_compress_failure(code, r, in_name, out_name);
        else
            report_decode_failure(code, r, in_name, out_name, to_stdout);
        return 255;
    }
    if (!to_stdout) {
        CommitStatus done = out.Commit(in.meta, cl.force);
        switch (done.result) {
            case CommitResult::ok:
                break;
            case CommitResult::exists:
                console_error("%sError: %s already exists\n", console_line_break(), out_name);
                return 255;
            case CommitResult::failed:
                console_error("%sError: cannot write %s: %s\n", console_line_break(), out_name,
                              std::strerror(done.sys_errno));
                return 255;
        }
    }
    print_summary(compress, r);
    if (!compress) print_verified(r);
    return 0;
}

int run_test(const CommandLine& cl) {
    if (is_dash(cl.input) && fd_is_terminal(0)) {
        console_error("Error: compressed data is not read from a terminal\n");
        return 255;
    }
    InputFile in;
    if (!open_input(cl.input, in)) return 255;
    Report report{false, false};
    dova_params p{};
    p.struct_size = sizeof p;
    p.threads = cl.threads;
    p.event = on_event;
    p.event_ctx = &report;
    dova_result r{};
    r.struct_size = sizeof r;
    int code = dova_decompress(&p, read_input, &in, nullptr, nullptr, &r);
    if (code != DOVA_OK) {
        report_decode_failure(code, r, cl.input, nullptr, false);
        return 255;
    }
    print_summary(false, r);
    print_verified(r);
    return 0;
}

int run_checksum(const CommandLine& cl) {
    InputFile in;
    if (!open_input(cl.input, in)) return 255;
    constexpr size_t BLOCK = size_t(1) << 17;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[BLOCK]);
    if (!buf) {
        console_error("Error: out of memory (%llu bytes)\n", static_cast<unsigned long long>(BLOCK));
        return 255;
    }
    unsigned crc = 0;
    for (;;) {
        long long got = in.Read(buf.get(), BLOCK);
        if (got < 0) {
            console_error("Error: cannot read %s: %s\n", cl.input, std::strerror(in.sys_errno));
            return 255;
        }
        if (got == 0) break;
        crc = dova_crc32(crc, buf.get(), static_cast<size_t>(got));
    }
    console_result("%X\n", crc);
    return 0;
}

int run_list(const CommandLine& cl) {
    if (is_dash(cl.input) && fd_is_terminal(0)) {
        console_error("Error: compressed data is not read from a terminal\n");
        return 255;
    }
    InputFile in;
    if (!open_input(cl.input, in)) return 255;
    dova_result r{};
    r.struct_size = sizeof r;
    int code = dova_inspect(nullptr, read_input, &in, &r);
    if (code != DOVA_OK) {
        report_decode_failure(code, r, cl.input, nullptr, false);
        return 255;
    }
    const unsigned window = 1u << r.hist_bits;
    const unsigned frame = 1u << r.frame_bits;
    const int memory_kb = 2 + static_cast<int>((window - 1 + 1024) >> 10) +
                          static_cast<int>((frame + 1023) >> 10);
    console_result("Window: %u bytes (%u bits)\n", window, r.hist_bits);
    console_result("Frame: %u bytes (%u bits)\n", frame, r.frame_bits);
    console_result("Memory to decode: %d KB\n", memory_kb);
    console_result("Frames: %llu\n", r.frames);
    console_result("Compressed: %llu bytes\n", r.stream_size);
    if (r.trailer == DOVA_TRAILER_VERIFIED) {
        console_result("Original: %llu bytes\n", r.stored_size);
        console_result("CRC32: %X\n", r.stored_crc32);
        double ratio = r.stored_size == 0 ? 0.0
                                          : static_cast<double>(r.stored_size) /
                                                static_cast<double>(r.stream_size);
        console_result("Ratio: %.3f\n", ratio);
        if (r.bytes_after != 0)
            console_error("Warning: %llu bytes after the end of the stream were ignored\n",
                          r.bytes_after);
    } else {
        console_result("Original: unknown (no stored checksum)\n");
    }
    return 0;
}

int run_filter(const CommandLine& cl) {
    return run_transform(cl, !cl.filter_decompress, "-", "-");
}

}  // namespace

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
        return argc == count && _tolower(static_cast<signed char>(argv[1][0])) == letter;
    };
    cl.kind = CommandKind::usage_error;
    if (command_is(4, 'c')) cl.kind = CommandKind::compress;
    else if (command_is(4, 'd')) cl.kind = CommandKind::decompress;
    else if (command_is(3, 't')) cl.kind = CommandKind::test;
    else if (command_is(3, 'h')) cl.kind = CommandKind::checksum;
    else if (command_is(3, 'l')) cl.kind = CommandKind::list;
    if (cl.kind == CommandKind::usage_error) return;
    cl.input = argv[2];
    cl.output = argc == 4 ? argv[3] : nullptr;
    if (cl.filter_decompress) cl.kind = CommandKind::filter_with_command;
}

int run_command(const CommandLine& cl) {
    switch (cl.kind) {
        case CommandKind::usage_ok:
            console_result("%s\n", USAGE);
            return 0;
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
    return 255;
}

}  // namespace dova
