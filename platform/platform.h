// The operating-system services the connection module uses: device and file I/O, error codes and
// their texts, sleeping and the clock. One implementation per OS lives in posix/ and win32/.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// An open device, port or file. On POSIX a file descriptor, on Windows a HANDLE.
using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

// Waits forever in Read/Write when passed as the time-out.
inline constexpr int kWaitForever = -1;

// Opens a device path for reading and writing, exclusively (no other opener may share it), so
// that every Read and Write on it waits at most its time-out (on Windows the device is opened for
// overlapped I/O and a call that runs out of time is cancelled). Returns kInvalidHandle on
// failure; LastError() then tells why.
Handle OpenDevice(const std::string& path);

// Opens an existing regular file for reading, the source of a transfer. Never waits (a pipe with
// no writer cannot hold it up) and refuses whatever is not a regular file: a directory, a pipe, a
// device (/dev/zero, a console) or a socket, each with its own code (kErrIsDirectory, ...), so
// that nothing endless or unsized is streamed to a printer. Returns kInvalidHandle on failure;
// LastError() then tells why.
Handle OpenFileForReading(const std::string& path);

// Opens a file to append lines to (created when missing), without waiting: a FIFO that no program
// reads is refused at once instead of holding the caller for ever. Null with LastError() set on
// failure.
std::FILE* OpenForAppending(const std::string& path);

// Tells the system that an open file will be read once from start to end, so that it reads ahead.
// Only a hint: nothing fails when the system takes no notice.
void AdviseSequentialRead(Handle h);

// The system's own error codes for sources that are not regular files, and for a file that
// changed while it was being sent. ErrorText() gives their texts. They lie in the range that the
// systems leave to applications, so they never clash with a system code.
inline constexpr int kErrIsDirectory = 0x20000001;
inline constexpr int kErrIsPipe = 0x20000002;
inline constexpr int kErrIsDevice = 0x20000003;
inline constexpr int kErrNotRegularFile = 0x20000004;
inline constexpr int kErrFileChanged = 0x20000005;
// A device path that names a regular file: refused before anything is written to it.
inline constexpr int kErrNotADevice = 0x20000006;

// True for the codes above that say a source is not a regular file.
bool IsNotRegularFile(int code);

// Size in bytes of an open file, or -1 when it cannot be told.
std::int64_t FileSize(Handle h);

// What tells whether an open file was changed: its size and its last-modified time; and which
// file it is (two opens of one path compare unequal when the path was given another file).
struct FileStamp {
    std::int64_t size = -1;
    std::int64_t modified = 0;  // in the system's own units; only compared
    std::uint64_t volume = 0, index = 0;
    bool operator==(const FileStamp& o) const {
        return size == o.size && modified == o.modified && volume == o.volume && index == o.index;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};
// The stamp of an open file (size -1 when it cannot be told). A transfer takes one before its
// first read and one after its last: when they differ, the file changed while it was being sent
// and what the printer received is not the file (report kErrFileChanged).
FileStamp StampOf(Handle h);

// One read of at most `size` bytes. Waits at most `timeoutMs` (kWaitForever: no limit) for the
// first byte. Returns false on an error (LastError() tells it); true otherwise, with *got = 0 when
// nothing came in time or at end of file.
bool Read(Handle h, void* buffer, std::uint32_t size, std::uint32_t* got,
          int timeoutMs = kWaitForever);

// One write of at most `size` bytes. Waits at most `timeoutMs` for the device to take anything.
// Returns false on an error; true otherwise, with *written the bytes taken, which may be fewer
// than `size` (0 when the device took nothing in time).
bool Write(Handle h, const void* data, std::uint32_t size, std::uint32_t* written,
           int timeoutMs = kWaitForever);

// Writes the whole buffer, retrying partial writes. `keepGoing` is asked after every wait of at
// most `sliceMs` in which the device took nothing; when it says no, the write stops early. Returns
// false on an error; *written holds the bytes taken either way.
template <typename KeepGoing>
bool WriteAll(Handle h, const void* data, std::uint32_t size, std::uint32_t* written, int sliceMs,
              KeepGoing keepGoing) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    *written = 0;
    while (*written < size) {
        std::uint32_t n = 0;
        if (!Write(h, bytes + *written, size - *written, &n, sliceMs))
            return false;
        *written += n;
        if (n == 0 && !keepGoing())
            return true;
    }
    return true;
}

void Close(Handle h);

// Bytes written to the device that still wait in this system's output queue (a terminal's or a
// serial port's) and so have not reached it; 0 when none or when that cannot be known.
std::int64_t BytesQueuedForDevice(Handle h);

// The error code of this thread's last failed platform call (errno on POSIX, GetLastError() on
// Windows), and the system's own text for a code.
int LastError();
void SetLastError(int code);
std::string ErrorText(int code);
// What this thread's last failure with `code` means for the user beyond the system's text (who
// holds a busy printer, that it was disconnected, ...); empty when the platform has nothing to add.
std::string ErrorDetail(int code);

// True for the codes by which a device says it cannot be read at all (a one-way printer).
bool IsReadNotSupported(int code);

// The system's code for an operation that ran out of time (ETIMEDOUT, ERROR_TIMEOUT).
int TimedOutError();

// True for the codes of "someone else holds the device" and "you may not open the device".
bool IsDeviceBusy(int code);
bool IsAccessDenied(int code);

// How a user gets the right to open printer devices on this system, for error messages
// (e.g. "membership of the lp group").
const char* PrinterAccessHint();

// The separator of the device path lists in PELLMAR_DEVICES (':' on POSIX, ';' on Windows).
char PathListSeparator();

void SleepMs(unsigned milliseconds);

// Sleeps until the monotonic clock reaches `deadline`; returns at once when it has passed already.
// Never returns early.
void SleepUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace platform
