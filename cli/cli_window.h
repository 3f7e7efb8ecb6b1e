// The command line's receiver of link messages. A sent message is handled on the worker's thread,
// under the receiver's lock, while the worker waits: a progress message only stores the slot's
// total (no queue entry, no wake-up of the main thread), the other messages are queued with what
// they show (the received bytes; for a posted error the record of the moment). The main thread
// waits on the queue, takes the events and does the rest (printing, CloseAllConnections).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/slots.h"

namespace cli {

struct LinkEvent {
    std::uint32_t message = 0;
    CONNECTION_SLOT* slot = nullptr;
    std::int64_t bytesSent = 0;      // WM_LINK_PROGRESS: the slot's total after the chunk
    std::vector<std::uint8_t> data;  // WM_LINK_DATA: the bytes received
    std::string error;               // WM_LINK_ERROR: the module's text when it was posted
    LINK_ERROR failure;              // WM_LINK_ERROR: the whole record (kind, text, code)
    // When the message came (it may be taken much later, behind the printer's answer).
    std::chrono::steady_clock::time_point at;
};

class CCliWindow final : public INotifyWindow {
public:
    void SendLinkMessage(std::uint32_t message, std::uintptr_t wParam,
                         CONNECTION_SLOT* lParam) override;
    void PostLinkMessage(std::uint32_t message, std::uintptr_t wParam,
                         CONNECTION_SLOT* lParam) override;

    // Takes the oldest event, waiting for one at most `limit`. A total stored since the last look
    // comes as a WM_LINK_PROGRESS event; before any other event of its slot, so the order of the
    // messages is kept (only totals that nobody looked at are merged).
    std::optional<LinkEvent> Next(std::chrono::milliseconds limit);
    // When the oldest waiting `message` of `slot` came, if one waits (it may wait behind much of
    // the printer's answer).
    std::optional<std::chrono::steady_clock::time_point> Queued(std::uint32_t message,
                                                                const CONNECTION_SLOT* slot);
    // Waits until an event other than progress is queued, at most until `deadline`. True when one
    // is.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);
    // Hands every event that is waiting to `handle`, oldest first, without waiting.
    template <typename Handle>
    void Drain(Handle handle) {
        while (auto event = Next(std::chrono::milliseconds(0))) handle(*event);
    }

private:
    // The latest total of a slot's transfer; `fresh` until the main thread has taken it.
    struct Total {
        CONNECTION_SLOT* slot = nullptr;
        std::int64_t bytes = 0;
        bool fresh = false;
    };
    void Push(LinkEvent event);
    void WaitForRoom(CONNECTION_SLOT* slot);
    void QueueTotal(CONNECTION_SLOT* slot);  // with the lock held
    std::optional<LinkEvent> TakeLocked();   // with the lock held

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<LinkEvent> m_events;
    std::size_t m_queuedData = 0;  // bytes of WM_LINK_DATA events waiting
    std::condition_variable m_room;
    std::vector<Total> m_totals;  // one per slot that reported progress
};

// The receiver of one transfer among several: hands every message on to the process's receiver
// and keeps the failure reported to it. A posted error names no slot; with a receiver of its own
// each transfer (and each open) knows which failure was its own.
class CUnitWindow final : public INotifyWindow {
public:
    explicit CUnitWindow(INotifyWindow& next) : m_next(next) {}
    void SendLinkMessage(std::uint32_t message, std::uintptr_t wParam,
                         CONNECTION_SLOT* lParam) override;
    void PostLinkMessage(std::uint32_t message, std::uintptr_t wParam,
                         CONNECTION_SLOT* lParam) override;
    // The failure reported to this receiver since the last call, if any.
    std::optional<LINK_ERROR> TakeFailure();

private:
    INotifyWindow& m_next;
    std::mutex m_mutex;
    std::optional<LINK_ERROR> m_failure;
};

// The one receiver of the process. It is never destroyed, so a worker that is still finishing
// when the program returns from main never reaches a dead receiver.
CCliWindow& Window();

}  // namespace cli
