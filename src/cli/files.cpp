#include "cli/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace dova {

namespace {

// The signals that end a run from outside and must take the temporary
// output with them.
constexpr int FATAL_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporary output the signal handler removes. Written only with the
// fatal signals blocked in the writing thread, and published by the flag
// after the name is complete, so a handler sees a whole name or none.
char g_temp_path[OutputFile::PATH_CAP];
static_assert(OutputFile::PATH_CAP >= PATH_MAX, "a path the kernel accepts must fit");
std::atomic<int> g_temp_recorded{0};

// Standard descriptors that were closed when the program started and now
// hold /dev/null: data meant for them must fail, not vanish.
bool g_std_was_closed[3] = {false, false, false};
static_assert(std::atomic<int>::is_always_lock_free,
              "the handler reads the flag; a lock there would not be async-signal-safe");

sigset_t fatal_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : FATAL_SIGNALS) sigaddset(&set, sig);
    return set;
}

// Blocks the fatal signals in this thread for its lifetime and then puts
// the previous mask back, so that a signal that arrived meanwhile is
// delivered (and handled) right at the end of the scope.
struct FatalSignalsBlocked {
    sigset_t previous;
    FatalSignalsBlocked() {
        sigset_t set = fatal_signal_set();
        pthread_sigmask(SIG_BLOCK, &set, &previous);
    }
    ~FatalSignalsBlocked() {
        int saved = errno;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = saved;
    }
    FatalSignalsBlocked(const FatalSignalsBlocked&) = delete;
    FatalSignalsBlocked& operator=(const FatalSignalsBlocked&) = delete;
};

// Puts back the default action of `sig`, unblocks it and raises it: the
// process ends as if the signal had never been caught. Async-signal-safe.
void die_by_signal(int sig) {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// Only async-signal-safe calls: an atomic load, unlink, sigaction,
// sigprocmask, raise. The other fatal signals are blocked while it runs
// (sa_mask), so it runs at most once.
void on_fatal_signal(int sig) {
    if (g_temp_recorded.load(std::memory_order_acquire) != 0) unlink(g_temp_path);
    die_by_signal(sig);
}

[[noreturn]] void die_by_sigpipe() {
    if (g_temp_recorded.load(std::memory_order_acquire) != 0) unlink(g_temp_path);
    die_by_signal(SIGPIPE);
    // raise() delivers an unblocked signal before it returns; this is only
    // for a process that somehow survived it.
    _exit(128 + SIGPIPE);
}

int sys_rename_noreplace(const char* from, const char* to) {
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int sys_link(const char* from, const char* to) { return link(from, to); }

// Waits until fd is ready for `events` (POLLIN or POLLOUT). A descriptor
// we inherit may have been left non-blocking by whoever opened it (some
// runtimes do that to their pipes); EAGAIN then means "wait", not "fail".
bool wait_until_ready(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        if (poll(&p, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool is_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// write(2) until all n bytes are out: continues short writes, retries
// EINTR, waits out EAGAIN. A write that returns 0 for a non-empty request
// cannot make progress and counts as an I/O error.
bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t done = write(fd, p, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            if (is_would_block(errno) && wait_until_ready(fd, POLLOUT)) continue;
            return false;
        }
        if (done == 0) {
            errno = EIO;
            return false;
        }
        p += done;
        n -= size_t(done);
    }
    return true;
}

// umask() can only be read by setting it; the process has one thread when
// an output is created, so no file is made in between with mask 0.
uint32_t current_umask() {
    mode_t bits = umask(0);
    umask(bits);
    return uint32_t(bits);
}

}  // namespace

FilesSysCalls files_sys = {sys_rename_noreplace, sys_link};

bool fd_is_terminal(int fd) { return isatty(fd) != 0; }

bool files_guard_std_descriptors() {
    // Lowest free descriptor first: once 0..fd-1 are valid, open() returns
    // fd itself for a closed fd.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        g_std_was_closed[fd] = true;
        int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got < 0) return false;
        if (got != fd) {
            bool moved = dup2(got, fd) == fd;
            int saved = errno;
            close(got);
            errno = saved;
            if (!moved) return false;
        }
    }
    return true;
}

void files_install_signal_handlers() {
    struct sigaction on_fatal;
    std::memset(&on_fatal, 0, sizeof on_fatal);
    on_fatal.sa_handler = on_fatal_signal;
    on_fatal.sa_mask = fatal_signal_set();
    for (int sig : FATAL_SIGNALS) {
        struct sigaction previous;
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(sig, &on_fatal, nullptr);
    }
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

// ---------------------------------------------------------------- input

InputOpen InputFile::Open(const char* name) {
    Close();
    meta = FileMeta{};
    size_hint = -1;
    sys_errno = 0;
    has_probe_byte_ = false;
    probe_errno_ = 0;

    if (std::strcmp(name, "-") == 0) {
        if (g_std_was_closed[0]) {
            sys_errno = EBADF;
            return InputOpen::failed;
        }
        fd = 0;
        is_stdin = true;
    } else {
        // A FIFO blocks in open() until a writer comes; a signal handled
        // meanwhile may interrupt it.
        do {
            fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            sys_errno = errno;
            return sys_errno == ENOENT ? InputOpen::not_found : InputOpen::failed;
        }
        is_stdin = false;
    }

    struct stat st;
    if (fstat(fd, &st) != 0) {
        sys_errno = errno;
        Close();
        return InputOpen::failed;
    }
    if (S_ISDIR(st.st_mode)) {
        sys_errno = EISDIR;
        Close();
        return InputOpen::is_directory;
    }
    meta.regular = S_ISREG(st.st_mode);
    meta.mode = uint32_t(st.st_mode) & 0777u;
    meta.atime = st.st_atim;
    meta.mtime = st.st_mtim;
    meta.uid = st.st_uid;
    meta.gid = st.st_gid;
    meta.dev = st.st_dev;
    meta.ino = st.st_ino;
    if (!meta.regular) return InputOpen::ok;

    // A standard input redirected from a file may have been read or seeked
    // before: only what lies past the offset is ours.
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) pos = 0;
    size_hint = st.st_size > pos ? int64_t(st.st_size - pos) : 0;
    // Attribute files under /sys report a page whatever they hold, so their
    // length is no promise either.
    struct statfs fs;
    if (fstatfs(fd, &fs) == 0 && fs.f_type == SYSFS_MAGIC) {
        size_hint = -1;
        return InputOpen::ok;
    }
    if (st.st_size != 0) return InputOpen::ok;

    // Length 0 is what an empty file and a generated one (/proc) both
    // report; only a read tells them apart.
    for (;;) {
        ssize_t got = read(fd, &probe_byte_, 1);
        if (got == 1) {
            has_probe_byte_ = true;
            size_hint = -1;
        } else if (got < 0) {
            if (errno == EINTR) continue;
            probe_errno_ = errno;
            size_hint = -1;
        }
        break;
    }
    return InputOpen::ok;
}

int64_t InputFile::Read(uint8_t* dst, size_t cap) {
    if (has_probe_byte_) {
        has_probe_byte_ = false;
        dst[0] = probe_byte_;
        return 1;
    }
    if (probe_errno_ != 0) {
        sys_errno = probe_errno_;
        probe_errno_ = 0;
        errno = sys_errno;
        return -1;
    }
    for (;;) {
        ssize_t got = read(fd, dst, cap);
        if (got >= 0) return int64_t(got);
        if (errno == EINTR) continue;
        if (is_would_block(errno) && wait_until_ready(fd, POLLIN)) continue;
        sys_errno = errno;
        return -1;
    }
}

void InputFile::Close() {
    if (fd >= 0 && !is_stdin) close(fd);
    fd = -1;
}

// --------------------------------------------------------------- writer

bool FdWriter::Start(int out_fd) {
    fd = out_fd;
    used_len = 0;
    sys_errno = 0;
    if (!buffer) buffer.reset(new (std::nothrow) uint8_t[BUFFER_LEN]);
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

bool FdWriter::Write(const void* data, size_t n) {
    if (n == 0) return true;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t room = BUFFER_LEN - used_len;
    if (n < room) {
        std::memcpy(buffer.get() + used_len, p, n);
        used_len += n;
        return true;
    }
    // Top the buffer up and send it, then send what is at least a whole
    // buffer directly: one copy fewer for the large blocks of the drivers.
    if (used_len > 0) {
        std::memcpy(buffer.get() + used_len, p, room);
        used_len = BUFFER_LEN;
        p += room;
        n -= room;
        if (!Flush()) return false;
    }
    if (n >= BUFFER_LEN) {
        if (!write_all(fd, p, n)) {
            sys_errno = errno;
            return false;
        }
        return true;
    }
    std::memcpy(buffer.get(), p, n);
    used_len = n;
    return true;
}

bool FdWriter::Flush() {
    size_t n = used_len;
    used_len = 0;
    if (n == 0) return true;
    if (!write_all(fd, buffer.get(), n)) {
        sys_errno = errno;
        return false;
    }
    return true;
}

// --------------------------------------------------------------- output

namespace {

// The longest entry name (bytes) the directory of a path takes, from the
// path's first dir_len bytes ("" is the current directory). 0 with errno
// when the directory cannot be reached; a file system that reports no
// limit gets the common one.
size_t directory_name_max(const char* path, size_t dir_len) {
    char dir[OutputFile::PATH_CAP];
    if (dir_len == 0) {
        dir[0] = '.';
        dir[1] = '\0';
    } else {
        std::memcpy(dir, path, dir_len);
        dir[dir_len] = '\0';
    }
    errno = 0;
    const long limit = pathconf(dir, _PC_NAME_MAX);
    if (limit < 0) {
        if (errno != 0) return 0;
        return NAME_MAX;
    }
    return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

}  // namespace

int OutputFile::Create(const char* final_name) {
    Abort();
    if (g_temp_recorded.load(std::memory_order_relaxed) != 0) return EBUSY;

    const char* slash = std::strrchr(final_name, '/');
    size_t dir_len = slash != nullptr ? size_t(slash - final_name) + 1 : 0;
    const char* base = final_name + dir_len;
    size_t base_len = std::strlen(base);
    if (base_len == 0) return EISDIR;
    size_t final_len = dir_len + base_len;
    if (final_len >= sizeof(final_name_)) return ENAMETOOLONG;
    // A final name that cannot exist is refused now, before any input was
    // read, not at the rename after all of it was processed. A missing or
    // unreachable directory fails here as the creation would.
    const size_t name_max = directory_name_max(final_name, dir_len);
    if (name_max == 0) return errno;
    if (base_len > name_max) return ENAMETOOLONG;
    // "." + base + ".XXXXXX" must fit in one directory entry of the same
    // directory: a long base is cut short, at a character's start.
    constexpr char SUFFIX[] = ".XXXXXX";
    constexpr size_t SUFFIX_LEN = sizeof(SUFFIX) - 1;
    const size_t base_max_len = name_max > 1 + SUFFIX_LEN ? name_max - 1 - SUFFIX_LEN : 0;
    if (base_len > base_max_len) {
        base_len = base_max_len;
        while (base_len > 0 && (static_cast<uint8_t>(base[base_len]) & 0xC0) == 0x80) base_len--;
    }
    size_t path_len = dir_len + 1 + base_len + SUFFIX_LEN;
    if (path_len >= sizeof(temp_name_)) return ENAMETOOLONG;

    char path[sizeof(temp_name_)];
    std::memcpy(path, final_name, dir_len);
    path[dir_len] = '.';
    std::memcpy(path + dir_len + 1, base, base_len);
    std::memcpy(path + dir_len + 1 + base_len, SUFFIX, sizeof(SUFFIX));

    if (!writer.Start(-1)) return ENOMEM;
    umask_bits_ = current_umask();

    FatalSignalsBlocked blocked;
    // mkostemp: O_CREAT | O_EXCL, mode 0600, a fresh name on each clash.
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) return errno;
    std::memcpy(g_temp_path, path, path_len + 1);
    g_temp_recorded.store(1, std::memory_order_release);
    std::memcpy(temp_name_, path, path_len + 1);
    writer.fd = fd;
    std::memcpy(final_name_, final_name, final_len + 1);
    return 0;
}

CommitStatus OutputFile::Commit(const FileMeta& input, bool force) {
    CommitStatus status;
    if (writer.fd < 0) {
        status.sys_errno = EBADF;
        Abort();
        return status;
    }
    if (!writer.Flush()) {
        status.sys_errno = errno;
        Abort();
        return status;
    }
    int fd = writer.fd;
    // Owner before mode: fchown clears set-id bits, and the mode is set
    // last. The mode and times are best effort: a file system that refuses
    // them leaves the file at 0600, which exposes nothing.
    if (input.regular) {
        if (geteuid() == 0 && fchown(fd, input.uid, input.gid) != 0) {
            // Root squashed on a network file system, or a file system
            // without owners: the file stays root's.
        }
        fchmod(fd, mode_t(input.mode & 0777u));
        const struct timespec times[2] = {input.atime, input.mtime};
        futimens(fd, times);
    } else {
        fchmod(fd, mode_t(0666u & ~umask_bits_));
    }
    writer.fd = -1;
    // Network file systems report a failed write-back here.
    if (close(fd) != 0) {
        status.sys_errno = errno;
        Abort();
        return status;
    }
    return MoveIntoPlace(input, force);
}

CommitStatus OutputFile::MoveIntoPlace(const FileMeta& input, bool force) {
    CommitStatus status;
    bool renamed = false;  // the temporary name is gone with the move
    FatalSignalsBlocked blocked;
    // Two rounds at most: with `force`, a name that appears between the
    // look and the no-replace rename is looked at once more.
    for (int round = 0; round < 2; round++) {
        struct stat existing;
        if (force && lstat(final_name_, &existing) == 0) {
            bool is_input = existing.st_dev == input.dev && existing.st_ino == input.ino;
            if (!S_ISREG(existing.st_mode) || is_input) {
                status.result = CommitResult::exists;
            } else if (rename(temp_name_, final_name_) == 0) {
                status.result = CommitResult::ok;
                renamed = true;
            } else {
                status.sys_errno = errno;
            }
            break;
        }
        if (files_sys.rename_noreplace(temp_name_, final_name_) == 0) {
            status.result = CommitResult::ok;
            renamed = true;
            break;
        }
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // No such rename on this file system or kernel: a hard link
            // cannot replace anything either, and the unlink below drops
            // the temporary name. File systems without hard links (vfat:
            // EPERM) end here with nothing kept.
            if (files_sys.link(temp_name_, final_name_) == 0) {
                status.result = CommitResult::ok;
                break;
            }
            err = errno;
        }
        if (err == EEXIST) {
            status.result = CommitResult::exists;
            if (force && round == 0) continue;
            break;
        }
        status.result = CommitResult::failed;
        status.sys_errno = err;
        break;
    }
    if (!renamed) unlink(temp_name_);
    temp_name_[0] = '\0';
    g_temp_recorded.store(0, std::memory_order_release);
    return status;
}

void OutputFile::Abort() {
    if (writer.fd >= 0) {
        close(writer.fd);
        writer.fd = -1;
    }
    writer.used_len = 0;
    if (temp_name_[0] != '\0') {
        FatalSignalsBlocked blocked;
        unlink(temp_name_);
        temp_name_[0] = '\0';
        g_temp_recorded.store(0, std::memory_order_release);
    }
}

// --------------------------------------------------------------- stdout

bool StdoutSink::Start() {
    if (g_std_was_closed[1]) {
        writer.sys_errno = EBADF;
        errno = EBADF;
        return false;
    }
    return writer.Start(1);
}

bool StdoutSink::Write(const void* data, size_t n) {
    if (writer.Write(data, n)) return true;
    if (errno == EPIPE) die_by_sigpipe();
    return false;
}

bool StdoutSink::Finish() {
    if (!writer.Flush()) {
        if (errno == EPIPE) die_by_sigpipe();
        return false;
    }
    // Closing a duplicate runs the file system's flush on close without
    // giving up descriptor 1 (which would let a later open take it).
    int dup_fd = dup(writer.fd);
    if (dup_fd >= 0 && close(dup_fd) != 0 && errno != EINTR) {
        writer.sys_errno = errno;
        return false;
    }
    return true;
}

}  // namespace dova
