/*
 * dova_file: compresses a file with libdova's stream calls, decompresses
 * the result again and checks that the round trip gives back the original.
 *
 *   dova_file INPUT PACKED UNPACKED
 *
 * PACKED is the same stream `dova c INPUT PACKED` writes (the input's size
 * is promised as the size hint, which chooses the window as `dova c` does;
 * an input that cannot be measured, such as a pipe, is read to its end
 * with the hint -1, which reads ahead as `dova c` does for a pipe).
 * UNPACKED receives the decoded data, which is compared with INPUT byte
 * for byte. Exit status 0 when all of it worked.
 *
 * Build against an installed libdova:
 *   cc -std=c99 -Wall -Wextra dova_file.c $(pkg-config --cflags --libs dova) -o dova_file
 */

#include <dova.h>

#include <stdio.h>
#include <string.h>

/* The read callback: 1..n bytes, 0 at the end, -1 on an error. */
static long long read_file(void *ctx, void *buf, size_t n) {
    FILE *f = (FILE *)ctx;
    size_t got = fread(buf, 1, n, f);
    if (got == 0 && ferror(f)) return -1;
    return (long long)got;
}

/* The write callback: 0 when all n bytes were taken. */
static int write_file(void *ctx, const void *buf, size_t n) {
    return fwrite(buf, 1, n, (FILE *)ctx) == n ? 0 : -1;
}

/* The input's length when it can be measured, else -1 (unknown). */
static long long measure(FILE *f) {
    long size;
    if (fseek(f, 0, SEEK_END) != 0) return -1;
    size = ftell(f);
    if (fseek(f, 0, SEEK_SET) != 0) return -1;
    return size < 0 ? -1 : (long long)size;
}

/* 0 when both files hold the same bytes. */
static int compare(const char *a_name, const char *b_name) {
    FILE *a = fopen(a_name, "rb");
    FILE *b = fopen(b_name, "rb");
    int differ = a == NULL || b == NULL;
    while (!differ) {
        unsigned char ab[65536], bb[65536];
        size_t an = fread(ab, 1, sizeof ab, a);
        size_t bn = fread(bb, 1, sizeof bb, b);
        if (an != bn || memcmp(ab, bb, an) != 0) differ = 1;
        if (an == 0 || an != sizeof ab) break;
    }
    if (!differ && (ferror(a) || ferror(b))) differ = 1;
    if (a != NULL) fclose(a);
    if (b != NULL) fclose(b);
    return differ;
}

static int fail(const char *what, const char *name, int code) {
    fprintf(stderr, "dova_file: %s %s: %s\n", what, name, dova_error_string(code));
    return 1;
}

int main(int argc, char **argv) {
    FILE *in, *out;
    long long size_hint;
    int code;

    if (argc != 4) {
        fprintf(stderr, "usage: dova_file INPUT PACKED UNPACKED\n");
        return 2;
    }

    in = fopen(argv[1], "rb");
    out = fopen(argv[2], "wb");
    if (in == NULL || out == NULL) {
        perror("dova_file: fopen");
        return 1;
    }
    size_hint = measure(in);
    /* Window 0 is the default (22 bits, 4 MB), threads 0 the default. */
    code = dova_compress_stream(read_file, in, size_hint, write_file, out, 0, 0, 0);
    fclose(in);
    if (fclose(out) != 0 && code == DOVA_OK) code = DOVA_E_WRITE;
    if (code != DOVA_OK) return fail("cannot compress", argv[1], code);

    in = fopen(argv[2], "rb");
    out = fopen(argv[3], "wb");
    if (in == NULL || out == NULL) {
        perror("dova_file: fopen");
        return 1;
    }
    /* The checksum trailer is verified: damage is DOVA_E_DAMAGED. */
    code = dova_decompress_stream(read_file, in, write_file, out, 0);
    fclose(in);
    if (fclose(out) != 0 && code == DOVA_OK) code = DOVA_E_WRITE;
    if (code != DOVA_OK) return fail("cannot decompress", argv[2], code);

    if (compare(argv[1], argv[3]) != 0) {
        fprintf(stderr, "dova_file: %s and %s differ\n", argv[1], argv[3]);
        return 1;
    }
    printf("%s -> %s -> %s: round trip ok (libdova %s)\n", argv[1], argv[2], argv[3],
           dova_version());
    return 0;
}
