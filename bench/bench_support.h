// Shared pieces of the benchmarks: a receiver that ignores every message, a slot claimed for a
// send thread the way OpenConnection claims one, and the process's CPU time.
#pragma once

#include <sys/resource.h>

#include "connection/manager.h"
#include "connection/slots.h"

class NullWindow final : public INotifyWindow {
public:
    void SendLinkMessage(std::uint32_t, std::uintptr_t, CONNECTION_SLOT*) override {}
    void PostLinkMessage(std::uint32_t, std::uintptr_t, CONNECTION_SLOT*) override {}
};

inline double ProcessCpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Claims slot 0 for a USB send thread on `device`, owned by `manager`, as OpenConnection would;
// the thread is started by the caller.
inline CONNECTION_SLOT& ClaimSendSlot(CConnectionManager& manager, INotifyWindow& window,
                                      platform::Handle device) {
    CONNECTION_SLOT& slot = g_ConnectionSlots[0];
    slot.nClaim.fetch_add(1);
    slot.bActive = 1;
    slot.hWndNotify = &window;
    slot.hDevice.store(device);
    slot.bSending = 0;
    slot.pManager.store(&manager);
    return slot;
}
