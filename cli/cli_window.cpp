// The command line's receiver of link messages: totals stored per slot, other events queued.
#include "cli/cli_window.h"

#include <utility>

namespace cli {
namespace {

// The printer's answer kept for standard output before its sender is made to wait.
constexpr std::size_t kMaxQueuedData = 1 << 20;

}  // namespace

void CCliWindow::SendLinkMessage(std::uint32_t message, std::uintptr_t, CONNECTION_SLOT* slot) {
    if (slot && message == WM_LINK_PROGRESS) {
        // The worker waits only for this store: no allocation, no wake-up.
        const std::int64_t bytes = slot->nTotalSent.load();  // 64 bits: past 2 GiB too
        std::lock_guard lock(m_mutex);
        for (Total& t : m_totals) {
            if (t.slot == slot) {
                t.bytes = bytes;
                t.fresh = true;
                return;
            }
        }
        m_totals.push_back({slot, bytes, true});
        return;
    }
    if (slot && message == WM_LINK_DATA)
        WaitForRoom(slot);
    LinkEvent event;
    event.message = message;
    event.slot = slot;
    if (slot && message == WM_LINK_DATA) {
        std::uint32_t n = slot->nRxLen.load();
        if (n > kLinkBufferSize)
            n = kLinkBufferSize;
        event.data.assign(slot->RxBuf, slot->RxBuf + n);
    }
    Push(std::move(event));
}

void CCliWindow::PostLinkMessage(std::uint32_t message, std::uintptr_t, CONNECTION_SLOT* slot) {
    LinkEvent event;
    event.message = message;
    event.slot = slot;
    if (message == WM_LINK_ERROR) {
        event.failure = g_strLinkError.GetError();
        event.error = event.failure.text;
    }
    Push(std::move(event));
}

void CCliWindow::QueueTotal(CONNECTION_SLOT* slot) {
    for (Total& t : m_totals) {
        if (t.fresh && (slot == nullptr || t.slot == slot)) {
            LinkEvent progress;
            progress.message = WM_LINK_PROGRESS;
            progress.slot = t.slot;
            progress.bytesSent = t.bytes;
            m_events.push_back(std::move(progress));
            t.fresh = false;
        }
    }
}

// A printer that sends faster than its answer is written out (standard output goes to a pipe whose
// reader is slow) is made to wait here, and the connection's flow control holds the printer back:
// what waits stays bounded. A released slot waits no more.
void CCliWindow::WaitForRoom(CONNECTION_SLOT* slot) {
    std::unique_lock lock(m_mutex);
    while (m_queuedData > kMaxQueuedData && slot->bActive.load() != 0)
        m_room.wait_for(lock, std::chrono::milliseconds(50));
}

void CCliWindow::Push(LinkEvent event) {
    {
        std::lock_guard lock(m_mutex);
        event.at = std::chrono::steady_clock::now();
        m_queuedData += event.data.size();
        // The totals reported before this message come before it. (An error names no slot: every
        // total that is waiting comes first.)
        QueueTotal(event.slot);
        m_events.push_back(std::move(event));
    }
    m_cv.notify_one();
}

std::optional<LinkEvent> CCliWindow::TakeLocked() {
    if (m_events.empty())
        QueueTotal(nullptr);
    if (m_events.empty())
        return std::nullopt;
    LinkEvent event = std::move(m_events.front());
    m_events.pop_front();
    if (!event.data.empty()) {
        m_queuedData -= event.data.size();
        m_room.notify_all();
    }
    return event;
}

std::optional<LinkEvent> CCliWindow::Next(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, limit, [&] { return !m_events.empty(); });
    return TakeLocked();
}

std::optional<std::chrono::steady_clock::time_point> CCliWindow::Queued(
    std::uint32_t message, const CONNECTION_SLOT* slot) {
    std::lock_guard lock(m_mutex);
    for (const LinkEvent& event : m_events)
        if (event.message == message && event.slot == slot)
            return event.at;
    return std::nullopt;
}

bool CCliWindow::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_until(lock, deadline, [&] { return !m_events.empty(); });
}

void CUnitWindow::SendLinkMessage(std::uint32_t message, std::uintptr_t wParam,
                                  CONNECTION_SLOT* slot) {
    m_next.SendLinkMessage(message, wParam, slot);
}

void CUnitWindow::PostLinkMessage(std::uint32_t message, std::uintptr_t wParam,
                                  CONNECTION_SLOT* slot) {
    if (message == WM_LINK_ERROR) {
        std::lock_guard lock(m_mutex);
        m_failure = g_strLinkError.GetError();
    }
    m_next.PostLinkMessage(message, wParam, slot);
}

std::optional<LINK_ERROR> CUnitWindow::TakeFailure() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_failure, std::nullopt);
}

CCliWindow& Window() {
    static auto* window = new CCliWindow;
    return *window;
}

}  // namespace cli
