// Named-pipe stand-in device. One thread serves the openers in the order they came: the next pipe
// instance is listening while the present one is served, so a program that closes and at once
// reopens the device always finds it, and bytes of successive openers never interleave.
#include <windows.h>

#include <stdexcept>

#include "support/pipe_device.h"

namespace {

std::atomic<int> g_pipeCount{0};
constexpr DWORD kPipeBufferSize = 64 * 1024;

// A pipe instance that waits for its opener without blocking the server thread.
struct Instance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED ov{};
    bool connected = false;

    // Creates an overlapped, byte-mode instance and starts its connect at once. The connect either
    // completes on the spot, reports ERROR_PIPE_CONNECTED (an opener arrived between creation and
    // connect), or stays pending until the manual-reset event signals.
    bool Create(const std::string& path) {
        pipe = ::CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0,
                                  nullptr);
        if (pipe == INVALID_HANDLE_VALUE)
            return false;
        event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ov = {};
        ov.hEvent = event;
        if (::ConnectNamedPipe(pipe, &ov))
            connected = true;
        else if (::GetLastError() == ERROR_PIPE_CONNECTED)
            connected = true;
        return true;
    }
    // True once an opener has connected; waits at most `ms`.
    bool WaitConnected(DWORD ms) {
        if (connected)
            return true;
        // On a timeout the connect stays pending and `connected` stays false, so the next call
        // waits on the same event again.
        if (::WaitForSingleObject(event, ms) != WAIT_OBJECT_0)
            return false;
        DWORD unused = 0;
        // The event has already signalled, so the result is fetched without waiting.
        connected = ::GetOverlappedResult(pipe, &ov, &unused, FALSE) != FALSE;
        return connected;
    }
    void Close() {
        if (pipe != INVALID_HANDLE_VALUE) {
            // A pending connect still uses `ov` and the event, so it is cancelled and waited out
            // before the handles are closed.
            if (!connected) {
                DWORD unused = 0;
                ::CancelIoEx(pipe, &ov);
                ::GetOverlappedResult(pipe, &ov, &unused, TRUE);
            }
            ::DisconnectNamedPipe(pipe);
            ::CloseHandle(pipe);
        }
        if (event)
            ::CloseHandle(event);
        // Resetting the fields makes a second Close harmless and lets the instance be reused.
        pipe = INVALID_HANDLE_VALUE;
        event = nullptr;
        connected = false;
    }
};

// One overlapped read or write on the instance, waited for to its end.
bool Transfer(Instance& in, void* buf, DWORD size, DWORD* done, bool write) {
    // A fresh OVERLAPPED is used with the instance's event. The event is reset first, so a
    // leftover signal from the connect cannot end the wait early.
    OVERLAPPED ov{};
    ov.hEvent = in.event;
    ::ResetEvent(in.event);
    BOOL ok = write ? ::WriteFile(in.pipe, buf, size, nullptr, &ov)
                    : ::ReadFile(in.pipe, buf, size, nullptr, &ov);
    // ERROR_IO_PENDING means the operation has started; the blocking GetOverlappedResult then
    // makes each transfer finish before the server thread goes on.
    if (!ok && ::GetLastError() != ERROR_IO_PENDING)
        return false;
    return ::GetOverlappedResult(in.pipe, &ov, done, TRUE) != FALSE;
}

}  // namespace

PipeDevice::PipeDevice(Responder responder, bool paused)
    : m_responder(std::move(responder)), m_paused(paused) {
    // The process id keeps names apart across test processes, and the counter keeps them apart
    // within one: process 1234's second device is \\.\pipe\pellmar-test-1234-1.
    m_path = "\\\\.\\pipe\\pellmar-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
             std::to_string(g_pipeCount.fetch_add(1));
    m_server = std::thread([this] { Serve(); });
    // The device is there once the first instance listens.
    for (int i = 0; i < 2000 && !m_listening.load(); ++i) ::Sleep(1);
    if (!m_listening.load())
        throw std::runtime_error("named pipe not created");
}

PipeDevice::~PipeDevice() {
    // Serve checks the flag on every pass, and its waits last only a few milliseconds.
    m_stop = true;
    if (m_server.joinable())
        m_server.join();
}

void PipeDevice::Serve() {
    // `current` is the instance being served; `next` listens meanwhile for the following opener.
    Instance current, next;
    if (!next.Create(m_path))
        return;
    m_listening = true;
    std::vector<std::uint8_t> pending;
    std::uint8_t buf[8192];
    while (!m_stop) {
        // Closing both instances makes the present opener's writes fail and leaves no pipe for
        // later opens; the thread then idles until stopped.
        if (m_hangUp) {
            current.Close();
            next.Close();
            while (!m_stop) ::Sleep(5);
            break;
        }
        // With no opener being served, the connected `next` is promoted and a new `next` created
        // at once. `pending` is cleared so the responder sees only this opener's bytes.
        if (current.pipe == INVALID_HANDLE_VALUE) {
            if (!next.WaitConnected(5))
                continue;
            current = next;
            // The handles now belong to `current`; emptying `next` keeps them from being closed
            // twice.
            next = Instance{};
            next.Create(m_path);
            pending.clear();
            ++m_openers;
            continue;
        }
        DWORD avail = 0;
        // A failing peek is taken as the opener having gone; the loop then waits for the next one.
        if (!::PeekNamedPipe(current.pipe, nullptr, 0, nullptr, &avail, nullptr)) {
            current.Close();  // the opener closed the device
            continue;
        }
        // Peeking consumes nothing, so while paused the bytes stay in the 64 KiB pipe buffer, and
        // once it is full the writer blocks.
        if (avail == 0 || m_paused) {
            ::Sleep(1);
            continue;
        }
        // Reading no more than is available keeps ReadFile from waiting for more.
        DWORD want = avail < sizeof buf ? avail : static_cast<DWORD>(sizeof buf);
        const long long limit = m_hangUpAfter.load();
        // The read is trimmed so the total never passes the limit: with limit 100, 90 received and
        // 30 available, `want` becomes 10.
        if (limit >= 0) {
            std::lock_guard lock(m_mutex);
            const long long left = limit - static_cast<long long>(m_received.size());
            if (left < static_cast<long long>(want))
                want = static_cast<DWORD>(left > 0 ? left : 0);
        }
        DWORD got = 0;
        if (want > 0 && !Transfer(current, buf, want, &got, false)) {
            current.Close();
            continue;
        }
        {
            std::lock_guard lock(m_mutex);
            m_received.insert(m_received.end(), buf, buf + got);
            if (limit >= 0 && static_cast<long long>(m_received.size()) >= limit)
                m_hangUp = true;
        }
        // The responder sees all unconsumed bytes of this opener, not just this read; a non-empty
        // reply is written before reading goes on.
        if (m_responder) {
            pending.insert(pending.end(), buf, buf + got);
            std::vector<std::uint8_t> reply = m_responder(pending);
            DWORD sent = 0;
            if (!reply.empty())
                Transfer(current, reply.data(), static_cast<DWORD>(reply.size()), &sent, true);
        }
    }
    current.Close();
    next.Close();
}

bool PipeDevice::WaitForBytes(std::size_t n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(m_mutex);
            if (m_received.size() >= n)
                return true;
        }
        ::Sleep(5);
    }
    return false;
}

std::vector<std::uint8_t> PipeDevice::Received() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy taken under the lock, so the caller's snapshot is not changed by the server
    // thread.
    return m_received;
}
