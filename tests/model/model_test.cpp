/*
 * Checks how commands (literals, matches and repeats of a held distance) become entropy-coded
 * symbols and raw bit fields, and what they cost. The helpers encode a command into a frame and
 * decode it again in the order the decoder needs, with the history updates that belong to the
 * caller. Encoder and decoder each adapt their own Model, so both must start equal and see the
 * same commands in the same order; the tests therefore compare whole Models as well as commands.
 * Hand-written cases fix the exact symbols, while random runs check the round trip and that each
 * price equals what encoding adds.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "stream/stream_builder.h"
#include "model/model_equal.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::Command;

using dova_test::same_model;

// Zeroes the whole object before model_init, so that bytes between the tables do not depend on
// what the memory held before.
Model fresh_model() {
    Model m;
    std::memset(&m, 0, sizeof m);
    model_init(m);
    return m;
}

// A frame over its own buffer and symbol array.
struct TestFrame {
    // The frame works through raw pointers into these two vectors. They must not be resized while
    // it is in use, and a copied TestFrame would still write into the buffers of the first one.
    std::vector<uint8_t> buf;
    std::vector<uint32_t> syms;
    CodeFrame frame;
    explicit TestFrame(size_t size = 1 << 16) : buf(size), syms(4 * size) {
        frame.Init(buf.data(), buf.data() + buf.size(), syms.data(),
                   static_cast<uint32_t>(syms.size()));
    }
    // Raw bits written so far in this frame, pending ones included.
    uint32_t raw_bits() const {
        // Counts the whole bytes written after the header, then adds the bits still waiting in the
        // word: 4 bytes out and 3 bits waiting make 4 * 8 + 3 = 35.
        return static_cast<uint32_t>(frame.ptr_bits - frame.begin - FRAME_HEADER_SIZE) * 8 +
               frame.word_bits;
    }
    // Returns a copy of the finished bytes, because the next frame is written over the same
    // buffer. The Model is not touched, so its adaptation runs on across frames.
    std::vector<uint8_t> Flush() {
        uint32_t n = frame.Flush();
        return std::vector<uint8_t>(buf.begin(), buf.begin() + n);
    }
};

// Encodes one command as the compressor does, history update included.
void encode_command(CodeFrame& frame, Model& m, const Command& c) {
    // The history is updated only after the command is coded: a repeat names a slot, and the slot
    // has to mean the same distance to the encoder as to the decoder, which reads it before any
    // update.
    switch (c.kind) {
        case Command::LITERAL:
            model_encode_literal(frame, m, static_cast<int>(c.value));
            break;
        case Command::MATCH:
            model_encode_match(frame, m, c.value, static_cast<uint16_t>(c.len));
            m.rep.Add(c.value);
            break;
        case Command::REP:
            model_encode_rep(frame, m, static_cast<uint8_t>(c.value),
                             static_cast<uint16_t>(c.len));
            m.rep.Add(m.rep.deltas[c.value]);
            break;
    }
}

// Decodes one command in the decompressor's calling order.
Command decode_command(DecodeFrame& frame, Model& m) {
    // The calls follow the coded order, since each symbol is read with a table that depends on the
    // earlier ones. In a match, lv comes first because it selects the context for the distance;
    // the length is known only afterwards, as its minimum depends on the distance. With lv 4 and
    // distance 300 the length is 4 + 3 = 7.
    int32_t cmd = model_decode_cmd(frame, m);
    if (cmd == 0) return dova_test::lit(static_cast<uint8_t>(model_decode_literal(frame, m)));
    if (cmd == 1) {
        uint32_t lv = model_decode_lv(frame, m);
        uint32_t delta = model_decode_dv(frame, m, lv) + 1;
        m.rep.Add(delta);
        return dova_test::match(delta, lv + get_match_min(delta));
    }
    // Any command other than 0 and 1 is decoded as a repeat. A value other than 2 is reported
    // here, but decoding goes on.
    EXPECT_EQ(cmd, 2);
    // The encoder codes the lengths first and the slot field after them. Reading the slot first
    // still works, because raw fields and coded symbols are kept apart in the frame and only the
    // order within each kind counts.
    uint32_t slot = frame.ReadBits(2);
    uint32_t lv = model_decode_lv(frame, m);
    return dova_test::rep(slot, lv + get_match_min(m.rep.deltas[slot]));
}

bool same_command(const Command& a, const Command& b) {
    return a.kind == b.kind && a.value == b.value && a.len == b.len;
}

std::string describe(const Command& c) {
    const char* k = c.kind == Command::LITERAL ? "literal" : (c.kind == Command::MATCH ? "match" : "rep");
    return std::string(k) + " " + std::to_string(c.value) + " len " + std::to_string(c.len);
}

// One symbol of an alphabet of n coded with a fresh (uniform) table.
struct Sym {
    int n;
    int32_t sym;
};
// A field holds the low `bits` bits of value, written without a table and so at a fixed cost.
struct Field {
    uint32_t value;
    uint32_t bits;
};
struct CodingCase {
    const char* name;
    std::vector<uint32_t> history;  // distances added to the history first
    Command cmd;
    std::vector<Sym> syms;          // coded symbols, in order
    std::vector<Field> fields;      // raw fields, in order
    // Applied to a copy of the Model from before the encoding. It has to name each table the
    // command touches, since the whole Model is compared afterwards.
    std::function<void(Model&)> adapt;  // the table updates, by hand
};

// To derive a case, take distance 300 with length 7. The minimum length is 3, so lv is 4. The
// coded value is 299, which lies in slot 16 (256 to 383), and the slot splits into 16 >> 3 = 2 and
// 16 & 7 = 0. The remainder 299 - 256 = 43 takes 7 raw bits, the upper 3 first and then the lower
// 4.
const std::vector<CodingCase>& coding_cases() {
    using dova_test::lit;
    using dova_test::match;
    using dova_test::rep;
    static const std::vector<CodingCase> cases = {
        {"literal 0x00", {}, lit(0x00), {{4, 0}, {16, 0}, {16, 0}}, {},
         [](Model& m) { cdf_update(m.cmd, 0); cdf_update(m.lit_hi, 0); cdf_update(m.lit_lo[0], 0); }},
        {"literal 0xFF", {}, lit(0xFF), {{4, 0}, {16, 15}, {16, 15}}, {},
         [](Model& m) { cdf_update(m.cmd, 0); cdf_update(m.lit_hi, 15); cdf_update(m.lit_lo[15], 15); }},
        {"literal 0x5A: low nibble in the high nibble's table", {}, lit(0x5A),
         {{4, 0}, {16, 5}, {16, 10}}, {},
         [](Model& m) { cdf_update(m.cmd, 0); cdf_update(m.lit_hi, 5); cdf_update(m.lit_lo[5], 10); }},
        {"match delta 1 len 2: lv 0, slot 0, no field", {}, match(1, 2),
         {{4, 1}, {8, 0}, {8, 0}, {8, 0}}, {},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 0);
                        cdf_update(m.dv_hi[0], 0); cdf_update(m.dv_lo[0][0], 0); }},
        {"match delta 4: slot 3, the last without extra bits", {}, match(4, 2),
         {{4, 1}, {8, 0}, {8, 0}, {8, 3}}, {},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 0);
                        cdf_update(m.dv_hi[0], 0); cdf_update(m.dv_lo[0][0], 3); }},
        {"match delta 5: slot 4, one 1-bit field holding 0", {}, match(5, 2),
         {{4, 1}, {8, 0}, {8, 0}, {8, 4}}, {{0, 1}},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 0);
                        cdf_update(m.dv_hi[0], 0); cdf_update(m.dv_lo[0][0], 4); }},
        {"match delta 32: slot 9, one 3-bit field holding 7", {}, match(32, 2),
         {{4, 1}, {8, 0}, {8, 1}, {8, 1}}, {{7, 3}},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 0);
                        cdf_update(m.dv_hi[0], 1); cdf_update(m.dv_lo[0][1], 1); }},
        {"match delta 33: slot 10, a single 4-bit field", {}, match(33, 2),
         {{4, 1}, {8, 0}, {8, 1}, {8, 2}}, {{0, 4}},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 0);
                        cdf_update(m.dv_hi[0], 1); cdf_update(m.dv_lo[0][1], 2); }},
        {"match delta 64: slot 11, a single 4-bit field holding 15", {}, match(64, 2),
         {{4, 1}, {8, 0}, {8, 1}, {8, 3}}, {{15, 4}},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 0);
                        cdf_update(m.dv_hi[0], 1); cdf_update(m.dv_lo[0][1], 3); }},
        {"match delta 65: slot 12, a 1-bit high field and a 4-bit field", {}, match(65, 2),
         {{4, 1}, {8, 0}, {8, 1}, {8, 4}}, {{0, 1}, {0, 4}},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 0);
                        // Slot 12 starts at 64 and has 5 extra bits. From this slot on the extra
                        // bits are split, with the lowest 4 in a field of their own.
                        cdf_update(m.dv_hi[0], 1); cdf_update(m.dv_lo[0][1], 4); }},
        {"match delta 256 len 3: slot 15, fields 3 (2 bits) and 15 (4 bits)", {}, match(256, 3),
         {{4, 1}, {8, 0}, {8, 1}, {8, 7}}, {{3, 2}, {15, 4}},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 0);
                        cdf_update(m.dv_hi[0], 1); cdf_update(m.dv_lo[0][1], 7); }},
        {"match delta 300 len 3: lv 0, context 0, slot 16", {}, match(300, 3),
         {{4, 1}, {8, 0}, {8, 2}, {8, 0}}, {{43 >> 4, 3}, {43 & 15, 4}},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 0);
                        cdf_update(m.dv_hi[0], 2); cdf_update(m.dv_lo[0][2], 0); }},
        {"match delta 300 len 7: lv 4, context 3", {}, match(300, 7),
         {{4, 1}, {8, 4}, {8, 2}, {8, 0}}, {{43 >> 4, 3}, {43 & 15, 4}},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 4);
                        cdf_update(m.dv_hi[3], 2); cdf_update(m.dv_lo[3][2], 0); }},
        {"match len 3 at delta 2: lv 1, context 1", {}, match(2, 3),
         {{4, 1}, {8, 1}, {8, 0}, {8, 1}}, {},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 1);
                        cdf_update(m.dv_hi[1], 0); cdf_update(m.dv_lo[1][0], 1); }},
        {"match lv 6: the head alone", {}, match(1, 8),
         {{4, 1}, {8, 6}, {8, 0}, {8, 0}}, {},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 6);
                        cdf_update(m.dv_hi[3], 0); cdf_update(m.dv_lo[3][0], 0); }},
        {"match lv 7: head 7, lv_hi 0, lv_lo[0] 0", {}, match(1, 9),
         {{4, 1}, {8, 7}, {16, 0}, {16, 0}, {8, 0}, {8, 0}}, {},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 7); cdf_update(m.lv_hi, 0);
                        // From lv 7 on the head stays at 7, and lv - 7 is coded as two nibbles,
                        // the low one in the table chosen by the high one.
                        cdf_update(m.lv_lo[0], 0); cdf_update(m.dv_hi[3], 0);
                        cdf_update(m.dv_lo[3][0], 0); }},
        {"match lv 262: head 7, lv_hi 15, lv_lo[15] 15", {}, match(255, 264),
         {{4, 1}, {8, 7}, {16, 15}, {16, 15}, {8, 1}, {8, 7}}, {{3, 2}, {14, 4}},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 7); cdf_update(m.lv_hi, 15);
                        cdf_update(m.lv_lo[15], 15); cdf_update(m.dv_hi[3], 1);
                        cdf_update(m.dv_lo[3][1], 7); }},
        {"match lv 30 at delta 2^20: min 5, lv_hi 1, lv_lo[1] 7", {}, match(1u << 20, 35),
         {{4, 1}, {8, 7}, {16, 1}, {16, 7}, {8, 4}, {8, 7}}, {{0x3FFF, 14}, {15, 4}},
         [](Model& m) { cdf_update(m.cmd, 1); cdf_update(m.lv_head, 7); cdf_update(m.lv_hi, 1);
                        // lv 30 leaves 30 - 7 = 23, which is nibbles 1 and 7. The distance value
                        // 2^20 - 1 is the last of slot 39, so the slot codes as 4 and 7 and all 18
                        // extra bits are ones.
                        cdf_update(m.lv_lo[1], 7); cdf_update(m.dv_hi[3], 4);
                        cdf_update(m.dv_lo[3][4], 7); }},
        {"repeat slot 3: lengths, then the 2-bit field 3", {}, rep(3, 2),
         {{4, 2}, {8, 0}}, {{3, 2}},
         [](Model& m) { cdf_update(m.cmd, 2); cdf_update(m.lv_head, 0); }},
        {"repeat slot 0 lv 10", {}, rep(0, 12),
         {{4, 2}, {8, 7}, {16, 0}, {16, 3}}, {{0, 2}},
         [](Model& m) { cdf_update(m.cmd, 2); cdf_update(m.lv_head, 7); cdf_update(m.lv_hi, 0);
                        cdf_update(m.lv_lo[0], 3); }},
        {"repeat at a held distance of 300: lv relative to minimum 3", {300}, rep(0, 5),
         {{4, 2}, {8, 2}}, {{0, 2}},
         [](Model& m) { cdf_update(m.cmd, 2); cdf_update(m.lv_head, 2); }},
        {"repeat slot 2 after two adds holds 1", {300, 5000}, rep(2, 4),
         {{4, 2}, {8, 2}}, {{2, 2}},
         [](Model& m) { cdf_update(m.cmd, 2); cdf_update(m.lv_head, 2); }},
    };
    return cases;
}

// Reads `bits` bits MSB first from the raw-bit area of a flushed frame.
uint32_t read_raw(const std::vector<uint8_t>& frame, uint32_t& bit_pos, uint32_t bits) {
    // bit_pos counts from the end of the header and moves on with each bit, so successive calls
    // read successive fields. Bit 0 is the top bit of the first byte; bit 11 is in the second
    // byte, shifted down by 7 - 3 = 4. The at() call throws if a field would run past the frame.
    uint32_t v = 0;
    for (uint32_t i = 0; i < bits; i++, bit_pos++) {
        uint8_t byte = frame.at(FRAME_HEADER_SIZE + bit_pos / 8);
        v = v << 1 | ((byte >> (7 - bit_pos % 8)) & 1);
    }
    return v;
}

TEST(model, each_command_codes_the_listed_symbols_fields_and_adaptations) {
    for (const CodingCase& tc : coding_cases()) {
        SCOPED_TRACE(tc.name);
        Model m = fresh_model();
        for (uint32_t d : tc.history) m.rep.Add(d);
        // Copied after the history is filled and before anything is encoded, so that adapt starts
        // from the same tables as the encoder.
        Model want = m;
        tc.adapt(want);

        TestFrame tf;
        Model before = m;
        encode_command(tf.frame, m, tc.cmd);
        // The coding functions leave the history to the caller; for a new
        // distance the caller's Add is the only change.
        RepModel want_rep = before.rep;
        // encode_command also calls Add for a repeat, yet nothing is added here: adding a distance
        // the history already holds in that slot must leave it unchanged. decode_command relies on
        // the same and adds nothing for a repeat.
        if (tc.cmd.kind == Command::MATCH) want_rep.Add(tc.cmd.value);
        want.rep = want_rep;
        EXPECT_TRUE(same_model(m, want)) << "the tables adapted differ from the listed ones";

        ASSERT_EQ(tf.frame.num_rans_syms, tc.syms.size());
        for (size_t i = 0; i < tc.syms.size(); i++) {
            // A uniform table shares 16384 evenly, so symbol 5 of 16 starts at 5120 with width
            // 1024. The low half of an entry is the start, the high half the width. This holds for
            // each symbol only because no command uses the same table twice.
            uint32_t width = 16384u / uint32_t(tc.syms[i].n);
            uint32_t entry = tf.frame.rans_syms[i];
            EXPECT_EQ(entry & 0xFFFF, uint32_t(tc.syms[i].sym) * width) << "symbol " << i;
            EXPECT_EQ(entry >> 16, width) << "symbol " << i;
        }
        // num_syms counts raw fields too, so that a decoder can tell the end of the frame from
        // this one number.
        EXPECT_EQ(tf.frame.num_syms, tc.syms.size() + tc.fields.size());

        uint32_t total_bits = 0;
        for (const Field& f : tc.fields) total_bits += f.bits;
        EXPECT_EQ(tf.raw_bits(), total_bits);
        std::vector<uint8_t> bytes = tf.Flush();
        // The word at byte 4 of the frame must equal the header size plus the whole bytes of raw
        // bits plus 4. With 18 raw bits that is 2 + 4 bytes past the header.
        EXPECT_EQ(dova_test::load_be32(bytes.data() + 4), FRAME_HEADER_SIZE + total_bits / 8 + 4);
        uint32_t bit_pos = 0;
        for (size_t i = 0; i < tc.fields.size(); i++)
            EXPECT_EQ(read_raw(bytes, bit_pos, tc.fields[i].bits), tc.fields[i].value) << "field " << i;

        // The decoder reads it back (a repeat's slot before its lengths)
        // and its Model ends where the encoder's did.
        Model d = fresh_model();
        // The decoder needs the same history before it starts, as a repeat carries only a slot
        // number and its minimum length comes from the distance held there.
        for (uint32_t h : tc.history) d.rep.Add(h);
        DecodeFrame df;
        ASSERT_EQ(df.Init(bytes.data(), bytes.data() + bytes.size()), int32_t(bytes.size()));
        Command back = decode_command(df, d);
        EXPECT_TRUE(same_command(back, tc.cmd)) << describe(back);
        // Each symbol and each field read takes one off the count, so 0 means that exactly the
        // coded items were consumed.
        EXPECT_EQ(df.num_syms, 0u);
        EXPECT_TRUE(same_model(d, m));
    }
}

TEST(model, encode_match_checks_the_length_before_the_distance) {
    TestFrame tf;
    Model m = fresh_model();
    EXPECT_CHECK_FAIL(model_encode_match(tf.frame, m, 300, 2),
                      "Assert failed len >= get_match_min(delta)");
    // Distance 0 has minimum length 2, so length 1 meets the length check first, and only length 2
    // gets as far as the distance check.
    EXPECT_CHECK_FAIL(model_encode_match(tf.frame, m, 0, 1),
                      "Assert failed len >= get_match_min(delta)");
    EXPECT_CHECK_FAIL(model_encode_match(tf.frame, m, 0, 2), "Assert failed delta > 0");
    // The pricing function makes the same checks in the same order as the encoder.
    EXPECT_CHECK_FAIL(model_cost_match(m, 1u << 20, 4), "Assert failed len >= get_match_min(delta)");
    EXPECT_CHECK_FAIL(model_cost_match(m, 0, 1), "Assert failed len >= get_match_min(delta)");
    EXPECT_CHECK_FAIL(model_cost_match(m, 0, 3), "Assert failed delta > 0");
}

// A random command over every kind, distance slot and length range; no
// relation to decoded bytes is needed at this level.
Command random_model_command(dova_test::Rng& rng, const Model& m) {
    // Gives four literals and four matches to two repeats on average. The Model passed in must be
    // the encoder's current one, because a repeat's minimum length depends on the distances held
    // at that moment.
    uint32_t r = rng.Below(10);
    if (r < 4) return dova_test::lit(static_cast<uint8_t>(rng.Next() >> 37));
    auto random_lv = [&](uint32_t min_len) {
        // The largest lv still within MATCH_MAX: 262 for a minimum of 2. A quarter of the draws
        // take it and another quarter stay in 0 to 6, where the head symbol is enough, so both
        // ends turn up often.
        uint32_t top = MATCH_MAX - min_len;
        uint32_t p = rng.Below(4);
        return p == 0 ? top : (p == 1 ? rng.Below(7) : rng.Below(top + 1));
    };
    if (r < 8) {
        // Draws the number of bits first and then a value with that top bit set, so that short
        // distances are as frequent as long ones. One bit gives 1; 28 bits give 2^27 to 2^28 - 1.
        uint32_t bits = 1 + rng.Below(28);  // distances up to 2^28 - 1
        uint32_t delta = (1u << (bits - 1)) + rng.Below(1u << (bits - 1));
        // Now and then a held distance is sent as a new match, so that Add also meets a distance
        // already in the history. This comes before the minimum length is taken, which has to fit
        // the final distance.
        if (rng.Below(10) == 0) delta = m.rep.deltas[rng.Below(4)];
        uint32_t min_len = get_match_min(delta);
        return dova_test::match(delta, min_len + random_lv(min_len));
    }
    uint32_t slot = rng.Below(4);
    uint32_t min_len = get_match_min(m.rep.deltas[slot]);
    return dova_test::rep(slot, min_len + random_lv(min_len));
}

TEST(model, random_commands_decode_with_a_fresh_model_to_the_same_commands_and_model) {
    const uint64_t seed = 77;
    SCOPED_TRACE("seed " + std::to_string(seed));
    dova_test::Rng rng(seed);
    Model enc = fresh_model();
    std::vector<Command> cmds;
    std::vector<std::vector<uint8_t>> frames;
    TestFrame tf(1 << 12);  // small frames: the model carries over many of them
    for (int i = 0; i < 30000; i++) {
        // Tested before each command, so a command is never split over two frames and the decoding
        // loop below can stop at any frame's end.
        if (dova_test::frame_nearly_full(tf.frame)) frames.push_back(tf.Flush());
        Command c = random_model_command(rng, enc);
        encode_command(tf.frame, enc, c);
        cmds.push_back(c);
    }
    frames.push_back(tf.Flush());
    ASSERT_GT(frames.size(), 10u);

    Model dec = fresh_model();
    size_t next = 0;
    for (const std::vector<uint8_t>& f : frames) {
        DecodeFrame df;
        ASSERT_EQ(df.Init(f.data(), f.data() + f.size()), int32_t(f.size()));
        while (df.num_syms != 0) {
            // Stops a decoder that yields too many commands before it indexes past the list; the
            // check after the loops catches one that yields too few.
            ASSERT_LT(next, cmds.size());
            Command back = decode_command(df, dec);
            ASSERT_TRUE(same_command(back, cmds[next]))
                << "command " << next << ": " << describe(back) << " vs " << describe(cmds[next]);
            next++;
        }
    }
    EXPECT_EQ(next, cmds.size());
    EXPECT_TRUE(same_model(enc, dec));
}

// dv = the lowest, the highest and a middle value of every slot up to 55
// (a 2^28-byte window), each as a new-distance match: the slot, the number
// of items and the value survive the round trip.
TEST(model, every_distance_slot_up_to_55_round_trips) {
    struct Probe {
        uint32_t slot, dv, lv;
    };
    std::vector<Probe> probes;
    dova_test::Rng rng(55);
    for (uint32_t slot = 0; slot <= 55; slot++) {
        uint32_t lo = slot, hi = slot;
        if (slot >= 4) {
            // From slot 4 on, a slot covers 2^n values that begin at 2 or 3 times 2^n. Slot 12 has
            // n = 5 and runs from 64 to 95; slot 13 runs from 96 to 127.
            uint32_t n = (slot >> 1) - 1;
            lo = (2 + (slot & 1)) << n;
            hi = lo + ((1u << n) - 1);
        }
        for (uint32_t dv : {lo, hi, lo + rng.Below(hi - lo + 1)}) probes.push_back({slot, dv, rng.Below(20)});
    }
    // Each slot adds three probes in the order low, high, random, so index 55 * 3 + 1 is the high
    // end of slot 55: 3 * 2^26 + 2^26 - 1 = 2^28 - 1.
    EXPECT_EQ(probes[55 * 3 + 1].dv, (1u << 28) - 1) << "slot 55 ends at the largest window";

    TestFrame tf(1 << 16);
    Model enc = fresh_model();
    for (const Probe& p : probes) {
        DistanceSlot ds = model_distance_slot(p.dv);
        ASSERT_EQ(ds.slot, p.slot) << "dv " << p.dv;
        uint32_t delta = p.dv + 1;
        uint32_t items_before = tf.frame.num_syms;
        // Neither side calls Add in this test, so both histories stay as they began and the Models
        // can still be compared at the end.
        model_encode_match(tf.frame, enc, delta, static_cast<uint16_t>(get_match_min(delta) + p.lv));
        // Slots 4 to 11 have at most 4 extra bits and need one field; from slot 12 on there are
        // two.
        uint32_t fields = p.slot < 4 ? 0 : (p.slot < 12 ? 1 : 2);
        // The four are the command, the length head and the two parts of the slot. An lv of 7 or
        // more adds two nibbles.
        uint32_t symbols = 4 + (p.lv >= 7 ? 2 : 0);
        EXPECT_EQ(tf.frame.num_syms - items_before, symbols + fields) << "slot " << p.slot;
    }
    std::vector<uint8_t> bytes = tf.Flush();

    Model dec = fresh_model();
    DecodeFrame df;
    ASSERT_EQ(df.Init(bytes.data(), bytes.data() + bytes.size()), int32_t(bytes.size()));
    for (const Probe& p : probes) {
        ASSERT_EQ(model_decode_cmd(df, dec), 1);
        uint32_t lv = model_decode_lv(df, dec);
        EXPECT_EQ(lv, p.lv);
        EXPECT_EQ(model_decode_dv(df, dec, lv), p.dv) << "slot " << p.slot;
    }
    EXPECT_EQ(df.num_syms, 0u);
    EXPECT_TRUE(same_model(enc, dec));
}

TEST(model, fresh_model_prices) {
    Model m = fresh_model();
    // Prices count 32 per raw bit. In a uniform table a symbol costs one unit less than its bits:
    // 63 among 4, 95 among 8 and 127 among 16. A literal is 63 + 127 + 127 = 317, and the shortest
    // match 63 + 3 * 95 = 348.
    for (int c = 0; c < 256; c++) ASSERT_EQ(model_cost_literal(m, c), 317u) << c;
    EXPECT_EQ(model_cost_match(m, 1, 2), 348u);
    EXPECT_EQ(model_cost_match(m, 256, 3), 540u);  // lv 0, 6 extra bits
    EXPECT_EQ(model_cost_match(m, 1, 9), 602u);    // lv 7
    EXPECT_EQ(model_cost_match(m, 5, 2), 348u + 32);
    EXPECT_EQ(model_cost_match(m, 1u << 20, 5), 348u + 32 * 18);
    for (uint32_t slot = 0; slot < 4; slot++) {
        // The slot is a raw 2-bit field and costs 64 whichever slot it is: 63 + 95 + 64 = 222. The
        // distance matters only through its minimum length, which is 2 up to 255.
        EXPECT_EQ(model_cost_rep(m, slot, 1 + slot, 2), 222u);
        EXPECT_EQ(model_cost_rep(m, slot, 255, 2), 222u);
    }
    EXPECT_EQ(model_cost_rep(m, 0, 256, 3), 222u);  // lv is relative to the minimum
    EXPECT_EQ(model_cost_rep(m, 0, 1, 9), 63u + 95 + 127 + 127 + 64);
}

TEST(model, prices_follow_the_adapted_model) {
    TestFrame tf;
    Model m = fresh_model();
    for (int i = 0; i < 50; i++) model_encode_literal(tf.frame, m, 'e');
    EXPECT_LT(cdf_cost(m.cmd, 0), 63);
    EXPECT_LT(model_cost_literal(m, 'e'), 317u);
    // 'z' has another high nibble, which the run made dear.
    EXPECT_GT(cdf_cost(m.lit_hi, 'z' >> 4), 127);
    // Only the tables of the command, the high nibble and the low nibble under 6 have adapted. The
    // low nibble of 'z' sits under 7, in a table still uniform, so it keeps its starting price.
    EXPECT_GT(model_cost_literal(m, 'z'), model_cost_literal(m, 'e') + 100);
}

// The price of every command equals what encoding it really adds to the
// frame: the cdf_cost of each recorded symbol plus 32 per raw bit. Pricing
// changes nothing in the Model.
TEST(model, prices_equal_the_symbols_and_bits_really_written) {
    const uint64_t seed = 31;
    SCOPED_TRACE("seed " + std::to_string(seed));
    dova_test::Rng rng(seed);
    TestFrame tf(1 << 15);
    Model m = fresh_model();
    for (int i = 0; i < 20000; i++) {
        // The flush has to come before the counters below are saved, since differences taken
        // across two frames would mean nothing.
        if (dova_test::frame_nearly_full(tf.frame)) tf.Flush();
        Command c = random_model_command(rng, m);
        Model before = m;
        // The price is taken before encoding, because encoding adapts the tables and would change
        // it.
        uint32_t price = 0;
        if (c.kind == Command::LITERAL) price = model_cost_literal(m, static_cast<int>(c.value));
        if (c.kind == Command::MATCH) price = model_cost_match(m, c.value, static_cast<uint16_t>(c.len));
        if (c.kind == Command::REP)
            price = model_cost_rep(m, c.value, m.rep.deltas[c.value], static_cast<uint16_t>(c.len));
        ASSERT_TRUE(same_model(m, before));
        uint32_t cost_before = tf.frame.rans_cost;
        uint32_t bits_before = tf.raw_bits();
        uint32_t syms_before = tf.frame.num_rans_syms;
        encode_command(tf.frame, m, c);
        uint32_t real = 0;
        // The high half of an entry is the symbol's width, and the cost table is indexed by width
        // / 64: a width of 4096, one quarter of the total, is looked up at 64. This sum is checked
        // against the frame's own running cost before the raw bits are added.
        for (uint32_t k = syms_before; k < tf.frame.num_rans_syms; k++)
            real += log2_lut[(tf.frame.rans_syms[k] >> 16) >> 6];
        ASSERT_EQ(real, tf.frame.rans_cost - cost_before);
        real += 32 * (tf.raw_bits() - bits_before);
        ASSERT_EQ(price, real) << "command " << i << ": " << describe(c);
    }
}

}  // namespace
}  // namespace dova
