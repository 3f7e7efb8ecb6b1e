// The connection manager's life, its worker threads, CloseAllConnections and the port handles
// that two workers share.
#include "connection/manager.h"

#include <condition_variable>

#include "connection/workers.h"
#include "platform/platform.h"

USB_PRINTER_ENTRY g_UsbPrinters[kMaxUsbPrinters];
int g_nUsbPrinters = 0;

namespace {

MANAGER_OPTIONS WithoutDiscovery() {
    MANAGER_OPTIONS options;
    options.bDiscover = false;
    return options;
}

// How often a waiting CloseAllConnections looks at the workers again.
constexpr auto kStopPollSlice = std::chrono::milliseconds(5);

}  // namespace

// One worker thread. `done` is set as the thread's last step; `inSend` while the worker waits for
// a receiver to handle a sent message.
struct CConnectionManager::Worker {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> inSend{false};
};

CConnectionManager::CConnectionManager() : CConnectionManager(MANAGER_OPTIONS{}) {}

CConnectionManager::CConnectionManager(NoDiscovery) : CConnectionManager(WithoutDiscovery()) {}

CConnectionManager::CConnectionManager(MANAGER_OPTIONS options) : m_options(std::move(options)) {
    ClearSlots();
    if (m_options.bDiscover)
        EnumerateUsbPrinters();
}

CConnectionManager::~CConnectionManager() {
    ReleaseSlots();
    while (!WaitForWorkers(std::chrono::seconds(1))) {
    }
    for (auto& slot : g_ConnectionSlots) {
        CConnectionManager* self = this;
        slot.pManager.compare_exchange_strong(self, nullptr);
    }
}

void CConnectionManager::ClearSlots() {
    // Slots that another manager holds are left to it.
    for (auto& slot : g_ConnectionSlots)
        if (slot.pManager.load() == nullptr)
            slot.bActive = 0;
}

void CConnectionManager::ReleaseSlots() {
    for (auto& slot : g_ConnectionSlots) {
        CConnectionManager* owner = slot.pManager.load();
        if (owner == this || owner == nullptr)
            slot.bActive = 0;
    }
}

bool CConnectionManager::StartWorker(std::function<void()> body, CONNECTION_SLOT* slot) {
    std::lock_guard lock(m_mutex);
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    if (slot)
        slot->nWorkers.fetch_add(1, std::memory_order_acq_rel);
    try {
        w->thread = std::thread([this, w, slot, body = std::move(body)] {
            SetSendFlag(&w->inSend);
            body();
            SetSendFlag(nullptr);
            {
                std::lock_guard end(m_mutex);
                w->done.store(true);
            }
            // Counted out of the slot only once it can be joined: whoever waits for the slot's
            // workers to end joins them all at once.
            if (slot) {
                slot->nWorkers.fetch_sub(1, std::memory_order_acq_rel);
                g_slotSignal.Notify();
            }
        });
    } catch (const std::system_error&) {
        // The system has no thread to give (out of memory or of threads): the caller fails the
        // open or the transfer (kNoWorkerText).
        if (slot) {
            slot->nWorkers.fetch_sub(1, std::memory_order_acq_rel);
            g_slotSignal.Notify();
        }
        return false;
    }
    m_workers.push_back(std::move(worker));
    return true;
}

std::size_t CConnectionManager::JoinEnded() {
    std::vector<std::unique_ptr<Worker>> ended;
    std::size_t left = 0;
    {
        std::lock_guard lock(m_mutex);
        auto keep = m_workers.begin();
        for (auto& w : m_workers) {
            if (w->done.load() && w->thread.get_id() != std::this_thread::get_id())
                ended.push_back(std::move(w));
            else
                *keep++ = std::move(w);
        }
        m_workers.erase(keep, m_workers.end());
        left = m_workers.size();
    }
    for (auto& w : ended) w->thread.join();
    return left;
}

bool CConnectionManager::WaitForWorkers(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (JoinEnded() != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kStopPollSlice);
    }
    return true;
}

std::size_t CConnectionManager::WorkersNotJoined() const {
    std::lock_guard lock(m_mutex);
    return m_workers.size();
}

int CConnectionManager::RunningWorkers() const {
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto& w : m_workers) n += w->done.load() ? 0 : 1;
    return n;
}

void CConnectionManager::CloseAllConnections() {
    using Clock = std::chrono::steady_clock;
    const auto released = Clock::now();
    ReleaseSlots();
    // A worker that waits in a sent message cannot end before its receiver returns, which may be
    // the caller itself: it sees its slot released when it resumes and is joined later.
    auto busy = [this] {
        std::lock_guard lock(m_mutex);
        for (const auto& w : m_workers)
            if (!w->done.load() && !w->inSend.load())
                return true;
        return false;
    };
    const auto deadline = released + std::chrono::milliseconds(m_options.nStopLimitMs);
    while (busy() && Clock::now() < deadline) std::this_thread::sleep_for(kStopPollSlice);
    JoinEnded();
    // The pause is measured on the steady clock: a sleep may end a little early on some systems.
    const auto settled = released + std::chrono::milliseconds(m_options.nCloseSettleMs);
    for (auto now = Clock::now(); now < settled; now = Clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(settled - now);
        platform::SleepMs(static_cast<unsigned>(left.count()));
    }
}

bool CConnectionManager::CloseConnection(CONNECTION_SLOT* slot, std::uint32_t claim,
                                         std::chrono::milliseconds limit) {
    if (slot->pManager.load() == this && slot->IsActiveFor(claim))
        slot->bActive = 0;
    // Once another open has claimed the slot, its count holds that claim's workers as well.
    const bool ended = g_slotSignal.WaitFor(
        limit, [&] { return slot->nWorkers.load() == 0 || slot->nClaim.load() != claim; });
    JoinEnded();
    return ended;
}

void CConnectionManager::SharePortHandle(platform::Handle h, int users) {
    std::lock_guard lock(m_mutex);
    m_portUsers[h] += users;
}

void CConnectionManager::ReleasePortHandle(platform::Handle h) {
    {
        std::lock_guard lock(m_mutex);
        auto it = m_portUsers.find(h);
        if (it != m_portUsers.end()) {
            if (--it->second > 0)
                return;
            m_portUsers.erase(it);
        }
    }
    platform::Close(h);
}

const MANAGER_OPTIONS& SlotOptions(const CONNECTION_SLOT* slot) {
    static const MANAGER_OPTIONS kDefaults;
    const CConnectionManager* manager = slot->pManager.load();
    return manager ? manager->Options() : kDefaults;
}

bool StartSlotWorker(unsigned (*entry)(CONNECTION_SLOT*), CONNECTION_SLOT* slot) {
    return slot->pManager.load()->StartWorker([entry, slot] { entry(slot); }, slot);
}
