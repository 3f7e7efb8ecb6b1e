// Pseudo-terminal stand-in device.
#include "support/pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

PtyDevice::PtyDevice() {
    // posix_openpt, grantpt and unlockpt must all succeed before the slave can be opened. O_NOCTTY
    // keeps the terminal from becoming the test process's controlling terminal.
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    // ptsname returns shared static storage, so its text is copied at once.
    m_path = ::ptsname(m_master);
    // The device side keeps the slave open, so the master stays readable between the opens and
    // closes of the code under test; raw mode passes every byte unchanged.
    m_slave = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(m_slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(m_slave, TCSANOW, &t);
    ::tcgetattr(m_master, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(m_master, TCSANOW, &t);
}

PtyDevice::~PtyDevice() {
    // The reader is joined before the descriptors close, so Collect never reads a closed master.
    // Its 20 ms poll bounds the wait.
    m_stop = true;
    if (m_reader.joinable())
        m_reader.join();
    // After HangUp the master is -1 and is skipped here.
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
}

void PtyDevice::StartCollecting(long long hangUpAfter) {
    m_reader = std::thread([this, hangUpAfter] { Collect(hangUpAfter); });
}

void PtyDevice::Collect(long long hangUpAfter) {
    std::uint8_t buf[8192];
    while (!m_stop) {
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        std::size_t want = sizeof buf;
        {
            std::lock_guard lock(m_mutex);
            // With a limit, a read never passes it: with limit 10000 and 9000 received, `want` is
            // 1000. At 0 left, the loop ends and the device hangs up.
            if (hangUpAfter >= 0) {
                long long left = hangUpAfter - static_cast<long long>(m_received.size());
                if (left <= 0)
                    break;
                if (static_cast<long long>(want) > left)
                    want = static_cast<std::size_t>(left);
            }
        }
        ssize_t n = ::read(m_master, buf, want);
        if (n <= 0) {
            // EIO, like EINTR and EAGAIN, only retries; end of file or any other error ends
            // collection.
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO))
                continue;
            break;
        }
        std::lock_guard lock(m_mutex);
        m_received.insert(m_received.end(), buf, buf + n);
    }
    // The hang-up comes only with a limit and not during destruction, so a read error with a limit
    // also hangs up.
    if (hangUpAfter >= 0 && !m_stop)
        HangUp();
}

bool PtyDevice::WaitForBytes(std::size_t n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(m_mutex);
            if (m_received.size() >= n)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::vector<std::uint8_t> PtyDevice::Received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

void PtyDevice::Reply(const std::vector<std::uint8_t>& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // Partial writes advance `off` until every byte has gone; a failing write gives up
        // silently.
        ssize_t n = ::write(m_master, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += static_cast<std::size_t>(n);
    }
}

std::size_t PtyDevice::ReplyWithin(const std::vector<std::uint8_t>& bytes,
                                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t off = 0;
    while (off < bytes.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The deadline is checked on every pass; each poll waits at most 50 ms or the time left.
        if (left.count() <= 0)
            break;
        pollfd p{m_master.load(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50))) <= 0)
            continue;
        // One byte at a time: a pseudo-terminal that polls writable takes at least one without
        // blocking.
        const ssize_t n = ::write(m_master, bytes.data() + off, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        off += static_cast<std::size_t>(n);
    }
    return off;
}

void PtyDevice::HangUp() {
    // Closing the master while the slave stays open makes writes on the slave fail with EIO.
    int m = m_master.exchange(-1);
    if (m >= 0)
        ::close(m);
    if (m_slave >= 0) {
        ::close(m_slave);
        // Clearing the descriptor keeps the destructor from closing it a second time.
        m_slave = -1;
    }
}
