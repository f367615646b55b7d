/*
 * Prints the listing as fixed-width lines on standard output, each built from successive
 * console_result calls in which only the last piece ends the line. A row and a total share the
 * same column code and differ in that last piece: a name or a file count. Add folds rows into the
 * total beforehand. The header repeats the widths used by the row formats, so the two must change
 * together.
 */
#include "cli/list_table.h"

#include <cinttypes>
#include <cstdio>

#include "cli/commands.h"
#include "console/console.h"

namespace dova {

void format_human_size(uint64_t n, char* buf, size_t cap) {
    if (n < 1024) {
        std::snprintf(buf, cap, "%" PRIu64 " B", n);
        return;
    }
    static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(n) / 1024.0;
    size_t unit = 0;
    // 1023.96 MiB would print as "1024.0 MiB": move up where rounding would.
    while (value >= 1023.95 && unit + 1 < sizeof UNITS / sizeof UNITS[0]) {
        // 1048550 bytes are 1023.97 KiB, so they move up and print as "1.0 MiB". TiB is the last
        // unit, where the number simply keeps growing.
        value /= 1024.0;
        unit++;
    }
    std::snprintf(buf, cap, "%.1f %s", value, UNITS[unit]);
}

// Sizes and counts add up, windows and frames take the maximum, and one unknown length makes the
// sum unknown. stored_crc32 is left alone, since checksums of separate files have no meaningful
// sum. A default row already counts one file, so an accumulator must start with files at 0.
void ListRow::Add(const ListRow& other) {
    streams += other.streams;
    frames += other.frames;
    compressed_len += other.compressed_len;
    uncompressed_len += other.uncompressed_len;
    uncompressed_known = uncompressed_known && other.uncompressed_known;
    any_checked = any_checked || other.any_checked;
    any_plain = any_plain || other.any_plain;
    if (other.hist_bits > hist_bits) hist_bits = other.hist_bits;
    if (other.frame_bits > frame_bits) frame_bits = other.frame_bits;
    files += other.files;
}

namespace {

// Windows and frames are powers of two: "32 KiB", "4 MiB", "256 MiB".
void format_power_of_two(uint32_t bits, char* buf, size_t cap) {
    static const char* const UNITS[] = {"B", "KiB", "MiB", "GiB"};
    // 22 bits give unit 2 and 1 << 2, "4 MiB"; the cap at GiB turns 45 bits into "32768 GiB".
    const uint32_t unit = bits / 10 < 3 ? bits / 10 : 3;
    std::snprintf(buf, cap, "%" PRIu64 " %s", uint64_t(1) << (bits - unit * 10), UNITS[unit]);
}

const char* check_name(const ListRow& row) {
    if (row.any_checked && row.any_plain) return "CRC32,none";
    return row.any_checked ? "CRC32" : "none";
}

// The columns every row shares, up to the window.
void print_common(const ListRow& row) {
    char compressed[32];
    char uncompressed[32] = "unknown";
    char ratio[16] = "---";
    char window[32];
    format_human_size(row.compressed_len, compressed, sizeof compressed);
    if (row.uncompressed_known) {
        format_human_size(row.uncompressed_len, uncompressed, sizeof uncompressed);
        // Empty data keeps "---" and avoids a division by zero; 300 bytes from 1200 show as 25.0%.
        if (row.uncompressed_len != 0)
            std::snprintf(ratio, sizeof ratio, "%.1f%%",
                          100.0 * static_cast<double>(row.compressed_len) /
                              static_cast<double>(row.uncompressed_len));
    }
    format_power_of_two(row.hist_bits, window, sizeof window);
    console_result("%5" PRIu64 " %7" PRIu64 " %12s %12s %7s %-10s %9s", row.streams, row.frames,
                   compressed, uncompressed, ratio, check_name(row), window);
}

void print_verbose_columns(const ListRow& row, bool with_crc) {
    char frame[32];
    format_power_of_two(row.frame_bits, frame, sizeof frame);
    const unsigned memory_kb = list_memory_kb(row.hist_bits, row.frame_bits);
    char crc[16] = "-";
    if (with_crc && row.any_checked && !row.any_plain)
        std::snprintf(crc, sizeof crc, "%X", row.stored_crc32);
    console_result(" %9s %9u KB %8s", frame, memory_kb, crc);
}

}  // namespace

void list_table_print_header(bool verbose) {
    console_result("%5s %7s %12s %12s %7s %-10s %9s", "Strms", "Frames", "Compressed",
                   "Uncompressed", "Ratio", "Check", "Window");
    if (verbose) console_result(" %9s %12s %8s", "Frame", "Memory", "CRC32");
    console_result("  Filename\n");
}

void list_table_print_row(const ListRow& row, const char* name, bool verbose) {
    print_common(row);
    // One stored CRC can stand for the file only when it holds a single stream; otherwise the
    // column shows "-".
    if (verbose) print_verbose_columns(row, row.streams == 1);
    console_result("  %s\n", name);
}

void list_table_print_total(const ListRow& total, bool verbose) {
    print_common(total);
    if (verbose) print_verbose_columns(total, false);
    console_result("  %" PRIu64 " files\n", total.files);
}

}  // namespace dova
