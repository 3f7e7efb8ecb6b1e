// POSIX device and file I/O: non-blocking descriptors driven by poll(), so that every wait can be
// bounded while reads and writes still behave as synchronous calls.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/platform.h"
#include "platform/posix/port_timeouts.h"
#include "platform/posix/usb_libusb.h"
#include "platform/posix/wait_ready.h"

namespace platform {
namespace {

thread_local int t_lastError = 0;

bool Fail() {
    t_lastError = errno;
    posix::ClearLastErrorDetail();
    return false;
}

}  // namespace

int LastError() {
    return t_lastError;
}
void SetLastError(int code) {
    t_lastError = code;
}

Handle OpenDevice(const std::string& path) {
    if (posix::IsUsbPath(path))
        return posix::UsbOpen(path);
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Fail();
        return kInvalidHandle;
    }
    // No sharing: a second opener of the same device, in this or another process, is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = (errno == EWOULDBLOCK) ? EBUSY : errno;
        ::close(fd);
        t_lastError = err;
        posix::ClearLastErrorDetail();
        return kInvalidHandle;
    }
    return fd;
}

namespace {

// The code for whatever is not a regular file.
int NotRegularCode(mode_t mode) {
    if (S_ISDIR(mode))
        return kErrIsDirectory;
    if (S_ISFIFO(mode))
        return kErrIsPipe;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return kErrIsDevice;
    return S_ISREG(mode) ? 0 : kErrNotRegularFile;
}

}  // namespace

std::FILE* OpenForAppending(const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        Fail();
        return nullptr;
    }
    // Written in the ordinary way from now on.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "a");
    if (!file) {
        Fail();
        ::close(fd);
    }
    return file;
}

Handle OpenFileForReading(const std::string& path) {
    // Looked at before opening, so that no device is opened at all (opening one can have effects
    // of its own), and again on the open descriptor, which is what counts.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        Fail();
        return kInvalidHandle;
    }
    if (int code = NotRegularCode(st.st_mode)) {
        t_lastError = code;
        return kInvalidHandle;
    }
    // O_NONBLOCK: should the path have become a pipe meanwhile, the open does not wait for a
    // writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        Fail();
        return kInvalidHandle;
    }
    const int code = ::fstat(fd, &st) == 0 ? NotRegularCode(st.st_mode) : errno;
    if (code != 0) {
        ::close(fd);
        t_lastError = code;
        return kInvalidHandle;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void AdviseSequentialRead(Handle h) {
    ::posix_fadvise(static_cast<int>(h), 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::int64_t FileSize(Handle h) {
    struct stat st {};
    if (::fstat(static_cast<int>(h), &st) != 0) {
        Fail();
        return -1;
    }
    return st.st_size;
}

FileStamp StampOf(Handle h) {
    struct stat st {};
    if (::fstat(static_cast<int>(h), &st) != 0) {
        Fail();
        return {};
    }
    return {static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool Read(Handle h, void* buffer, std::uint32_t size, std::uint32_t* got, int timeoutMs) {
    *got = 0;
    if (posix::IsUsbHandle(h))
        return posix::UsbRead(h, buffer, size, got, timeoutMs);
    int fd = static_cast<int>(h);
    if (timeoutMs == kWaitForever) {
        // A port whose time-outs were set reads as the port is set up to.
        if (auto t = posix::PortTimeouts(fd))
            return posix::ReadWithTimeouts(fd, static_cast<unsigned char*>(buffer), size, got, *t);
    }
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) {
            *got = static_cast<std::uint32_t>(n);
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Fail();
        int r = posix::WaitReady(fd, POLLIN, timeoutMs);
        if (r < 0)
            return Fail();
        if (r == 0)
            return true;
    }
}

std::int64_t BytesQueuedForDevice(Handle h) {
    if (posix::IsUsbHandle(h))
        return 0;  // a libusb transfer is over when its call returns
    int queued = 0;
    return ::ioctl(static_cast<int>(h), TIOCOUTQ, &queued) == 0 && queued > 0 ? queued : 0;
}

bool Write(Handle h, const void* data, std::uint32_t size, std::uint32_t* written, int timeoutMs) {
    *written = 0;
    if (posix::IsUsbHandle(h))
        return posix::UsbWrite(h, data, size, written, timeoutMs);
    int fd = static_cast<int>(h);
    if (size == 0)
        return true;
    if (timeoutMs == kWaitForever) {
        if (auto t = posix::PortTimeouts(fd))
            return posix::WriteWithTimeouts(fd, static_cast<const unsigned char*>(data), size,
                                            written, *t);
    }
    for (;;) {
        ssize_t n = ::write(fd, data, size);
        if (n >= 0) {
            *written = static_cast<std::uint32_t>(n);
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Fail();
        int r = posix::WaitReady(fd, POLLOUT, timeoutMs);
        if (r < 0)
            return Fail();
        if (r == 0)
            return true;
    }
}

void Close(Handle h) {
    if (h == kInvalidHandle)
        return;
    if (posix::IsUsbHandle(h))
        return posix::UsbClose(h);
    posix::ForgetPortTimeouts(static_cast<int>(h));
    ::close(static_cast<int>(h));
}

}  // namespace platform
