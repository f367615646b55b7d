#pragma once
// Builds compressed streams for the decoder tests without the compressor:
// the header, frames written through the real Model and CodeFrame, and the
// terminator. Commands are encoded exactly as an encoder would (the model's
// repeat history is updated after a match with its distance, after a repeat
// match with the slot's value), and the raw access below lets a test craft
// damaged frames item by item.
//
// reference_decode() is an independent interpreter of the same commands
// (its own byte-by-byte copy and its own history of four distances), so a
// decoded file can be compared with what the commands mean.

#include <cstdint>
#include <string>
#include <vector>

#include "entropy/code_frame.h"
#include "model/model.h"
#include "test_util.h"

namespace dova_test {

struct Command {
    enum Kind : uint8_t { LITERAL, MATCH, REP };
    Kind kind;
    uint32_t value;  // the byte, the distance or the history slot
    uint32_t len;    // full match length in bytes (not lv); 1 for a literal
};

inline Command lit(uint8_t c) { return Command{Command::LITERAL, c, 1}; }
inline Command match(uint32_t delta, uint32_t len) { return Command{Command::MATCH, delta, len}; }
inline Command rep(uint32_t slot, uint32_t len) { return Command{Command::REP, slot, len}; }
std::vector<Command> literals(const std::string& text);
std::vector<Command> literals(const std::vector<uint8_t>& bytes);

// What the commands decode to. Every distance must reach a decoded byte.
std::vector<uint8_t> reference_decode(const std::vector<Command>& cmds);

// A valid command sequence decoding to about `out_len` bytes: text-like
// literal runs, new-distance matches with distances spread over every slot
// up to max_delta (and never past the bytes made so far), lengths over both
// length ranges, and repeat matches of every slot.
std::vector<Command> random_commands(size_t out_len, uint32_t max_delta, uint64_t seed);

class StreamBuilder {
public:
    explicit StreamBuilder(uint32_t hist_bits = 12, uint32_t frame_bits = 14);

    // Encodes one command, first closing the frame when it is nearly full or
    // the command would take its output past one block.
    void Add(const Command& cmd);
    void Add(const std::vector<Command>& cmds);
    // Closes the current frame (nothing when it holds no item).
    void EndFrame();
    // Closes the current frame and appends the terminator.
    std::vector<uint8_t> Finish();

    // Raw access for damaged frames. Symbol() codes sym with the table and
    // adapts it, as the model functions do. RawField() appends one item of
    // up to 32 bits; fields wider than the frame writer takes are split and
    // the item count is corrected when the frame closes.
    template <class Cdf>
    void Symbol(Cdf& cdf, int32_t sym) {
        frame_.WriteCDF(cdf, sym);
        dova::cdf_update(cdf, sym);
    }
    void RawField(uint32_t value, uint32_t bits);
    // Added to the item count of the frame being built when it closes.
    void AdjustItemCount(int32_t delta) { count_adjust_ += delta; }

    dova::Model& model() { return model_; }
    dova::CodeFrame& frame() { return frame_; }
    std::vector<uint8_t>& bytes() { return bytes_; }
    // Offset of each closed frame's first byte in bytes().
    const std::vector<size_t>& frame_offsets() const { return frame_offsets_; }

private:
    dova::Model model_;
    dova::CodeFrame frame_;
    std::vector<uint8_t> frame_buf_;
    std::vector<uint32_t> rans_syms_;
    std::vector<uint8_t> bytes_;
    std::vector<size_t> frame_offsets_;
    int32_t count_adjust_ = 0;
    uint32_t block_limit_;     // the most output bytes one frame may carry
    uint32_t frame_len_ = 0;   // output bytes of the frame being built
};

// True when one more command might not fit the frame. CodeFrame::NeedsFlush
// counts the rANS share at 1/32 of its size (the compressor bounds its blocks
// by input length instead), so builders of arbitrary command mixes use this
// estimate: raw bytes, the rANS bytes the recorded costs predict with a
// margin for rounding, and room for one more command of any kind.
bool frame_nearly_full(const dova::CodeFrame& frame);

// Header bytes for the given fields.
std::vector<uint8_t> stream_header(uint32_t hist_bits, uint32_t frame_bits);

// Reads the big-endian 32-bit value at p / writes one there.
uint32_t load_be32(const uint8_t* p);
void store_be32(uint8_t* p, uint32_t v);

// Runs the program once per argument list, up to `jobs` at a time, each
// with a time limit of `seconds` (a run that exceeds it is killed by
// SIGALRM and shows as signaled). Standard error is discarded. A non-empty
// `wrapper` (valgrind and its options, say) runs the program under it.
std::vector<RunResult> run_dova_parallel(const std::vector<std::vector<std::string>>& arg_lists,
                                         int jobs, unsigned seconds = 30,
                                         const std::vector<std::string>& wrapper = {});

// The text after the last line feed-or-carriage-return-delimited summary:
// for a failed check, "Assert failed ..." without the line feed.
std::string last_line(const std::string& out);

// The line that says why a decode stopped: the "Assert failed ..." line
// before its "Error: NAME is damaged" (or "is not a DOVA stream", after a
// header check) follow-up, which must match it; else the last line.
std::string failure_line(const std::string& out);

// The CRC the "Done" line printed, or -1 when there is none.
int64_t printed_crc(const std::string& out);

}  // namespace dova_test
