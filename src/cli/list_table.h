#pragma once
// The table of `-l`: one row per file, a total row for several, and the
// human-readable sizes that the conventional interface's lines share.

#include <cstddef>
#include <cstdint>

namespace dova {

// n bytes as "512 B", "1.5 KiB", "17.8 MiB", "2.0 GiB" (one decimal past
// bytes), into buf.
void format_human_size(uint64_t n, char* buf, size_t cap);

// One listed file, or the sum of several.
struct ListRow {
    uint64_t streams = 0;
    uint64_t frames = 0;
    uint64_t compressed_len = 0;
    uint64_t uncompressed_len = 0;
    bool uncompressed_known = true;  // every stream had a sound trailer
    bool any_checked = false;        // some stream has a trailer
    bool any_plain = false;          // some stream has none
    uint32_t hist_bits = 0;          // the largest window
    uint32_t frame_bits = 0;         // the largest frame
    uint32_t stored_crc32 = 0;       // a single file's stored CRC-32
    uint64_t files = 1;

    // Adds another row into this one (for the total).
    void Add(const ListRow& other);
};

// verbose adds the frame size, the decoding memory and the stored CRC-32.
void list_table_print_header(bool verbose);
void list_table_print_row(const ListRow& row, const char* name, bool verbose);
void list_table_print_total(const ListRow& total, bool verbose);

}  // namespace dova
