// Helpers of scripts/bench.sh: a fast stand-in printer that answers the identification exchange
// and then only counts the bytes it is sent, and a plain "write a chunk, sleep" loop to compare
// the paced flash with.
//
//   pellmar-bench-tools sink                 prints the device path, counts until SIGTERM/SIGINT,
//                                            then prints "<bytes> <seconds from the first data
//                                            byte to the last>" and exits
//   pellmar-bench-tools pace-loop DEV FILE MS   writes FILE to DEV in 4096-byte chunks with a
//                                            pause of MS milliseconds after each
//   pellmar-bench-tools run OUT CMD...        runs CMD; OUT gets "<elapsed s> <user+system CPU s>
//                                            <peak RSS KiB>" with microsecond resolution
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "emu_protocol.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void MakeRaw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
}

void WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Until the first data byte the protocol session answers the host; from then on every byte is
// data and is only counted.
int Sink() {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("pseudo-terminal");
        return 1;
    }
    const std::string path = ::ptsname(master);
    int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // keeps the master readable
    MakeRaw(slave);
    MakeRaw(master);
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop = 1; };  // no SA_RESTART: a blocked read returns EINTR
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);

    emu::ProtocolOptions options;
    options.text1 = "Bench";
    options.text3 = "Sink " + std::to_string(::getpid());
    options.recordAll = true;  // dd sends no identification first
    emu::ProtocolCounters counters;
    emu::Session session(options, counters);
    bool counting = false;
    unsigned long long bytes = 0;
    using Clock = std::chrono::steady_clock;
    Clock::time_point first{}, last{};
    static std::uint8_t buf[1 << 16];
    for (;;) {
        if (g_stop) {
            // Whatever the writer left in the terminal's buffer still counts.
            int fl = ::fcntl(master, F_GETFL);
            ::fcntl(master, F_SETFL, fl | O_NONBLOCK);
        }
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EIO) {  // nobody has the device open: wait a little
            if (g_stop)
                break;
            ::usleep(1000);
            continue;
        }
        if (n <= 0)
            break;
        if (counting) {
            bytes += static_cast<unsigned long long>(n);
            last = Clock::now();
            continue;
        }
        emu::Session::Output out;
        session.Feed(buf, static_cast<std::size_t>(n), emu::Session::Clock::now(), &out);
        auto replies = session.DueReplies(emu::Session::Clock::now());
        WriteAll(master, replies.data(), replies.size());
        bytes += out.data.size();
        counting = !out.data.empty();
        first = last = Clock::now();
    }
    std::printf("%llu %.6f\n", bytes, std::chrono::duration<double>(last - first).count());
    ::close(slave);
    ::close(master);
    return 0;
}

int PaceLoop(const char* device, const char* file, long ms) {
    int out = ::open(device, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    int in = ::open(file, O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        std::perror("open");
        return 1;
    }
    static std::uint8_t chunk[4096];
    const timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    for (;;) {
        ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n <= 0)
            break;
        WriteAll(out, chunk, static_cast<std::size_t>(n));
        ::nanosleep(&pause, nullptr);
    }
    ::close(in);
    ::close(out);
    return 0;
}

int Run(const char* out, char** argv) {
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    FILE* f = std::fopen(out, "w");
    if (!f)
        return 1;
    std::fprintf(f, "%.6f %.6f %ld\n", elapsed, cpu, ru.ru_maxrss);
    std::fclose(f);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "sink") == 0)
        return Sink();
    if (argc == 5 && std::strcmp(argv[1], "pace-loop") == 0)
        return PaceLoop(argv[2], argv[3], std::strtol(argv[4], nullptr, 10));
    if (argc >= 4 && std::strcmp(argv[1], "run") == 0)
        return Run(argv[2], argv + 3);
    std::fprintf(stderr, "usage: %s sink | pace-loop DEVICE FILE MS | run OUT CMD...\n", argv[0]);
    return 2;
}
