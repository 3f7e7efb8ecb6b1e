// pellmar-cli list --watch: the initial table, then the changes the printer watch reports.
#include "cli/watch_printers.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "cli/json.h"
#include "cli/list_fields.h"
#include "cli/session.h"
#include "connection/discovery.h"
#include "connection/display_text.h"
#include "connection/printer_watch.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace cli {
namespace {

constexpr unsigned kStopPollMs = 100;

// A text line shows names and paths in their printable form, as list does: a name is the
// printer's own answer and may hold anything.
std::string TextRow(int row, const USB_PRINTER_ENTRY& p) {
    return std::to_string(row) + "\t" + DisplayText(p.szName) + "\t" + DisplayText(p.szPath);
}

std::string TextEvent(const char* event, int row, const USB_PRINTER_ENTRY& p) {
    return std::string(event) + "\t" + TextRow(row, p);
}

// The row of the printer in the table, or -1.
int RowOf(const std::vector<USB_PRINTER_ENTRY>& table, const USB_PRINTER_ENTRY& p) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (std::string(table[i].szName) == p.szName && std::string(table[i].szPath) == p.szPath)
            return static_cast<int>(i);
    return -1;
}

// Prints the lines of a watch, one at a time, from the caller's and the watch's threads.
class WatchOutput {
public:
    WatchOutput(bool json, std::FILE* out) : m_json(json), m_out(out) {}

    // The printers found before the watch began: rows as list prints them, or "added" events.
    void Initial(const std::vector<USB_PRINTER_ENTRY>& table) {
        m_shown = table;
        for (std::size_t row = 0; row < table.size(); ++row) {
            const int r = static_cast<int>(row);
            const auto& p = table[row];
            Print(m_json ? JsonEvent("added", r, p) : TextRow(r, p));
        }
    }

    void Changes(const std::vector<PrinterChange>& changes,
                 const std::vector<USB_PRINTER_ENTRY>& now) {
        for (const auto& c : changes) {
            const bool added = c.kind == PrinterChange::Kind::Added;
            const int row = RowOf(added ? now : m_shown, c.printer);
            const char* event = added ? "added" : "removed";
            Print(m_json ? JsonEvent(event, row, c.printer) : TextEvent(event, row, c.printer));
            if (!added)
                m_members.erase(c.printer.szPath);
        }
        m_shown = now;
    }

private:
    // The fields that list --json gives, asked when the printer is first shown and kept until it
    // is removed (a printer that is gone cannot be asked).
    std::string JsonEvent(const char* event, int row, const USB_PRINTER_ENTRY& p) {
        auto it = m_members.find(p.szPath);
        if (it == m_members.end())
            it = m_members.emplace(p.szPath, DeviceIdMembers(p.szPath)).first;
        return std::string("{\"event\": \"") + event + "\", \"row\": " + std::to_string(row) +
               ", \"name\": " + JsonString(p.szName) + ", \"path\": " + JsonString(p.szPath) +
               it->second + "}";
    }
    void Print(const std::string& line) {
        std::lock_guard lock(m_mutex);
        std::fprintf(m_out, "%s\n", line.c_str());
        if (std::fflush(m_out) != 0 || std::ferror(m_out))
            m_failed = true;
    }

public:
    // The output could not be written (a reader that has gone, a full disk): the watch ends.
    bool Failed() const { return m_failed.load(); }

private:
    bool m_json;
    std::FILE* m_out;
    std::mutex m_mutex;
    std::atomic<bool> m_failed{false};
    std::vector<USB_PRINTER_ENTRY> m_shown;
    std::map<std::string, std::string> m_members;
};

}  // namespace

int WatchPrinters(CConnectionManager& manager, bool json, std::FILE* out,
                  const std::function<bool()>& stop) {
    WatchOutput output(json, out);
    CPrinterWatch watch(manager);
    output.Initial(UsbPrintersSnapshot());
    const bool started = watch.Start(
        [&](const std::vector<PrinterChange>& changes, const std::vector<USB_PRINTER_ENTRY>& now) {
            output.Changes(changes, now);
        });
    if (!started) {
        PrintError("cannot watch for printers being plugged in: " +
                   platform::ErrorText(platform::LastError()));
        return kExitFailed;
    }
    while (!stop() && !output.Failed()) platform::SleepMs(kStopPollMs);
    watch.Stop();
    return output.Failed() ? kExitFailed : kExitOk;
}

int RunListWatch(CConnectionManager& manager, bool json) {
    platform::CatchInterrupt();
    if (platform::IsTerminal(platform::StdStream::Error))
        std::fprintf(stderr, "%s: watching for printers being plugged in or removed; Ctrl+C ends\n",
                     kProgramName);
    return WatchPrinters(manager, json, stdout, [] { return platform::InterruptRequested(); });
}

}  // namespace cli
