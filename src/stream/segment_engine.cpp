#include "stream/segment_engine.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "stream/block_parse.h"
#include "stream/container.h"
#include "support/bits.h"
#include "support/memory.h"
#include "support/thread_start.h"

namespace dova {

namespace {

// Bytes beyond a full block that measure its last match.
constexpr uint32_t LOOKAHEAD_EXTRA = MATCH_MAX + 1;
// Bytes before a fresh start that the rolling hash takes up.
constexpr uint32_t SPAN_BEFORE = 256;

std::atomic<uint32_t> force_reparse_every{0};
std::atomic<uint64_t> fail_at_segment{~uint64_t(0)};

// Blocks per segment for hist_bits 12..28 (index h - 12), chosen by
// measurement (README, Threads): the fewest whole blocks that make at least
// 2^20 bytes and at least half a window. Smaller segments balance the
// parsers better on inputs of a few segments (a 33 MB file takes 15
// parsers at the default window), but each one starts a fresh model, and a
// parser that starts one cold primes a whole window first; a parser's run
// of segments (segment_run_cap) is what amortises that priming.
constexpr uint32_t SEGMENT_BLOCKS[17] = {
    //  12   13   14   15   16   17   18  19 20 21  22  23  24   25   26   27    28
    71, 71, 71, 71, 71, 35, 18, 9, 9, 9, 18, 35, 69, 138, 275, 549, 1097};

std::atomic<uint32_t> run_length_for_test{0};

std::atomic<bool> cold_for_test{false};

// Where the stream's positions stand at absolute x: the drivers rebase by
// one window at a block start once the position reached two windows, so
// this is the sum of those rebases at block starts up to x.
uint64_t rebase_offset(uint64_t x, uint32_t block_limit, uint32_t window) {
    uint64_t off = 0;
    for (uint64_t b = 0; b <= x; b += block_limit)
        if (b - off >= 2 * uint64_t(window)) off += window;
    return off;
}

// Puts n bytes into the ring behind its position.
void ring_append(RingDictionary& dict, const uint8_t* src, uint32_t n) {
    const uint32_t mask = dict.hist_mask;
    while (n != 0) {
        const uint32_t slot = dict.hist_pos & mask;
        const uint32_t run = Min(n, mask + 1 - slot);
        std::memcpy(dict.hist_buf + slot, src, run);
        src += run;
        n -= run;
        dict.hist_pos += run;
    }
}

// A segment parser's part of each command: the commands recorded for the
// coding pass (literal runs, then the match), and the matched bytes put
// into the ring unchecked (the coding pass checks them).
struct CommandRecorder {
    SegmentCmds* cmds;  // null: nothing recorded
    uint32_t lits = 0;

    void CallStart(uint32_t) {}
    void Literal() { lits++; }
    void Match(uint32_t kind, uint8_t slot, uint32_t distance, uint32_t len) {
        if (cmds != nullptr)
            cmds->Push({lits, distance, static_cast<uint16_t>(len), static_cast<uint8_t>(kind),
                        kind == 2 ? slot : uint8_t(0)});
        lits = 0;
    }
    void Copy(RingDictionary& dict, uint32_t, uint32_t len) {
        ring_append(dict, dict.lookahead, len);
    }
};

void worker_main(void* arg) {
    SegmentEngine::Worker& w = *static_cast<SegmentEngine::Worker*>(arg);
    SegmentEngine& e = *w.engine;
    try {
        e.WorkerLoop(w.parser);
    } catch (const FatalStop& stop) {
        std::lock_guard<std::mutex> lock(e.mu);
        if (!e.failed) e.failure = stop;
        e.failed = true;
        e.done_cv.notify_all();
        e.work_cv.notify_all();
    } catch (...) {
        // Nothing else is thrown by a parser; should it happen, it still
        // must not end the process from a thread.
        FatalStop stop;
        std::snprintf(stop.text, sizeof stop.text, "%s", "segment worker: unexpected exception");
        std::lock_guard<std::mutex> lock(e.mu);
        if (!e.failed) e.failure = stop;
        e.failed = true;
        e.done_cv.notify_all();
        e.work_cv.notify_all();
    }
}

}  // namespace

uint32_t segment_blocks(uint32_t hist_bits) {
    CHECK(hist_bits >= HIST_BITS_MIN && hist_bits <= HIST_BITS_MAX);
    return SEGMENT_BLOCKS[hist_bits - HIST_BITS_MIN];
}

uint64_t segment_size(uint32_t hist_bits) {
    return uint64_t(segment_blocks(hist_bits)) *
           container_block_limit(container_choose_frame_bits(hist_bits));
}

uint64_t segment_memory(uint32_t hist_bits, uint64_t segment_bytes, uint32_t threads) {
    SegmentGeometry g;
    g.Set(hist_bits, segment_bytes);
    const uint64_t n = Max<uint32_t>(threads, 1);
    const uint64_t slots = segment_slots(g, static_cast<uint32_t>(n));
    const uint64_t parsers = n * SegmentParser::Bytes(g);
    const uint64_t cmds = slots * (g.segment / 16 + 1024) * sizeof(SegmentCmd);
    const uint64_t shared = uint64_t(g.window) + SPAN_BEFORE + (slots + 1) * g.segment +
                            g.input_capacity;
    const uint64_t coder = g.frame_size + 16 * uint64_t(g.frame_size) + g.block_limit;
    return parsers + cmds + shared + coder;
}

uint32_t segment_run_cap(const SegmentGeometry& g, uint32_t parsers) {
    if (parsers <= 1) return 1;  // one parser always goes on where it stopped
    const uint64_t w = g.window;
    const uint64_t want = Max((6 * w + (parsers - 1) * g.segment - 1) / ((parsers - 1) * g.segment),
                              (2 * w + g.segment - 1) / g.segment);
    return static_cast<uint32_t>(Clamp<uint64_t>(want, 2, 64));
}

uint32_t segment_cold_min(const SegmentGeometry& g, uint32_t parsers) {
    if (parsers <= 1) return 1;
    const uint64_t want = (2 * uint64_t(g.window) + (parsers - 1) * g.segment - 1) /
                          ((parsers - 1) * g.segment);
    return static_cast<uint32_t>(Clamp<uint64_t>(want, 1, 64));
}

uint64_t segment_slots(const SegmentGeometry& g, uint32_t parsers) {
    return uint64_t(parsers) * segment_run_cap(g, parsers) + 1;
}

uint32_t segment_threads_within(uint32_t hist_bits, uint64_t segment_bytes, uint32_t threads,
                                uint64_t budget) {
    uint32_t n = Max<uint32_t>(threads, 1);
    if (budget == 0) return n;
    while (n > 1 && segment_memory(hist_bits, segment_bytes, n) > budget) n--;
    return n;
}

void SegmentEngine::ForceReparseEveryForTest(uint32_t n) { force_reparse_every.store(n); }

void SegmentEngine::FailAtSegmentForTest(uint64_t k) { fail_at_segment.store(k); }

void SegmentEngine::RunLengthForTest(uint32_t n) { run_length_for_test.store(n); }

void SegmentEngine::ColdForTest(bool on) { cold_for_test.store(on); }

void SegmentCmds::Reserve(uint64_t n) {
    if (n <= capacity) return;
    std::unique_ptr<SegmentCmd[]> bigger = alloc_array<SegmentCmd>(n);
    if (size != 0) std::memcpy(bigger.get(), buf.get(), size * sizeof(SegmentCmd));
    buf = std::move(bigger);
    capacity = n;
}

void SharedInput::Copy(uint8_t* dst, uint64_t at, uint64_t n) const {
    while (n != 0) {
        const uint64_t off = at % capacity;
        const uint64_t run = Min(n, capacity - off);
        std::memcpy(dst, buf.get() + off, run);
        dst += run;
        at += run;
        n -= run;
    }
}

bool SharedInput::Equal(uint64_t a, uint64_t b, uint64_t n) const {
    while (n != 0) {
        const uint64_t oa = a % capacity;
        const uint64_t ob = b % capacity;
        const uint64_t run = Min(n, Min(capacity - oa, capacity - ob));
        if (std::memcmp(buf.get() + oa, buf.get() + ob, run) != 0) return false;
        a += run;
        b += run;
        n -= run;
    }
    return true;
}

void SegmentGeometry::Set(uint32_t hist_bits_in, uint64_t segment_bytes) {
    hist_bits = hist_bits_in;
    frame_bits = container_choose_frame_bits(hist_bits);
    window = 1u << hist_bits;
    frame_size = 1u << frame_bits;
    block_limit = container_block_limit(frame_bits);
    input_capacity = block_limit + LOOKAHEAD_EXTRA;
    segment = segment_bytes != 0 ? segment_bytes : segment_size(hist_bits);
    CHECK(segment % block_limit == 0);
}

uint64_t SegmentParser::Bytes(const SegmentGeometry& g) {
    return uint64_t(g.window) + g.input_capacity + g.frame_size + 16 * uint64_t(g.frame_size) +
           sizeof(ParseNode) * (PARSE_TABLE_SIZE + 1) + Finders::Bytes(g.hist_bits);
}

void SegmentParser::Init(const SegmentGeometry& geometry) {
    g = geometry;
    ring = alloc_array<uint8_t>(g.window);
    advise_huge_pages(ring.get(), g.window);
    in_buf = alloc_array<uint8_t>(g.input_capacity);
    scratch_out = alloc_array<uint8_t>(g.frame_size);
    scratch_syms = alloc_array<uint32_t>(4 * size_t(g.frame_size));
    // Value-initialised: the parser copies whole nodes, including fields a
    // literal arrival leaves unwritten.
    nodes = alloc_array_zeroed<ParseNode>(PARSE_TABLE_SIZE + 1);
    // Every segment begins with Begin(), which clears the finders on the
    // thread that parses it: filling them here, on the calling thread for
    // every worker in turn, cost about two seconds at 15 threads.
    finders.Init(g.hist_bits, false);
    dict.hist_buf = ring.get();
    dict.hist_bits = g.hist_bits;
    dict.hist_mask = g.window - 1;
    dict.hist_pos = 0;
    dict.lookahead = nullptr;
    dict.lookahead_len = 0;
}

void SegmentParser::Begin(const SharedInput& in, uint64_t x) {
    const uint64_t off = rebase_offset(x, g.block_limit, g.window);
    const uint32_t rel = static_cast<uint32_t>(x - off);
    uint8_t span[SPAN_BEFORE];
    const uint32_t n = static_cast<uint32_t>(Min<uint64_t>(x, SPAN_BEFORE));
    in.Copy(span, x - n, n);
    finders.ht2.Clear();
    finders.ht3.Clear();
    finders.bt.Clear();
    finders.rk.Clear(rel, span);
    // The bytes the rolling hash holds are readable where it expects them.
    dict.hist_pos = rel - n;
    ring_append(dict, span, n);
    table.max_len = 0;
    model_init(model);
    begin_abs = x;
}

void SegmentParser::RebaseAt(uint64_t block_abs) {
    if (block_abs <= begin_abs) return;  // Begin counted it
    if (dict.hist_pos >= 2 * g.window) {
        dict.Shift(g.window);
        finders.Shift(g.window);
    }
}

void SegmentParser::Prime(const SharedInput& in, uint64_t s, uint64_t data_end) {
    FinderStage stage{&finders.ht2, &finders.ht3, &finders.bt, &finders.rk, &table};
    uint64_t q = begin_abs;

    while (q < s) {
        if (q % g.block_limit == 0) RebaseAt(q);
        const uint64_t next_block = (q / g.block_limit + 1) * g.block_limit;
        const uint32_t n = static_cast<uint32_t>(Min(next_block, s) - q);
        const uint32_t held = static_cast<uint32_t>(Min<uint64_t>(n + LOOKAHEAD_EXTRA, data_end - q));
        in.Copy(in_buf.get(), q, held);
        dict.lookahead = in_buf.get();
        dict.lookahead_len = held;
        for (uint32_t p = 0; p < n; p++) stage.Register(dict, p);
        ring_append(dict, in_buf.get(), n);
        q += n;
    }
    dict.lookahead = nullptr;
    dict.lookahead_len = 0;
}

void SegmentParser::Parse(const SharedInput& in, uint64_t s, uint64_t e, uint64_t data_end,
                          Model& m, CodeFrame* frame_in, SegmentCmds* cmds, bool every_position) {
    FinderStage stage{&finders.ht2, &finders.ht3, &finders.bt, &finders.rk, &table};
    stage.every_position = every_position;
    TableFeed feed{&stage, nullptr};
    ParseNode(&pnodes)[PARSE_TABLE_SIZE + 1] =
        *reinterpret_cast<ParseNode(*)[PARSE_TABLE_SIZE + 1]>(nodes.get());
    CodeFrame scratch;
    CodeFrame& frame = frame_in != nullptr ? *frame_in : scratch;
    uint64_t a = s;
    while (a < e) {
        const uint32_t bytes_held =
            static_cast<uint32_t>(Min<uint64_t>(g.input_capacity, data_end - a));
        const uint32_t p_end = Min(g.block_limit, bytes_held);
        CHECK(a + p_end <= e);
        in.Copy(in_buf.get(), a, bytes_held);
        if (frame_in == nullptr)
            scratch.Init(scratch_out.get(), scratch_out.get() + g.frame_size, scratch_syms.get(),
                         4 * g.frame_size);
        RebaseAt(a);

        CommandRecorder rec{cmds};
        block_parse_code(pnodes, m, dict, feed, frame, in_buf.get(), bytes_held, p_end, rec);
        if (rec.lits != 0 && cmds != nullptr) cmds->Push({rec.lits, 0, 0, 0, 0});
        a += p_end;
    }
    dict.lookahead = nullptr;
    dict.lookahead_len = 0;
}

uint64_t SegmentEngine::WorkerBytes() const {
    // The parser, and a run's command slots at their usual size with its
    // segments of input.
    return SegmentParser::Bytes(g) +
           uint64_t(run_cap) * ((g.segment / 16 + 1024) * sizeof(SegmentCmd) + g.segment);
}

void SegmentEngine::Start(const SegmentSetup& setup) {
    g.Set(setup.hist_bits, setup.segment_bytes);
    const uint32_t asked = Max<uint32_t>(setup.threads, 1);
    // The calling thread's parser and the coding pass first: a failure
    // here is the call's.
    own.Init(g);
    out_buf = alloc_array<uint8_t>(g.frame_size);
    rans_syms = alloc_array<uint32_t>(4 * size_t(g.frame_size));
    block_buf = alloc_array<uint8_t>(g.block_limit);
    model_init(model);

    // Workers: each one's memory, then its thread; one that gets neither is
    // dropped.
    workers.reset(new (std::nothrow) Worker[asked > 1 ? asked - 1 : 1]);
    if (!workers) out_of_memory(sizeof(Worker) * asked);
    worker_count = 0;
    for (uint32_t i = 0; i + 1 < asked; i++) {
        Worker& w = workers[worker_count];
        w.engine = this;
        bool ok = true;
        try {
            w.parser.Init(g);
        } catch (const FatalStop&) {
            ok = false;
        }
        if (!ok) {
            w.parser = SegmentParser{};
            break;  // the next one would not get it either
        }
        worker_count++;
    }
    parsers = 1 + worker_count;
    input_size = setup.input_size;
    run_cap = segment_run_cap(g, parsers);
    cold_min = segment_cold_min(g, parsers);
    slot_count = static_cast<uint32_t>(segment_slots(g, parsers));
    slots.reset(new (std::nothrow) Slot[slot_count]);
    if (!slots) out_of_memory(sizeof(Slot) * slot_count);
    for (uint32_t i = 0; i < slot_count; i++) slots[i].cmds.Reserve(g.segment / 16 + 1024);
    // The input a parser may need behind the oldest segment being coded,
    // every held segment, and room to read ahead.
    in.capacity = uint64_t(g.window) + SPAN_BEFORE + (uint64_t(slot_count) + 1) * g.segment +
                  g.input_capacity;
    in.buf = alloc_array<uint8_t>(in.capacity);

    container_write_header(out_buf.get(), g.hist_bits, g.frame_bits);
    out_pending = STREAM_HEADER_SIZE;

    // A thread the system refuses is dropped with its memory; the others
    // still start. Under the lock: a worker that already runs reads the
    // others' state when it chooses a run.
    std::lock_guard<std::mutex> lock(mu);
    uint32_t started = 0;
    for (uint32_t i = 0; i < worker_count; i++) {
        Worker& w = workers[i];
        w.running = thread_try_start(w.thread, worker_main, &w);
        if (w.running) started++;
        else w.parser = SegmentParser{};
    }
    parsers = 1 + started;
}

void SegmentEngine::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu);
        stopping = true;
    }
    work_cv.notify_all();
    for (uint32_t i = 0; i < worker_count; i++) {
        if (workers[i].running) {
            workers[i].thread.join();
            workers[i].running = false;
        }
    }
}

uint8_t* SegmentEngine::InputSpace(size_t& n) {
    std::lock_guard<std::mutex> lock(mu);
    const uint64_t back = uint64_t(g.window) + SPAN_BEFORE;
    const uint64_t oldest = coded * g.segment > back ? coded * g.segment - back : 0;
    const uint64_t limit = oldest + in.capacity;
    const uint64_t off = avail % in.capacity;
    n = static_cast<size_t>(Min(limit - avail, in.capacity - off));
    if (ended) n = 0;
    return in.buf.get() + off;
}

void SegmentEngine::InputCommit(size_t n) {
    {
        std::lock_guard<std::mutex> lock(mu);
        avail += n;
    }
    work_cv.notify_all();
}

void SegmentEngine::InputEnd() {
    {
        std::lock_guard<std::mutex> lock(mu);
        ended = true;
    }
    work_cv.notify_all();
}

bool SegmentEngine::TakeableLocked(uint64_t k) const {
    // At most every parser's run and one segment more are held (fewer
    // when a thread did not start).
    if (k >= coded + Min<uint64_t>(slot_count, uint64_t(parsers) * run_cap + 1)) return false;
    const uint64_t s = k * g.segment;
    if (ended) return s < avail;
    return avail >= s + g.segment + LOOKAHEAD_EXTRA;
}

uint64_t SegmentEngine::DataEndLocked(uint64_t k) const {
    const uint64_t reach = (k + 1) * g.segment + LOOKAHEAD_EXTRA;
    return ended ? Min(avail, reach) : reach;
}

void SegmentEngine::ParseSegment(SegmentParser& p, uint64_t k, uint64_t data_end) {
    Slot& slot = slots[k % slot_count];
    slot.cmds.size = 0;
    slot.seg = k;
    if (DOVA_UNLIKELY(fail_at_segment.load(std::memory_order_relaxed) == k)) {
        fail_at_segment.store(~uint64_t(0));
        check_failed("segment parser test failure");
    }
    const uint64_t s = k * g.segment;
    const uint64_t e = Min(s + g.segment, data_end);
    if (k == 0) {
        // The first segment: the one-segment encoder's finders and rules.
        p.Begin(in, 0);
        model_init(p.model);
        p.warm_at = SEGMENT_NOT_WARM;
        p.Parse(in, s, e, data_end, p.model, nullptr, &slot.cmds, false);
        return;
    }
    // Every later segment: every-position finders, which after the window
    // before s hold what they would hold after any longer run of bytes
    // before it (see the header comment). So a parser that parsed the
    // segment before goes on as it is, and any other primes that window.
    if (p.warm_at != s || cold_for_test.load(std::memory_order_relaxed)) {
        p.Begin(in, s - Min<uint64_t>(s, g.window));
        p.Prime(in, s, data_end);
    }
    p.warm_at = SEGMENT_NOT_WARM;
    // What is carried from one position to the next besides the finders
    // starts afresh at every segment, as does the model.
    p.table.max_len = 0;
    p.finders.rk.EndCarry();
    model_init(p.model);
    p.Parse(in, s, e, data_end, p.model, nullptr, &slot.cmds, true);
    if (e == s + g.segment) p.warm_at = e;
}

bool SegmentEngine::StartRunLocked(SegmentParser& p) {
    const uint64_t k = next_take;
    uint64_t len = 1;
    const uint32_t forced = run_length_for_test.load(std::memory_order_relaxed);
    if (forced != 0 && k != 0) {
        len = forced;
    } else if (k != 0) {
        // The segments left, where the input's length is known.
        uint64_t total = ~uint64_t(0);
        if (ended) total = (avail + g.segment - 1) / g.segment;
        else if (input_size != ~uint64_t(0)) total = (input_size + g.segment - 1) / g.segment;
        if (total == ~uint64_t(0) || total <= k) {
            len = run_cap;
        } else {
            const uint64_t left = total - k;
            if (p.warm_at != k * g.segment && left < cold_min) {
                // Too short to pay for a cold start while another parser's
                // run ends right here and will go on into it warm.
                auto ends_here = [&](const SegmentParser& q) {
                    return &q != &p && q.run_end == k && (q.run_next < q.run_end || q.parsing);
                };
                if (ends_here(own)) return false;
                for (uint32_t i = 0; i < worker_count; i++)
                    if (workers[i].running && ends_here(workers[i].parser)) return false;
            }
            // Split what is left evenly over the parsers, into runs of at
            // least cold_min segments each and at most run_cap.
            const uint64_t runs = Clamp<uint64_t>(left / cold_min, 1, parsers);
            len = Clamp<uint64_t>((left + runs - 1) / runs, 1, run_cap);
        }
    }
    p.run_next = k;
    p.run_end = k + len;
    next_take = k + len;
    return true;
}

bool SegmentEngine::NextLocked(SegmentParser& p, uint64_t& k) {
    // Segments of the run past the input's end do not exist.
    if (p.run_next < p.run_end && ended && p.run_next * g.segment >= avail) p.run_next = p.run_end;
    if (p.run_next >= p.run_end) {
        if (!TakeableLocked(next_take) || !StartRunLocked(p)) return false;
    }
    if (!TakeableLocked(p.run_next)) return false;
    k = p.run_next++;
    p.parsing = true;
    return true;
}

void SegmentEngine::FinishLocked(SegmentParser& p, uint64_t k) {
    p.parsing = false;
    slots[k % slot_count].done = true;
}

void SegmentEngine::WorkerLoop(SegmentParser& p) {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping && !failed) {
        uint64_t k = 0;
        if (NextLocked(p, k)) {
            const uint64_t data_end = DataEndLocked(k);
            lock.unlock();
            ParseSegment(p, k, data_end);
            lock.lock();
            FinishLocked(p, k);
            done_cv.notify_all();
            // A parser that declined a short cold run may take it now.
            work_cv.notify_all();
        } else {
            work_cv.wait(lock);
        }
    }
}

void SegmentEngine::ReparseBlock(uint64_t a, uint32_t len, uint64_t data_end) {
    model = saved;
    frame.Init(out_buf.get() + out_pending, out_buf.get() + g.frame_size, rans_syms.get(),
               4 * g.frame_size);
    const uint64_t x = a - Min<uint64_t>(a, g.window);
    own.warm_at = SEGMENT_NOT_WARM;
    own.Begin(in, x);
    own.Prime(in, a, data_end);
    own.Parse(in, a, a + len, data_end, model, &frame, nullptr, true);
}

bool SegmentEngine::CodeSegment(uint64_t k, SegmentOutFn out, void* out_ctx, bool& out_failed,
                                bool& complete) {
    Slot& slot = slots[k % slot_count];
    CHECK(slot.seg == k);
    const uint64_t s = k * g.segment;
    if (!resume.open) {
        // The segment's reach is fixed once it was handed out; it is kept
        // so that a paused pass goes on with the same one.
        {
            std::lock_guard<std::mutex> lock(mu);
            resume.data_end = DataEndLocked(k);
        }
        resume.a = s;
        resume.pos = s;
        resume.idx = 0;
        resume.open = true;
    }
    complete = false;
    const uint64_t data_end = resume.data_end;
    const uint64_t e = Min(s + g.segment, data_end);
    const bool verbatim = k == 0;
    const uint32_t hist_mask = g.window - 1;
    uint64_t pos = resume.pos;
    uint64_t idx = resume.idx;
    const SegmentCmd* const cmds = slot.cmds.buf.get();
    const uint64_t count = slot.cmds.size;
    for (uint64_t a = resume.a; a < e; a += g.block_limit) {
        const uint32_t len = static_cast<uint32_t>(Min<uint64_t>(g.block_limit, e - a));
        const uint64_t b_end = a + len;
        in.Copy(block_buf.get(), a, len);
        frame.Init(out_buf.get() + out_pending, out_buf.get() + g.frame_size, rans_syms.get(),
                   4 * g.frame_size);
        saved = model;
        while (pos < b_end) {
            CHECK(idx < count);
            const SegmentCmd& c = cmds[idx++];
            CHECK(c.lits <= b_end - pos);
            const uint8_t* lit = block_buf.get() + (pos - a);
            for (uint32_t i = 0; i < c.lits; i++) model_encode_literal(frame, model, lit[i]);
            pos += c.lits;
            if (c.len == 0) continue;
            const uint32_t d = c.dist;
            // The decoder's rules: a distance reaches back at most into the
            // window and never before the stream's start; the bytes agree.
            CHECK(c.len <= b_end - pos);
            CHECK(d >= 1 && d <= hist_mask && d <= pos);
            CHECK(in.Equal(pos - d, pos, c.len));
            int32_t rep = model.rep.GetMatch(d);
            bool as_rep;
            if (verbatim) {
                as_rep = c.kind == 2;
                CHECK(!as_rep || rep == c.slot);
            } else {
                as_rep = rep >= 0 && model_cost_rep(model, static_cast<uint32_t>(rep), d, c.len) <=
                                         model_cost_match(model, d, c.len);
            }
            if (as_rep) model_encode_rep(frame, model, static_cast<uint8_t>(rep), c.len);
            else model_encode_match(frame, model, d, c.len);
            model.rep.Add(d);
            pos += c.len;
        }
        const uint32_t every = force_reparse_every.load(std::memory_order_relaxed);
        const bool forced = every != 0 && blocks_coded % every == every - 1;
        if (frame.NeedsFlush() || forced) ReparseBlock(a, len, data_end);
        CHECK(!frame.NeedsFlush());
        out_pending += frame.Flush();
        blocks_coded++;
        coded_bytes = b_end;
        if (!out(out_ctx, out_buf.get(), out_pending)) {
            out_failed = true;
            return false;
        }
        out_pending = 0;
        frames++;
        if (yield_frames && a + g.block_limit < e) {
            resume.a = a + g.block_limit;
            resume.pos = pos;
            resume.idx = idx;
            return true;
        }
    }
    CHECK(idx == count && pos == e);
    resume.open = false;
    complete = true;
    return true;
}

bool SegmentEngine::Step(bool wait, SegmentOutFn out, void* out_ctx, bool& out_failed) {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
        if (failed) {
            FatalStop stop = failure;
            lock.unlock();
            throw stop;
        }
        if (ended && coded * g.segment >= avail) {
            lock.unlock();
            // An empty input: the header still goes out.
            if (out_pending != 0) {
                if (!out(out_ctx, out_buf.get(), out_pending)) {
                    out_failed = true;
                    return false;
                }
                out_pending = 0;
            }
            return true;
        }
        Slot& head = slots[coded % slot_count];
        if (coded < next_take && head.done) {
            lock.unlock();
            bool complete = false;
            if (!CodeSegment(coded, out, out_ctx, out_failed, complete)) return false;
            if (!complete) return false;  // paused after a frame
            lock.lock();
            head.done = false;
            coded++;
            work_cv.notify_all();
            if (yield_frames) return false;
            continue;
        }
        uint64_t k = 0;
        if ((parsers == 1 || wait) && NextLocked(own, k)) {
            // Nothing to code yet: parse a segment here rather than wait.
            const uint64_t data_end = DataEndLocked(k);
            lock.unlock();
            ParseSegment(own, k, data_end);
            lock.lock();
            FinishLocked(own, k);
            work_cv.notify_all();
            continue;
        }
        if (!wait) return false;
        // Where input can be taken, the caller reads first.
        if (!ended) {
            const uint64_t back = uint64_t(g.window) + SPAN_BEFORE;
            const uint64_t oldest = coded * g.segment > back ? coded * g.segment - back : 0;
            if (avail < oldest + in.capacity) return false;
        }
        done_cv.wait(lock);
    }
}

}  // namespace dova
