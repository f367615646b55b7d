#ifndef DOVA_H
#define DOVA_H
/*
 * libdova: the DOVA compressor as a library.
 *
 * A DOVA stream is a 4-byte header (window and frame sizes), frames of
 * adaptive rANS-coded LZ77 commands, a 4-byte zero terminator and, unless
 * DOVA_FLAG_NOCHECK is given, a 20-byte checksum trailer:
 *
 *   offset 0  4 bytes  the ASCII bytes "DVCK"
 *          4  8 bytes  length of the uncompressed data, big-endian
 *         12  4 bytes  CRC-32 of the uncompressed data, big-endian
 *         16  4 bytes  CRC-32 of trailer bytes 0..15, big-endian
 *
 * The trailer lies after the terminator, where readers that do not know it
 * never look, so streams with and without it decode everywhere.
 *
 * Every function returns DOVA_OK (0) or a negative DOVA_E_ code, except
 * that the push-style calls (dova_cstream_run, dova_dstream_run) also return
 * DOVA_STREAM_END (1) when a stream has ended. None of them prints, ends
 * the process or lets an exception out. Independent calls may run at the
 * same time in different threads (a push-style handle is one call: one
 * thread at a time). A call may use stage
 * threads inside (see `threads`), but the read, write and event callbacks
 * run only on the calling thread, one at a time. The output of compression
 * is byte-identical for every thread count.
 */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(DOVA_BUILDING_LIBRARY) && (defined(__GNUC__) || defined(__clang__))
#define DOVA_API __attribute__((visibility("default")))
#else
#define DOVA_API
#endif

#define DOVA_OK                 0
#define DOVA_E_DAMAGED        (-1)  /* a failed check, truncation, or the stored checksum disagrees */
#define DOVA_E_NOT_DOVA       (-2)  /* no valid header */
#define DOVA_E_READ           (-3)  /* the read callback failed, or returned more than asked */
#define DOVA_E_WRITE          (-4)  /* the write callback failed */
#define DOVA_E_MEMORY         (-5)
#define DOVA_E_DST_TOO_SMALL  (-6)
#define DOVA_E_ARGUMENT       (-7)
#define DOVA_E_SIZE           (-8)  /* compress: the input was not size_hint bytes long */
#define DOVA_E_INTERNAL       (-9)  /* a failed self-check while compressing */
#define DOVA_E_MEMLIMIT      (-10)  /* the call would pass memory_limit or output_limit (see limit_hit) */

#define DOVA_STREAM_END         1   /* the only positive return: a stream has ended */

/* dova_params.flags; each names the direction it acts in. */
#define DOVA_FLAG_NOCHECK       1   /* compress: write the stream without the checksum trailer */
#define DOVA_FLAG_EXACT         2   /* compress: parse the whole input as one segment (the
                                       reference stream; at most two threads). Without it,
                                       segments are parsed in parallel: the same stream for
                                       inputs of at most one segment, else a stream of about
                                       its size (often a little smaller), the same for every
                                       thread count */
#define DOVA_FLAG_JOINED        4   /* dova_decompress, dova_inspect: go on through streams joined
                                       after a verified one (see dova_decompress) */

/* A size that the call could not learn (see dova_decompress_buffer). */
#define DOVA_SIZE_UNKNOWN ((size_t)-1)

/* Reads 1..n bytes into buf and returns the count; 0 at the end of the
 * input (read is not called again after that); < 0 on error. Short reads
 * are normal: the library calls again until its buffer is full. */
typedef long long (*dova_read_fn)(void *ctx, void *buf, size_t n);
/* Takes all n bytes and returns 0; anything else is a failure. */
typedef int (*dova_write_fn)(void *ctx, const void *buf, size_t n);

/* "1.03" and what the build adds. */
DOVA_API const char *dova_version(void);
/* A constant text for any code, also for unknown codes; never NULL. */
DOVA_API const char *dova_error_string(int code);

/* Compresses everything read into one stream, as `dova c` does.
 * size_hint: a promise of the input's exact length, which chooses the
 * window as `dova c` does for a file of that length; -1 when unknown: the
 * input is then read ahead up to half the window (2^(window_bits-1) bytes)
 * before anything is written, and one that ends there gets the stream and
 * memory of a promise of its length, a longer one the whole window. An
 * input shorter or longer than a promised length gives DOVA_E_SIZE, and
 * what was written is then not a valid stream.
 * window_bits: 0 for 22, else 15..28. threads: 0 for the default, else
 * 1..64. flags: 0, DOVA_FLAG_NOCHECK, DOVA_FLAG_EXACT or both. */
DOVA_API int dova_compress_stream(dova_read_fn read, void *read_ctx, long long size_hint,
                                  dova_write_fn write, void *write_ctx, unsigned window_bits,
                                  unsigned threads, unsigned flags);
/* Decodes one stream. A stream without a trailer decodes as it stands; one
 * with a trailer is verified, and a mismatch is DOVA_E_DAMAGED. The bytes
 * written before a failure are not to be trusted. The call returns as soon
 * as the stream is over and reads nothing after its trailer, so a stream
 * may be embedded in a longer byte sequence (a socket, a container); after
 * a plain stream, which has no end of its own, the rest of the input is
 * read to its end (and not decoded). Joined streams are not followed. */
DOVA_API int dova_decompress_stream(dova_read_fn read, void *read_ctx, dova_write_fn write,
                                    void *write_ctx, unsigned threads);

/* The largest stream dova_compress_buffer can write for src_size bytes, for
 * any window and with the trailer; 0 if it would overflow size_t. */
DOVA_API size_t dova_compress_bound(size_t src_size);
/* One buffer into another. *dst_size receives the stream's length; with
 * DOVA_E_DST_TOO_SMALL nothing usable was written. */
DOVA_API int dova_compress_buffer(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                  size_t *dst_size, unsigned window_bits, unsigned threads,
                                  unsigned flags);
/* Decodes a whole stream into dst; the work is bounded by dst_capacity.
 * When the stream ends with a trailer sound in itself (found by walking the
 * frame heads, without decoding) that stores more than dst_capacity bytes,
 * the call answers DOVA_E_DST_TOO_SMALL at once with *dst_size = the stored
 * length. Otherwise decoding stops as soon as the output would pass
 * dst_capacity: DOVA_E_DST_TOO_SMALL with *dst_size = DOVA_SIZE_UNKNOWN,
 * or DOVA_E_DAMAGED when a sound trailer stored less. Damage found before
 * the destination is full is DOVA_E_DAMAGED, but DOVA_E_DST_TOO_SMALL does
 * not prove the stream intact: a caller that must know calls
 * dova_decompress (with a NULL write to only test it). On other errors
 * *dst_size is the number of bytes written, which are unverified. */
DOVA_API int dova_decompress_buffer(const void *src, size_t src_size, void *dst,
                                    size_t dst_capacity, size_t *dst_size, unsigned threads);

/* The thread count a compressing call with `threads` would use before any
 * lowering for memory: for 0 the default (every core this process may run
 * on), else the value. Every thread of the call counts, the calling one
 * included; the result's and the memory event's `threads` give the count
 * really used. Decoding uses at most two threads (it has two stages; for 0
 * it runs one where the process may run on two cores or fewer), and so
 * does compressing with DOVA_FLAG_EXACT. */
DOVA_API unsigned dova_threads_resolve(unsigned threads);

/* CRC-32 (the polynomial of zip and PNG) of n bytes, continuing from crc
 * (0 to start). */
DOVA_API unsigned dova_crc32(unsigned crc, const void *data, size_t n);

/* ---- Calls with parameter and result structures ----------------------
 * Each structure begins with its own struct_size, which the caller sets to
 * sizeof the structure it was compiled with; fields added later go at the
 * end, so older callers keep working. */

/* What an event reports. */
#define DOVA_EVENT_MEMORY    1  /* set-up done: the memory report fields are set */
#define DOVA_EVENT_PROGRESS  2  /* bytes_in, bytes_out, elapsed_ms (and seconds_left) are set */
#define DOVA_EVENT_END       3  /* the call succeeded: the final bytes_in, bytes_out, elapsed_ms */
#define DOVA_EVENT_STREAM_END 4 /* one stream ended and its trailer was checked (after its own
                                   progress, before DOVA_EVENT_END); dova_inspect too */

typedef struct dova_event {
    int kind;                      /* DOVA_EVENT_ */
    /* DOVA_EVENT_MEMORY, each in KB as the console reports it. For
     * decompression parser_kb and search_kb are 0 and not reported. */
    unsigned model_kb;
    unsigned parser_kb;
    unsigned dictionary_kb;
    unsigned frame_kb;
    unsigned search_kb;
    unsigned hist_bits;            /* the stream's window, 2^hist_bits bytes */
    unsigned frame_bits;           /* the stream's frame size, 2^frame_bits bytes */
    /* DOVA_EVENT_PROGRESS and DOVA_EVENT_END */
    unsigned long long bytes_in;   /* read from the input so far */
    unsigned long long bytes_out;  /* written (compress) or decoded (decompress) so far */
    long long elapsed_ms;          /* since the work began */
    long long seconds_left;        /* compress with a known size: the estimate; else -1 */
    int first;                     /* 1 for the progress report made before any frame */
    /* DOVA_EVENT_STREAM_END: that stream's own counts (bytes_in, bytes_out,
     * elapsed_ms, hist_bits, frame_bits above) and these. From dova_inspect
     * bytes_in is the stream's size, header to trailer, and nothing is
     * decoded (bytes_out and crc32 are 0). */
    unsigned crc32;                /* CRC-32 of the stream's data */
    int trailer;                   /* DOVA_TRAILER_ */
    unsigned long long stored_size;
    unsigned stored_crc32;
    unsigned long long frames;
    unsigned stream_index;         /* 0 for the first stream of the input */
    /* DOVA_EVENT_MEMORY: the threads the call uses and, when compressing
     * with parallel segment workers, what they add beyond the report above. */
    unsigned threads;
    unsigned workers;
    unsigned worker_kb;            /* per worker */
} dova_event;

typedef void (*dova_event_fn)(void *ctx, const dova_event *event);

typedef struct dova_params {
    size_t struct_size;            /* sizeof(dova_params) */
    unsigned window_bits;          /* compress: 0 for 22, else 15..28 */
    unsigned threads;              /* 0 for the default, else 1..64 */
    unsigned flags;                /* DOVA_FLAG_ values, each for its direction */
    long long size_hint;           /* compress: the promised length, or -1
                                      (read ahead, as dova_compress_stream) */
    dova_event_fn event;           /* may be NULL */
    void *event_ctx;
    /* Bytes the call may allocate; 0: no limit. Judged before anything is
     * allocated. Decompression uses one thread when two do not fit;
     * compression lowers a default thread count (threads 0) to fit, while
     * an explicit count that does not fit is refused. What does not fit is
     * DOVA_E_MEMLIMIT with limit_hit 1 and memory_bytes the amount asked. */
    unsigned long long memory_limit;
    /* Bytes the call may write (decompress: also decode without a write
     * callback); 0: no limit. The write that would pass it is not made:
     * DOVA_E_MEMLIMIT with limit_hit 2. Both read only when struct_size
     * covers them. */
    unsigned long long output_limit;
} dova_params;

/* How a decoded stream ended. */
#define DOVA_TRAILER_NONE      0  /* no trailer: nothing to verify */
#define DOVA_TRAILER_VERIFIED  1  /* a trailer was found and the data agrees with it */

/* Which damage was found (DOVA_E_DAMAGED, DOVA_E_NOT_DOVA). */
#define DOVA_DAMAGE_NONE            0
#define DOVA_DAMAGE_CHECK           1  /* a check on the stream failed: see message */
#define DOVA_DAMAGE_NOT_DOVA        2  /* no valid header (message names the check) */
#define DOVA_DAMAGE_MISMATCH        3  /* decoded length or CRC differs from the trailer */
/* A trailer recognised but not sound: the 20 bytes after the terminator
 * count as a trailer when three of their first four bytes are "DVCK" or
 * their own CRC holds, and 1 to 19 bytes that end the input count as a cut
 * one when they pass the magic test (1 to 3 bytes: equal the start of
 * "DVCK"). So no single changed byte turns the check off. The price: a
 * plain stream followed by foreign bytes that happen to pass (random
 * bytes about once in 4 million; zero padding never) is reported damaged. */
#define DOVA_DAMAGE_TRAILER_CORRUPT 4
#define DOVA_DAMAGE_ENDS_EARLY      5  /* the stream ends before the trailer that closes the input */

/* Why the input's length disagreed with size_hint (DOVA_E_SIZE). */
#define DOVA_SIZE_SHRANK 1
#define DOVA_SIZE_GREW   2

/* After joined streams (DOVA_FLAG_JOINED) the counts, frames, crc32 and
 * stream_size are totals over the streams (crc32 of all the output), and
 * hist_bits, frame_bits, trailer, stored_size and stored_crc32 are the last
 * stream's; with DOVA_DAMAGE_MISMATCH bytes_out and crc32 are the failing
 * stream's own, to compare with its trailer. */
typedef struct dova_result {
    size_t struct_size;                /* sizeof(dova_result) */
    unsigned long long bytes_in;       /* read from the input, as the progress reports count it */
    unsigned long long bytes_out;      /* written (compress) or decoded (decompress) */
    unsigned crc32;                    /* CRC-32 of the uncompressed data */
    long long elapsed_ms;              /* the work's duration, as the summary reports it */
    unsigned threads;                  /* the thread count used */
    unsigned hist_bits;                /* the stream's header (0 when none was read) */
    unsigned frame_bits;
    unsigned long long frames;         /* frames in the stream */
    int trailer;                       /* DOVA_TRAILER_ */
    unsigned long long stored_size;    /* from a verified (or mismatching) trailer */
    unsigned stored_crc32;
    /* Bytes after the last stream, ignored. After a plain stream: all of
     * them, read to the input's end. After a verified trailer the count is
     * exact only when the call learned where the input ends: with
     * DOVA_FLAG_JOINED, when the read returned 0 within the 4 bytes asked
     * for; otherwise (nothing asked, or 4 bytes that are no header) it is
     * ULLONG_MAX. */
    unsigned long long bytes_after;
    /* The input as far as the streams reach: header to trailer, plus the
     * bytes after that bytes_after counts when it is exact. */
    unsigned long long stream_size;
    int damage;                        /* DOVA_DAMAGE_ */
    int size_error;                    /* DOVA_SIZE_ */
    int sys_errno;                     /* errno seen at a read or write failure, or 0 */
    unsigned long long memory_bytes;   /* DOVA_E_MEMORY: the allocation that failed;
                                          DOVA_E_MEMLIMIT (limit_hit 1): the amount asked */
    char message[160];                 /* the failed check's text, NUL-terminated, or "" */
    int limit_hit;                     /* DOVA_E_MEMLIMIT: 1 memory_limit, 2 output_limit; else 0 */
} dova_result;

/* Compression with events and a result. params may be NULL (defaults). */
DOVA_API int dova_compress(const dova_params *params, dova_read_fn read, void *read_ctx,
                           dova_write_fn write, void *write_ctx, dova_result *result);
/* Decompression with events and a result. write may be NULL: the data is
 * then only counted and checksummed (a test of the stream). Reads as
 * dova_decompress_stream does. With DOVA_FLAG_JOINED, 4 bytes after a
 * verified trailer that form a valid stream header start the next stream,
 * decoded the same way with its own trailer check; a damaged later stream
 * fails the call; each stream ends with DOVA_EVENT_STREAM_END. */
DOVA_API int dova_decompress(const dova_params *params, dova_read_fn read, void *read_ctx,
                             dova_write_fn write, void *write_ctx, dova_result *result);
/* Walks the frame heads without decoding and applies the trailer rules:
 * fills hist_bits, frame_bits, frames, stream_size, trailer, stored_size,
 * stored_crc32, bytes_after and damage, reading as dova_decompress does
 * (DOVA_FLAG_JOINED included, with an event per stream). Decoding memory is not allocated.
 * Since nothing is decoded, DOVA_TRAILER_VERIFIED means here only a trailer
 * sound in itself (its magic and its own CRC): whether the data agrees with
 * it, only decompression tells. */
DOVA_API int dova_inspect(const dova_params *params, dova_read_fn read, void *read_ctx,
                          dova_result *result);

/* ---- Push-style streaming ---------------------------------------------
 * The caller feeds input and offers room for output in pieces of any size;
 * the result is the same as the pull-style call's with the same params,
 * however the input and the room are cut. Every error is sticky: once one
 * was returned, each later call returns it again. */

typedef struct dova_cstream dova_cstream;
typedef struct dova_dstream dova_dstream;

/* NULL on bad parameters or no memory. params may be NULL (defaults). */
DOVA_API dova_cstream *dova_cstream_new(const dova_params *params);
/* Uses bytes of src (*src_size in: available, out: used) and writes to dst
 * (*dst_size in: room, out: written). finish = 0: more input will come;
 * finish = 1: src holds the rest of the input. */
DOVA_API int dova_cstream_run(dova_cstream *s, const void *src, size_t *src_size,
                              void *dst, size_t *dst_size, int finish);
DOVA_API int dova_cstream_result(const dova_cstream *s, dova_result *result);
DOVA_API void dova_cstream_free(dova_cstream *s);

DOVA_API dova_dstream *dova_dstream_new(const dova_params *params);
/* finish = 1: src holds the rest of the input (so a stream that ends there
 * can be declared ended without waiting for more bytes). */
DOVA_API int dova_dstream_run(dova_dstream *s, const void *src, size_t *src_size,
                              void *dst, size_t *dst_size, int finish);
DOVA_API int dova_dstream_result(const dova_dstream *s, dova_result *result);
DOVA_API void dova_dstream_free(dova_dstream *s);

/* The contract of the _run calls:
 * - *src_size and *dst_size are set on every return, errors included.
 * - DOVA_OK: all of src was used or dst is full; call again with more
 *   input or more room.
 * - DOVA_STREAM_END from a cstream: the stream and its trailer are all
 *   written. From a dstream: the last stream it decodes has ended and all
 *   its data is in dst. Without DOVA_FLAG_JOINED that is as soon as a
 *   verified trailer has been used, with nothing after it looked at; with
 *   it, once the 4 bytes after a verified trailer, or finish, show that no
 *   further stream follows. After a stream without a trailer, once the 20
 *   bytes after its terminator, or finish, show that no trailer follows.
 *   Bytes after the end stay unused in src (result.bytes_after is the pull
 *   call's count where finish showed the input's end, else ULLONG_MAX;
 *   result.stream_size, as the pull call's, counts the streams and those
 *   bytes when their count is known). A dstream checks whether the stream ends early
 *   (a trailer in the input's last 20 bytes) only when finish = 1.
 * - After DOVA_STREAM_END, calls return it again and use nothing. finish
 *   = 0 after finish = 1 is DOVA_E_ARGUMENT.
 * - A damaged stream returns DOVA_E_DAMAGED with what was decoded so far
 *   already in the caller's buffers: while what decoded before the
 *   failure does not fit the room, calls return DOVA_OK with dst full and
 *   hand out the rest, then the error; so the caller gets exactly the
 *   bytes the pull-style call writes.
 * - A call's work is proportional to the bytes it uses and writes, plus at
 *   most the coding or decoding of one block or frame.
 * - The _result calls fill a dova_result as the pull-style calls do, at
 *   any time; final after DOVA_STREAM_END. */

#ifdef __cplusplus
}
#endif

#endif /* DOVA_H */
