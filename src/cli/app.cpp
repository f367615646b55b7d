#include "cli/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cli/console.h"
#include "entropy/cdf.h"
#include "stream/decoder.h"
#include "stream/encoder.h"
#include "support/bits.h"
#include "support/crc32.h"
#include "support/log2_table.h"
#include "support/memory.h"

namespace dova {

namespace {

constexpr const char* BANNER = "DOVA 1.03 - Written by Pemsali";

constexpr const char* USAGE =
    "Commands:\n"
    "\t[flags] c [input] [output] - Compress input file to output file (best parser)\n"
    "\td [input] [output] - Decompress input file to output file\n"
    "\tt [input] - Decompress input file in memory\n"
    "\th [input] - Calculate CRC32 for input file\n"
    "Flags:\n"
    "\t-window:bits = Maximum window size in bits, default 22 (4 MB), min 15, max 28 (32 KB "
    "to 256 MB)";

constexpr uint32_t WINDOW_BITS_DEFAULT = 22;
constexpr size_t OUTPUT_BUFFER_SIZE = size_t(1) << 20;
constexpr uint32_t WINDOW_BITS_MIN = 15;
constexpr uint32_t WINDOW_BITS_MAX = 28;

// Any directory entry of that name counts, even one that cannot be opened
// for reading (a dangling symbolic link, a socket): lstat, not fopen.
bool name_exists(const char* name) {
    struct stat st;
    return lstat(name, &st) == 0;
}

// Opens an input for reading. A directory opens under Linux but reads as an
// error, so it is refused here, before any output exists.
FILE* open_input(const char* name) {
    FILE* f = std::fopen(name, "rb");
    if (f == nullptr) {
        std::printf("Error: %s file does not exist\n", name);
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::printf("Error: %s is a directory\n", name);
        std::fclose(f);
        return nullptr;
    }
    return f;
}

// Reports a driver's failure of its surroundings; returns the exit status.
int report_driver_status(const DriverStatus& status, const char* in_name,
                         const char* out_name) {
    const char* why = std::strerror(status.sys_errno);
    switch (status.error) {
        case DriverError::none:
            return 0;
        case DriverError::read_failed:
            std::printf("\nError: cannot read %s: %s\n", in_name, why);
            return -1;
        case DriverError::write_failed:
            std::printf("\nError: cannot write %s: %s\n", out_name, why);
            return -1;
        case DriverError::input_grew:
            std::printf("\nError: %s grew while it was read; only its measured length was "
                        "compressed\n",
                        in_name);
            return -1;
    }
    return -1;
}

int run_compress_or_decompress(bool compress, const char* in_name, const char* out_name,
                               uint32_t window_bits) {
    if (name_exists(out_name)) {
        std::printf("Error: %s already exists\n", out_name);
        return -1;
    }
    FILE* fin = open_input(in_name);
    if (fin == nullptr) return -1;
    // Exclusive creation: a file that appeared since the check above is not
    // clobbered either.
    FILE* fout = std::fopen(out_name, "wbx");
    if (fout == nullptr) {
        if (errno == EEXIST)
            std::printf("Error: %s already exists\n", out_name);
        else
            std::printf("Error: %s file does not exist\n", out_name);
        std::fclose(fin);
        return -1;
    }
    // The decoder hands over its output in chunks of about 4 KB; a large
    // stream buffer (the C library ignores the size without one of our own)
    // turns them into few system calls. It must outlive the stream.
    std::unique_ptr<char[]> out_buffer = alloc_array<char>(OUTPUT_BUFFER_SIZE);
    std::setvbuf(fout, out_buffer.get(), _IOFBF, OUTPUT_BUFFER_SIZE);
    DriverStatus status = compress ? encode_file(fin, fout, window_bits) : decode_file(fin, fout);
    std::fclose(fin);
    int result = report_driver_status(status, in_name, out_name);
    if (std::fclose(fout) != 0 && result == 0) {
        DriverStatus close_status{DriverError::write_failed, errno};
        result = report_driver_status(close_status, in_name, out_name);
    }
    return result;
}

int run_test(const char* in_name) {
    FILE* fin = open_input(in_name);
    if (fin == nullptr) return -1;
    DriverStatus status = decode_file(fin, nullptr);
    std::fclose(fin);
    return report_driver_status(status, in_name, nullptr);
}

int run_checksum(const char* in_name) {
    FILE* fin = open_input(in_name);
    if (fin == nullptr) return -1;
    uint32_t crc = 0;
    bool ok = crc32_file(fin, crc);
    int err = errno;
    std::fclose(fin);
    if (!ok) {
        std::printf("Error: cannot read %s: %s\n", in_name, std::strerror(err));
        return -1;
    }
    std::printf("%X\n", crc);
    return 0;
}

}  // namespace

int _tolower(int c) { return c | 0x20; }

void _tolower(char* s) {
    for (; *s != '\0'; s++) *s = static_cast<char>(_tolower(static_cast<signed char>(*s)));
}

unsigned parse_window_bits(const char* text) {
    const char* s = text;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    int64_t value = 0;
    bool out_of_range = false;
    for (; *s >= '0' && *s <= '9'; s++) {
        value = value * 10 + (*s - '0');
        if (value > int64_t(INT_MAX) + 1) {
            out_of_range = true;
            break;
        }
    }
    if (negative) value = -value;
    if (out_of_range || value > INT_MAX || value < INT_MIN) return WINDOW_BITS_MAX;
    // The int is converted to unsigned before the clamp, so a negative value
    // is very large and selects the maximum.
    uint32_t as_unsigned = static_cast<uint32_t>(static_cast<int32_t>(value));
    return Clamp<uint32_t>(as_unsigned, WINDOW_BITS_MIN, WINDOW_BITS_MAX);
}

int dova_main(int argc, char** argv) {
    std::puts(BANNER);
    crc32_init();
    log2_init();
    cdf_init_mixins();
    print_fill_init();
    uint32_t window_bits = WINDOW_BITS_DEFAULT;

    // Flags come before the command word. Each one is dropped from the list
    // before it is examined, so an accepted flag never counts as the command.
    while (argc > 1 && argv[1][0] == '-') {
        char* flag = argv[1];
        argc--;
        argv++;
        _tolower(flag);
        while (*flag == '-') flag++;
        if (std::strncmp(flag, "window:", 7) != 0) {
            std::printf("Unrecognized flag %s\n", flag);
            return -1;
        }
        window_bits = parse_window_bits(flag + 7);
        std::printf("Window bits: %d\n", static_cast<int>(window_bits));
    }

    // Only the first character of the command word counts, and it is read
    // only once the argument count has matched.
    auto command_is = [&](int count, char letter) {
        return argc == count && _tolower(static_cast<signed char>(argv[1][0])) == letter;
    };
    if (command_is(4, 'c')) return run_compress_or_decompress(true, argv[2], argv[3], window_bits);
    if (command_is(4, 'd')) return run_compress_or_decompress(false, argv[2], argv[3], window_bits);
    if (command_is(3, 't')) return run_test(argv[2]);
    if (command_is(3, 'h')) return run_checksum(argv[2]);
    std::puts(USAGE);
    return 0;
}

}  // namespace dova
