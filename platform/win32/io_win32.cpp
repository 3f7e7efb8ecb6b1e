// Win32 device and file I/O. Devices are opened for overlapped I/O, so that every read and write
// waits a bounded time and is then cancelled (CancelIoEx) with an exact count of what it moved;
// reads on named pipes wait in short slices on PeekNamedPipe. Files are read synchronously.
#include <windows.h>

#include <cerrno>
#include <chrono>

#include "platform/platform.h"
#include "platform/win32/handles_win32.h"
#include "platform/win32/pipe_ports_win32.h"

namespace platform {
namespace {

thread_local int t_lastError = 0;

bool Fail() {
    t_lastError = static_cast<int>(::GetLastError());
    return false;
}

// How long one wait for a named pipe sleeps before it looks again.
constexpr DWORD kPipePollSliceMs = 2;
// How long an open waits for a busy named pipe.
constexpr ULONGLONG kBusyPipeWaitMs = 500;

// One read or write on a device, opened for overlapped I/O: waits at most waitMs (kWaitForever:
// no limit), then cancels the call and takes what was transferred before it stopped, so a device
// that takes nothing never holds a worker for longer than its wait and no byte is counted twice.
bool Overlapped(HANDLE h, bool write, void* buffer, std::uint32_t size, std::uint32_t* done,
                int waitMs) {
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent)
        return Fail();
    BOOL ok = write ? ::WriteFile(h, buffer, size, nullptr, &ov)
                    : ::ReadFile(h, buffer, size, nullptr, &ov);
    DWORD err = ok ? 0 : ::GetLastError();
    if (!ok && err == ERROR_IO_PENDING) {
        const DWORD wait = waitMs < 0 ? INFINITE : static_cast<DWORD>(waitMs);
        if (::WaitForSingleObject(ov.hEvent, wait) != WAIT_OBJECT_0)
            ::CancelIoEx(h, &ov);
        err = 0;
    }
    DWORD n = 0;
    if (err == 0 && !::GetOverlappedResult(h, &ov, &n, TRUE))
        err = ::GetLastError();
    ::CloseHandle(ov.hEvent);
    *done = n;
    if (err == 0 || err == ERROR_OPERATION_ABORTED)
        return true;  // nothing (more) came or went in time
    t_lastError = static_cast<int>(err);
    return false;
}

// A read on a named pipe: waits in slices until bytes are there, the time is up or the pipe fails.
bool ReadPipe(HANDLE h, void* buffer, std::uint32_t size, std::uint32_t* got, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        DWORD avail = 0;
        if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr))
            return Fail();
        if (avail > 0)
            return Overlapped(h, false, buffer, avail < size ? avail : size, got, kWaitForever);
        if (Clock::now() >= deadline)
            return true;
        ::Sleep(kPipePollSliceMs);
    }
}

}  // namespace

int LastError() {
    return t_lastError;
}
void SetLastError(int code) {
    t_lastError = code;
    ::SetLastError(static_cast<DWORD>(code));
}

Handle OpenDevice(const std::string& path) {
    // A named pipe that stands in for a device (the printer emulator) serves one opener at a
    // time and is briefly busy while it turns from one opener to the next: wait for it a little,
    // as a pipe client should. Held by another program, it stays busy and the open fails.
    const ULONGLONG deadline = ::GetTickCount64() + kBusyPipeWaitMs;
    for (;;) {
        HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return FromHandle(h);
        Fail();
        const ULONGLONG now = ::GetTickCount64();
        if (t_lastError != ERROR_PIPE_BUSY || now >= deadline)
            return kInvalidHandle;
        if (!::WaitNamedPipeA(path.c_str(), static_cast<DWORD>(deadline - now)) &&
            ::GetLastError() != ERROR_SEM_TIMEOUT)
            ::Sleep(kPipePollSliceMs);
    }
}

void AdviseSequentialRead(Handle) {
    // Windows takes this hint when the file is opened (OpenFileForReading gives it).
}

std::FILE* OpenForAppending(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file)
        SetLastError(errno);
    return file;
}

Handle OpenFileForReading(const std::string& path) {
    // A directory cannot be opened as a file at all; say what it is rather than "access denied".
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        t_lastError = kErrIsDirectory;
        return kInvalidHandle;
    }
    // Files are read once from start to end: the cache manager reads ahead accordingly.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Fail();
        return kInvalidHandle;
    }
    // Only a file on a disk has an end and a size: a pipe, a console or a device such as NUL or
    // COM1 is refused.
    int code = 0;
    switch (::GetFileType(h)) {
        case FILE_TYPE_DISK: {
            BY_HANDLE_FILE_INFORMATION info{};
            if (::GetFileInformationByHandle(h, &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                code = kErrIsDirectory;
            break;
        }
        case FILE_TYPE_PIPE:
            code = kErrIsPipe;
            break;
        case FILE_TYPE_CHAR:
            code = kErrIsDevice;
            break;
        default:
            code = kErrNotRegularFile;
            break;
    }
    if (code != 0) {
        ::CloseHandle(h);
        t_lastError = code;
        return kInvalidHandle;
    }
    return FromHandle(h);
}

std::int64_t FileSize(Handle h) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(ToHandle(h), &size)) {
        Fail();
        return -1;
    }
    return size.QuadPart;
}

FileStamp StampOf(Handle h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(ToHandle(h), &info)) {
        Fail();
        return {};
    }
    FileStamp stamp;
    stamp.size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.modified = (static_cast<std::int64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                     info.ftLastWriteTime.dwLowDateTime;
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return stamp;
}

bool Read(Handle h, void* buffer, std::uint32_t size, std::uint32_t* got, int timeoutMs) {
    *got = 0;
    HANDLE handle = ToHandle(h);
    const DWORD type = ::GetFileType(handle);
    // A pipe that stands in for a port reads as the port's time-outs say.
    if (timeoutMs < 0 && type == FILE_TYPE_PIPE)
        if (auto t = win32::PipeTimeouts(handle))
            timeoutMs = win32::PipeReadWaitMs(*t, size);
    if (timeoutMs >= 0 && type == FILE_TYPE_PIPE)
        return ReadPipe(handle, buffer, size, got, timeoutMs);
    if (type != FILE_TYPE_DISK) {
        if (Overlapped(handle, false, buffer, size, got, timeoutMs))
            return true;
        // The other end of a pipe closed: end of data, as a closed FIFO reads on POSIX.
        return t_lastError == ERROR_BROKEN_PIPE && type == FILE_TYPE_PIPE && timeoutMs < 0;
    }
    DWORD n = 0;
    if (!::ReadFile(handle, buffer, size, &n, nullptr))
        return Fail();
    *got = n;
    return true;
}

// A device write waits at most timeoutMs for the device and is then cancelled, with *written the
// bytes it took (a serial port may also end it early by its own write time-out).
bool Write(Handle h, const void* data, std::uint32_t size, std::uint32_t* written, int timeoutMs) {
    *written = 0;
    if (size == 0)
        return true;
    HANDLE handle = ToHandle(h);
    if (::GetFileType(handle) != FILE_TYPE_DISK)
        return Overlapped(handle, true, const_cast<void*>(data), size, written, timeoutMs);
    DWORD n = 0;
    if (!::WriteFile(handle, data, size, &n, nullptr))
        return Fail();
    *written = n;
    return true;
}

std::int64_t BytesQueuedForDevice(Handle h) {
    DWORD errors = 0;
    COMSTAT status{};
    // A serial port tells its output queue; anything else tells nothing.
    if (!::ClearCommError(ToHandle(h), &errors, &status))
        return 0;
    return status.cbOutQue;
}

void Close(Handle h) {
    if (h == kInvalidHandle)
        return;
    win32::ForgetPipe(ToHandle(h));
    ::CloseHandle(ToHandle(h));
}

}  // namespace platform
