#pragma once
// The command line's file layer: inputs, outputs that are complete or
// absent, standard output as a data stream, and the signals around them.
//
// A named output is never written under its own name. OutputFile creates
// `.NAME.XXXXXX` next to it (exclusive, mode 0600), writes through a 1 MB
// buffer, and only after the last byte was flushed and the file closed
// without error does it give the file its final name, with a rename that
// cannot replace an entry that appeared in the meantime. Until then the
// name of the temporary file sits in a fixed buffer that the handler of
// SIGINT, SIGTERM, SIGHUP and SIGQUIT unlinks before it lets the signal
// kill the process. Every other way out (an error, a destructor) removes
// the file too. What is left behind is only what SIGKILL or a power loss
// interrupts. Nothing is synced to the disk: like the common compressors,
// the layer trusts the kernel's write-back and reports only the errors
// that write(2) and close(2) return.
//
// The four signals are blocked in the calling thread while the temporary
// name is created and recorded, and around the rename, so the handler
// never sees a half-written name and never races the move. That covers
// the process only when no other thread runs at those moments; the front
// end creates and commits its output before and after the drivers' threads
// exist. There is one recorded name per process, so at most one OutputFile
// is open at a time.
//
// The layer includes the C and C++ libraries and POSIX only: it knows no
// stream format and prints nothing. Each failure comes back as a value and
// an errno for the caller to word.

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dova {

// isatty(fd), as a bool.
bool fd_is_terminal(int fd);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (0 for
// reading, 1 and 2 for writing), so that no file opened later becomes
// standard output and receives console text. Call first thing in main.
// Data is never read from or written to such a stand-in: InputFile::Open
// of "-" and StdoutSink::Start then fail with EBADF.
// False (errno set) when /dev/null cannot be opened for a closed one; the
// caller must then stop without printing.
bool files_guard_std_descriptors();

// SIGINT, SIGTERM, SIGHUP, SIGQUIT: remove the recorded temporary output,
// then die by the same signal (the shell sees 128 + n). A signal that was
// ignored when the process started stays ignored (nohup, background jobs
// of a non-interactive shell). SIGPIPE and SIGXFSZ are ignored, so that a
// closed console or a file-size limit becomes an error return of write(2)
// (EPIPE, EFBIG) on the normal failure path. Call once, early in main.
void files_install_signal_handlers();

// Where an input came from and what the output takes over from it. The
// times and modes are those of the moment the input was opened.
struct FileMeta {
    bool regular = false;  // S_ISREG: only then are mode and times copied
    uint32_t mode = 0;     // permission bits only (& 0777)
    struct timespec atime = {};
    struct timespec mtime = {};
    uid_t uid = 0;
    gid_t gid = 0;
    dev_t dev = 0;  // dev and ino identify the input against an output name
    ino_t ino = 0;
};

enum class InputOpen : uint8_t {
    ok,
    not_found,     // ENOENT
    is_directory,  // opened, but a directory
    failed,        // any other error; sys_errno says which
};

// One input: a named file, or standard input for the name "-" (and only
// that spelling: "./-" is a file). Reads go straight to read(2); the
// callers read in large blocks of their own.
struct InputFile {
    int fd = -1;
    bool is_stdin = false;
    FileMeta meta;
    // Bytes from the current offset to the end of a regular file, or -1
    // when the input cannot be measured: pipes, FIFOs, terminals, devices,
    // and regular files that report length 0 yet yield data (/proc).
    int64_t size_hint = -1;
    int sys_errno = 0;  // after a failed Open or Read

    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() { Close(); }

    // Opens `name` and records its metadata. A regular file of length 0 is
    // probed with a one-byte read, which Read hands out first.
    InputOpen Open(const char* name);

    // Reads 1..cap bytes into dst (cap > 0) and returns their count; 0 at
    // the end, -1 with errno (and sys_errno) on an error. EINTR is retried;
    // a descriptor left non-blocking is waited for (poll) on EAGAIN.
    int64_t Read(uint8_t* dst, size_t cap);

    bool IsTerminal() const { return fd >= 0 && fd_is_terminal(fd); }

    // Closes a named file; standard input stays open. Idempotent.
    void Close();

private:
    // The byte read by the open-time probe, served before the descriptor.
    uint8_t probe_byte_ = 0;
    bool has_probe_byte_ = false;
    int probe_errno_ = 0;  // a failed probe: reported by the first Read
};

// The writer under both outputs: a 1 MB buffer in front of a descriptor.
// Short writes are continued, EINTR is retried, and a descriptor left
// non-blocking is waited for (poll) on EAGAIN.
struct FdWriter {
    // Large enough that the decoder's small chunks and the encoder's frames
    // leave in few system calls, small enough to be no concern for memory.
    static constexpr size_t BUFFER_LEN = size_t(1) << 20;

    int fd = -1;
    int sys_errno = 0;  // of the first failed write(2)
    size_t used_len = 0;
    std::unique_ptr<uint8_t[]> buffer;

    // Allocates the buffer (once; nothing is allocated afterwards) and
    // targets out_fd. False with errno ENOMEM when there is no memory.
    bool Start(int out_fd);
    // Buffers or writes data[0..n). False with errno on a write error; the
    // bytes of the failed call may be partly written.
    bool Write(const void* data, size_t n);
    // Writes out the buffer. False with errno on a write error.
    bool Flush();
};

enum class CommitResult : uint8_t {
    ok,      // the output is complete under its final name
    exists,  // the final name was taken (or may not be replaced); removed ours
    failed,  // sys_errno says why; nothing is kept under either name
};

struct CommitStatus {
    CommitResult result = CommitResult::failed;
    int sys_errno = 0;
};

// A named output, written into a temporary file in its directory.
struct OutputFile {
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { Abort(); }

    // Creates `.BASE.XXXXXX` beside final_name, mode 0600, exclusive,
    // close-on-exec, and records it for the signal handler. BASE is cut
    // short (at a character's first byte) where the whole would exceed
    // the longest name the directory takes (pathconf's NAME_MAX, 255 on
    // most file systems). Returns 0 or the errno of the failure; then
    // nothing was created. ENAMETOOLONG: final_name's last component is
    // longer than that limit, so the rename at the end could never succeed.
    // ENOENT, ENOTDIR, EACCES: its directory cannot be reached. EBUSY:
    // another OutputFile is open. EISDIR: final_name ends in '/'. Callers
    // create the output before they read the input, so a name that cannot
    // exist costs no work. The name is copied; the caller's string may go
    // away.
    int Create(const char* final_name);

    // Buffered write. False with errno on a write error (EFBIG under a
    // file-size limit, ENOSPC, EIO); the caller then aborts.
    bool Write(const void* data, size_t n) { return writer.Write(data, n); }

    // Finishes the file and gives it its final name:
    //  - flushes, and when running as root gives it the owner and group of
    //    a regular-file input (a failure there is ignored);
    //  - sets the permission bits to those of a regular-file input
    //    (& 0777), otherwise 0666 & ~umask, and a regular-file input's
    //    access and modification times; a file system that refuses these
    //    keeps the file at 0600 and the data is still delivered;
    //  - closes and checks close's error;
    //  - renames without replacing anything (link + unlink where the file
    //    system knows no such rename). With `force`, an existing regular
    //    file is replaced, but never a symbolic link, device, FIFO, socket
    //    or directory, and never the input itself (same device and inode).
    // Any result other than ok leaves no temporary file behind.
    CommitStatus Commit(const FileMeta& input, bool force);

    // Closes and removes the temporary file and forgets its name. Safe to
    // call at any time, also when nothing was created.
    void Abort();

    // The temporary file's path while it exists, else "".
    const char* TempName() const { return temp_name_; }

    FdWriter writer;

    // Room for a path of PATH_MAX bytes, NUL included.
    static constexpr size_t PATH_CAP = 4096;

private:
    CommitStatus MoveIntoPlace(const FileMeta& input, bool force);
    char final_name_[PATH_CAP] = {};
    char temp_name_[PATH_CAP] = {};
    uint32_t umask_bits_ = 0;    // the process's umask, read at Create
};

// Standard output as the data stream of output "-".
struct StdoutSink {
    // Allocates the buffer and targets descriptor 1. False with errno
    // ENOMEM when there is no memory, or EBADF when descriptor 1 was closed
    // at the start (it then holds /dev/null, which would swallow the data).
    bool Start();

    // Buffered write. A reader that has gone (EPIPE) ends the process by
    // SIGPIPE (status 141) without a word, as the common filters do; other
    // errors return false with errno.
    bool Write(const void* data, size_t n);

    // Writes out the buffer and collects an error that close(2) would
    // report (network file systems report late), keeping descriptor 1
    // open. Same results as Write.
    bool Finish();

    FdWriter writer;
};

// Test seams: the rename that must not replace, and the link of its
// fallback. Both are the system calls unless a test puts others in place.
// Each returns 0, or -1 with errno.
struct FilesSysCalls {
    int (*rename_noreplace)(const char* from, const char* to);
    int (*link)(const char* from, const char* to);
};
extern FilesSysCalls files_sys;

}  // namespace dova
