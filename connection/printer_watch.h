// Following the USB printers as they are plugged in and removed: the platform's hotplug watcher
// says that something changed, and the watch's own thread runs discovery again (once the burst of
// notifications has settled, and once more a little later for a printer that is slow to answer)
// and tells which printers came and which went.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "connection/manager.h"
#include "platform/hotplug.h"

struct PrinterChange {
    enum class Kind { Added, Removed };
    Kind kind = Kind::Added;
    USB_PRINTER_ENTRY printer{};
};

class CPrinterWatch {
public:
    // Called on the watch's thread after every discovery that changed the table: the changes
    // (removals first) and the whole table as it is now.
    using Callback = std::function<void(const std::vector<PrinterChange>& changes,
                                        const std::vector<USB_PRINTER_ENTRY>& printers)>;

    // Times of the watch: how long notifications must have been quiet before discovery runs, and
    // when the second pass comes after that.
    struct Timing {
        std::chrono::milliseconds settle{300};
        std::chrono::milliseconds secondPass{2000};
    };

    explicit CPrinterWatch(CConnectionManager& manager);
    CPrinterWatch(CConnectionManager& manager, Timing timing);
    // Stops the watch.
    ~CPrinterWatch();
    CPrinterWatch(const CPrinterWatch&) = delete;
    CPrinterWatch& operator=(const CPrinterWatch&) = delete;

    // Starts from the printer table as it is, and runs discovery once as soon as notifications
    // come (for a printer plugged in meanwhile). False when the system's notifications cannot be
    // had (platform::LastError() tells why).
    bool Start(Callback callback);
    // Ends the watch and joins its thread; no callback runs once it has returned. Never call it
    // from the callback.
    void Stop();
    // Asks for discovery now, as a notification would (a front end that held changes back).
    void Poke();

private:
    using Clock = std::chrono::steady_clock;
    void Run();
    bool WaitForWork(std::unique_lock<std::mutex>& lock);
    void Rediscover();

    CConnectionManager& m_manager;
    Timing m_timing;
    Callback m_callback;
    platform::CHotplugWatcher m_hotplug;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    Clock::time_point m_lastNotice{};
    bool m_pending = false;
    Clock::time_point m_secondPassAt = Clock::time_point::max();
    std::vector<USB_PRINTER_ENTRY> m_known;
    std::thread m_thread;
};

// The printers of `after` that `before` lacks (Added) and those of `before` that `after` lacks
// (Removed), removals first; a printer is the same when its name and device path are.
std::vector<PrinterChange> ComparePrinterTables(const std::vector<USB_PRINTER_ENTRY>& before,
                                                const std::vector<USB_PRINTER_ENTRY>& after);
