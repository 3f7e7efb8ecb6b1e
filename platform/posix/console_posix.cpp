// Console services on POSIX: isatty, SIGINT/SIGTERM/SIGHUP caught into a flag, SIGPIPE ignored,
// poll() on standard input and what it still holds, writes to standard output that a stop can cut.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/console.h"
#include "platform/platform.h"

namespace platform {
namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void OnInterrupt(int sig) {
    g_interrupted.store(true);
    // The next one ends the process, in case the clean stop itself is stuck.
    ::signal(sig, SIG_DFL);
}

}  // namespace

bool IsTerminal(StdStream stream) {
    int fd = stream == StdStream::Input ? 0 : stream == StdStream::Output ? 1 : 2;
    return ::isatty(fd) == 1;
}

void CatchInterrupt() {
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal or a dropped remote session stops the program the same clean way.
    ::sigaction(SIGHUP, &sa, nullptr);
}

bool InterruptRequested() {
    return g_interrupted.load();
}

void SetBinaryStandardStreams() {}

void KeepStandardStreamsTaken() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Read-only, so that a write to a missing output still fails (EBADF) and is reported.
        const int taken = ::open("/dev/null", O_RDONLY);
        if (taken >= 0 && taken != fd) {
            ::dup2(taken, fd);
            ::close(taken);
        }
    }
}

void IgnoreBrokenPipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

std::size_t WriteStandardOutput(const void* data, std::size_t size) {
    constexpr int kOutputSliceMs = 100;
    std::fflush(stdout);
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        pollfd pfd{1, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, kOutputSliceMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            if (InterruptRequested())
                return done;
            continue;
        }
        // A pipe that has room takes PIPE_BUF bytes without waiting.
        const ssize_t n =
            ready < 0 ? -1 : ::write(1, bytes + done, std::min<std::size_t>(size - done, PIPE_BUF));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            // Failed: the C library writes the rest, fails the same way and keeps the error.
            done += std::fwrite(bytes + done, 1, size - done, stdout);
            std::fflush(stdout);
            return done;
        }
    }
    return done;
}

std::int64_t StandardInputPending() {
    struct stat st {};
    if (::fstat(0, &st) != 0)
        return -1;
    if (S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(0, 0, SEEK_CUR);
        return at < 0 ? -1 : std::max<std::int64_t>(0, st.st_size - at);
    }
    int waiting = 0;
    if ((S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) && ::ioctl(0, FIONREAD, &waiting) == 0)
        return waiting;
    return -1;
}

InputStatus ReadStandardInput(void* buffer, std::uint32_t size, std::uint32_t* got, int timeoutMs) {
    *got = 0;
    pollfd p{0, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r == 0 || (r < 0 && errno == EINTR))
        return InputStatus::NoData;
    if (r < 0) {
        SetLastError(errno);
        return InputStatus::Error;
    }
    ssize_t n = ::read(0, buffer, size);
    if (n > 0) {
        *got = static_cast<std::uint32_t>(n);
        return InputStatus::Data;
    }
    if (n == 0)
        return InputStatus::End;
    if (errno == EINTR || errno == EAGAIN)
        return InputStatus::NoData;
    SetLastError(errno);
    return InputStatus::Error;
}

}  // namespace platform
