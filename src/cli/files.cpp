#include "cli/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace dova {

namespace {

constexpr size_t OUT_BUFFER_SIZE = size_t(1) << 20;

bool write_fd(int fd, const unsigned char* p, size_t n, int& err) {
    while (n != 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool fd_is_terminal(int fd) { return isatty(fd) == 1; }

InputFile::~InputFile() {
    if (owned && fd >= 0) ::close(fd);
}

InputOpen InputFile::Open(const char* name, int& err) {
    if (std::strcmp(name, "-") == 0) {
        fd = 0;
        owned = false;
    } else {
        fd = ::open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            err = errno;
            return err == ENOENT ? InputOpen::missing : InputOpen::failed;
        }
        owned = true;
    }
    if (fstat(fd, &st) != 0) {
        err = errno;
        return InputOpen::failed;
    }
    if (S_ISDIR(st.st_mode)) return InputOpen::directory;
    if (S_ISREG(st.st_mode)) {
        off_t here = lseek(fd, 0, SEEK_CUR);
        if (here >= 0 && st.st_size >= here) size_hint = st.st_size - here;
    }
    return InputOpen::ok;
}

long long InputFile::Read(void* buf, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

bool InputFile::SameFile(const struct stat& other) const {
    return st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

OutputFile::~OutputFile() { Abort(); }

bool OutputFile::Create(const char* name, int& e) {
    std::snprintf(final_name, sizeof final_name, "%s", name);
    fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        e = errno;
        return false;
    }
    std::snprintf(temp_name, sizeof temp_name, "%s", name);
    buf.reset(new (std::nothrow) unsigned char[OUT_BUFFER_SIZE]);
    return true;
}

bool OutputFile::Write(const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (used + n > OUT_BUFFER_SIZE) {
        if (!write_fd(fd, buf.get(), used, err)) return false;
        used = 0;
    }
    if (n >= OUT_BUFFER_SIZE) return write_fd(fd, p, n, err);
    std::memcpy(buf.get() + used, p, n);
    used += n;
    return true;
}

OutputCommit OutputFile::Commit(const InputFile&, bool, int& e) {
    if (!write_fd(fd, buf.get(), used, err) || ::close(fd) != 0) {
        e = err != 0 ? err : errno;
        fd = -1;
        return OutputCommit::failed;
    }
    fd = -1;
    temp_name[0] = '\0';
    return OutputCommit::ok;
}

void OutputFile::Abort() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    temp_name[0] = '\0';
}

bool StdoutSink::Write(const void* data, size_t n) {
    if (!buf) buf.reset(new (std::nothrow) unsigned char[OUT_BUFFER_SIZE]);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (used + n > OUT_BUFFER_SIZE) {
        if (!Flush()) return false;
    }
    if (n >= OUT_BUFFER_SIZE) return write_fd(1, p, n, err);
    std::memcpy(buf.get() + used, p, n);
    used += n;
    return true;
}

bool StdoutSink::Flush() {
    if (used == 0) return true;
    bool ok = write_fd(1, buf.get(), used, err);
    used = 0;
    return ok;
}

}  // namespace dova
