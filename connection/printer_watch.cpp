// The printer watch: hotplug notifications in, discovery on the watch's thread, changes out.
#include "connection/printer_watch.h"

#include <algorithm>
#include <cstring>

#include "connection/discovery.h"

namespace {

// Two entries are the same printer only when both name and path match. A printer whose path
// changes shows up as one removal and one addition.
bool SamePrinter(const USB_PRINTER_ENTRY& a, const USB_PRINTER_ENTRY& b) {
    return std::strcmp(a.szName, b.szName) == 0 && std::strcmp(a.szPath, b.szPath) == 0;
}

bool Contains(const std::vector<USB_PRINTER_ENTRY>& table, const USB_PRINTER_ENTRY& printer) {
    return std::any_of(table.begin(), table.end(),
                       [&](const USB_PRINTER_ENTRY& p) { return SamePrinter(p, printer); });
}

}  // namespace

// All removals come first, then all additions, each in table order. For example, before {A, B} and
// after {B, C} gives Removed A, then Added C. An entry listed twice yields two changes.
std::vector<PrinterChange> ComparePrinterTables(const std::vector<USB_PRINTER_ENTRY>& before,
                                                const std::vector<USB_PRINTER_ENTRY>& after) {
    std::vector<PrinterChange> changes;
    for (const auto& p : before)
        if (!Contains(after, p))
            changes.push_back({PrinterChange::Kind::Removed, p});
    for (const auto& p : after)
        if (!Contains(before, p))
            changes.push_back({PrinterChange::Kind::Added, p});
    return changes;
}

CPrinterWatch::CPrinterWatch(CConnectionManager& manager) : CPrinterWatch(manager, Timing{}) {}

CPrinterWatch::CPrinterWatch(CConnectionManager& manager, Timing timing)
    : m_manager(manager), m_timing(timing) {}

// Stopping joins the thread before the members it uses are destroyed.
CPrinterWatch::~CPrinterWatch() {
    Stop();
}

// Stop runs first, so a second Start never leaves an older thread running. If the hotplug source
// fails to start, Start returns false and no thread is created.
bool CPrinterWatch::Start(Callback callback) {
    Stop();
    m_callback = std::move(callback);
    m_known = UsbPrintersSnapshot();
    {
        std::lock_guard lock(m_mutex);
        m_stop = false;
        m_pending = false;
        m_secondPassAt = Clock::time_point::max();
    }
    // A notification only marks work as pending; discovery itself runs on the watch's thread.
    if (!m_hotplug.Start([this](const platform::HotplugEvent&) { Poke(); }))
        return false;
    m_thread = std::thread([this] { Run(); });
    // A printer plugged in after the table was made and before the notifications began would
    // never be noticed: one discovery runs now that they come.
    Poke();
    return true;
}

// Safe to call twice: after the first join, the thread is no longer joinable.
void CPrinterWatch::Stop() {
    m_hotplug.Stop();
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

// Each notice moves m_lastNotice forward and restarts the settle wait, so a burst of notices leads
// to one discovery.
void CPrinterWatch::Poke() {
    {
        std::lock_guard lock(m_mutex);
        m_pending = true;
        m_lastNotice = Clock::now();
    }
    m_cv.notify_all();
}

// Waits until discovery is due (the notifications have settled, or the second pass is due);
// false when the watch stops.
bool CPrinterWatch::WaitForWork(std::unique_lock<std::mutex>& lock) {
    // With a settle of 200 ms and notices at 0 and 150 ms, discovery is due at 350 ms. A second
    // pass is then set for secondPass later, and it runs only if no notice is pending by then.
    for (;;) {
        if (m_stop)
            return false;
        const auto now = Clock::now();
        if (m_pending && now - m_lastNotice >= m_timing.settle) {
            m_pending = false;
            m_secondPassAt = now + m_timing.secondPass;
            return true;
        }
        if (!m_pending && now >= m_secondPassAt) {
            m_secondPassAt = Clock::time_point::max();
            return true;
        }
        const auto until = m_pending ? m_lastNotice + m_timing.settle : m_secondPassAt;
        // With no deadline pending, the loop waits until Poke or Stop notifies it.
        if (until == Clock::time_point::max())
            m_cv.wait(lock);
        else
            m_cv.wait_until(lock, until);
    }
}

void CPrinterWatch::Run() {
    std::unique_lock lock(m_mutex);
    // The lock is released during discovery so that Poke and Stop never wait on it. A stop that
    // arrives meanwhile is seen once the lock is taken again.
    while (WaitForWork(lock)) {
        lock.unlock();
        Rediscover();
        lock.lock();
    }
}

// After Start, only the watch's thread touches m_known. The callback receives the changes and the
// whole new table, and only when something changed.
void CPrinterWatch::Rediscover() {
    std::vector<USB_PRINTER_ENTRY> now = m_manager.RediscoverUsbPrinters();
    std::vector<PrinterChange> changes = ComparePrinterTables(m_known, now);
    m_known = now;
    if (!changes.empty() && m_callback)
        m_callback(changes, now);
}
