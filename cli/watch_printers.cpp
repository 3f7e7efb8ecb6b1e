// pellmar-cli list --watch: the initial table, then the changes the printer watch reports.
#include "cli/watch_printers.h"

#include <mutex>
#include <string>

#include "cli/json.h"
#include "cli/session.h"
#include "connection/discovery.h"
#include "connection/printer_watch.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace cli {
namespace {

constexpr unsigned kStopPollMs = 100;

std::string JsonEvent(const char* event, int row, const USB_PRINTER_ENTRY& p) {
    return std::string("{\"event\": \"") + event + "\", \"row\": " + std::to_string(row) +
           ", \"name\": " + JsonString(p.szName) + ", \"path\": " + JsonString(p.szPath) + "}";
}

std::string TextEvent(const char* event, int row, const USB_PRINTER_ENTRY& p) {
    return std::string(event) + "\t" + std::to_string(row) + "\t" + p.szName + "\t" + p.szPath;
}

// The row of the printer in the table, or -1.
int RowOf(const std::vector<USB_PRINTER_ENTRY>& table, const USB_PRINTER_ENTRY& p) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (std::string(table[i].szName) == p.szName && std::string(table[i].szPath) == p.szPath)
            return static_cast<int>(i);
    return -1;
}

}  // namespace

int WatchPrinters(CConnectionManager& manager, bool json, std::FILE* out,
                  const std::function<bool()>& stop) {
    std::mutex outMutex;
    auto print = [&](const std::string& line) {
        std::lock_guard lock(outMutex);
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    };
    CPrinterWatch watch(manager);
    std::vector<USB_PRINTER_ENTRY> shown = UsbPrintersSnapshot();
    for (std::size_t row = 0; row < shown.size(); ++row) {
        const int r = static_cast<int>(row);
        print(json ? JsonEvent("added", r, shown[row])
                   : std::to_string(r) + "\t" + shown[row].szName + "\t" + shown[row].szPath);
    }
    const bool started = watch.Start(
        [&](const std::vector<PrinterChange>& changes, const std::vector<USB_PRINTER_ENTRY>& now) {
            for (const auto& c : changes) {
                const bool added = c.kind == PrinterChange::Kind::Added;
                const int row = RowOf(added ? now : shown, c.printer);
                const char* event = added ? "added" : "removed";
                print(json ? JsonEvent(event, row, c.printer) : TextEvent(event, row, c.printer));
            }
            shown = now;
        });
    if (!started) {
        PrintError("cannot watch for printers being plugged in: " +
                   platform::ErrorText(platform::LastError()));
        return kExitFailed;
    }
    while (!stop()) platform::SleepMs(kStopPollMs);
    watch.Stop();
    return kExitOk;
}

int RunListWatch(CConnectionManager& manager, bool json) {
    platform::CatchInterrupt();
    if (platform::IsTerminal(platform::StdStream::Error))
        std::fprintf(stderr, "%s: watching for printers being plugged in or removed; Ctrl+C ends\n",
                     kProgramName);
    return WatchPrinters(manager, json, stdout, [] { return platform::InterruptRequested(); });
}

}  // namespace cli
