// flash --station: printers plugged in become units; each is flashed once per plug-in, up to the
// ten slots at once, and ends in a result line (and a log line); a summary ends the run.
#include "cli/station.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "cli/cli_window.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "cli/transfers.h"
#include "connection/discovery.h"
#include "connection/display_text.h"
#include "connection/printer_watch.h"
#include "platform/console.h"
#include "platform/device_id.h"
#include "platform/platform.h"

namespace cli {
namespace {

// A printer that is busy just after it was plugged in (discovery or the print system looking at
// it) is tried again this often, for this long after it was seen.
constexpr double kRetryEvery = 0.5;
constexpr double kRetryFor = 5.0;
// How long a finished unit's worker may take to let go of the device.
constexpr auto kWorkerEndLimit = std::chrono::seconds(10);
// With no transfer running, the loop still looks at Ctrl+C and the plug-ins this often.
constexpr auto kIdleLook = std::chrono::milliseconds(100);
constexpr long long kMaxCount = 1000000000;
using State = Transfer::State;

USB_PRINTER_ENTRY Entry(const std::string& name, const std::string& path) {
    USB_PRINTER_ENTRY entry{};
    name.copy(entry.szName, sizeof entry.szName - 1);
    path.copy(entry.szPath, sizeof entry.szPath - 1);
    return entry;
}

std::int64_t NowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

const char* ResultWord(const Transfer& t) {
    switch (t.state) {
        case State::Done:
            return "ok";
        case State::Stopped:
            return "STOPPED";
        default:
            return "FAILED";
    }
}

// What went wrong, for the result line and the log.
std::string ErrorOf(const Transfer& t) {
    if (t.state == State::Stopped)
        return "stopped by the user before the whole file was sent; the printer holds an "
               "incomplete file";
    return t.error.empty() ? std::string("the transfer failed") : t.error;
}

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

// A printer plugged in that waits for its flash.
struct Plugged {
    USB_PRINTER_ENTRY printer{};
    double seen = 0;       // when the station learned of it
    double notBefore = 0;  // a busy printer is tried again then
};

// What the station keeps of a unit beside its transfer.
struct Unit {
    int number = 0;
    std::optional<std::string> serial;
    std::unique_ptr<CUnitWindow> window;
    bool removed = false;    // the watch said it was removed while it ran
    bool replugged = false;  // ... and then that it was plugged in again
};

class CStation {
public:
    CStation(CConnectionManager& manager, const StationOptions& options, std::FILE* out)
        : m_manager(manager),
          m_options(options),
          m_out(out),
          m_view(options.terminal, stderr),
          m_watch(manager) {}

    bool Start();
    // The count is reached, or a line could not be written (no unit starts after that), and no
    // unit runs.
    bool Finished() const {
        const bool enough = m_options.count > 0 && m_finished >= m_options.count;
        return (enough || !m_writeFailure.empty()) && m_live.empty();
    }
    void Step();
    void Stop();
    int Summary();

private:
    void TakeChanges();
    void Plug(const USB_PRINTER_ENTRY& printer);
    void Unplug(const USB_PRINTER_ENTRY& printer);
    void StartWaiting();
    bool TryStart(Plugged& plugged);
    bool LiveAt(const std::string& path) const;
    void EndFinished();
    void EndUnit(Transfer& t, bool workersEnded);
    std::string Describe(const Transfer& t, const Unit& unit) const;
    void Report(const Transfer& t, const Unit& unit);
    void Log(const Transfer& t, const Unit& unit);
    void Note(const std::string& text);
    void CheckWritten(std::FILE* file, const char* what);
    bool JustFlashed(const Plugged& plugged, const std::optional<std::string>& serial);
    void Retire(const Transfer& t, Unit& unit);

    CConnectionManager& m_manager;
    StationOptions m_options;
    std::FILE* m_out;
    ProgressView m_view;
    CPrinterWatch m_watch;
    std::mutex m_changesMutex;
    std::vector<PrinterChange> m_changes;          // from the watch's thread
    std::map<std::string, std::string> m_plugged;  // path -> name of the units of this plug-in
    std::deque<Plugged> m_waiting;
    std::vector<Transfer> m_live;
    std::map<std::string, Unit> m_units;  // by path: one live unit per device path
    // Receivers that a worker may still report to (after a failed open, or a worker that was
    // slow to end): kept until every worker has ended.
    std::vector<std::unique_ptr<CUnitWindow>> m_retired;
    long long m_started = 0, m_finished = 0, m_ok = 0, m_stopped = 0;
    std::string m_writeFailure;  // what could not be written ("log"), empty while all is well
    std::set<std::string> m_flashedOk;  // serial numbers of the units flashed ok
};

bool CStation::Start() {
    const bool started = m_watch.Start(
        [this](const std::vector<PrinterChange>& changes, const std::vector<USB_PRINTER_ENTRY>&) {
            std::lock_guard lock(m_changesMutex);
            m_changes.insert(m_changes.end(), changes.begin(), changes.end());
        });
    if (!started)
        return false;
    // The printers there already count as plugged in. (The watch compares with this table.)
    for (const auto& printer : UsbPrintersSnapshot()) Plug(printer);
    return true;
}

void CStation::Step() {
    TakeChanges();
    StartWaiting();
    if (AnyRunning(m_live)) {
        FollowTransfers(m_manager, m_live, m_view);
    } else {
        // Left-overs of failed opens; nothing runs that they could belong to.
        Window().WaitUntil(std::chrono::steady_clock::now() + kIdleLook);
        Window().Drain([](const LinkEvent&) {});
        m_view.Tick();
    }
    EndFinished();
}

void CStation::TakeChanges() {
    std::vector<PrinterChange> changes;
    {
        std::lock_guard lock(m_changesMutex);
        changes.swap(m_changes);
    }
    for (const auto& change : changes) {
        if (change.kind == PrinterChange::Kind::Added)
            Plug(change.printer);
        else
            Unplug(change.printer);
    }
}

void CStation::Plug(const USB_PRINTER_ENTRY& printer) {
    auto known = m_plugged.find(printer.szPath);
    if (known != m_plugged.end() && known->second == printer.szName) {
        // Still the unit of this plug-in, unless it went away while it ran.
        auto unit = m_units.find(printer.szPath);
        if (unit != m_units.end() && unit->second.removed)
            unit->second.replugged = true;
        return;
    }
    m_plugged[printer.szPath] = printer.szName;
    const double now = SteadySeconds();
    m_waiting.push_back({printer, now, now});
}

void CStation::Unplug(const USB_PRINTER_ENTRY& printer) {
    auto unit = m_units.find(printer.szPath);
    if (unit != m_units.end()) {
        // Its transfer tells whether it went: one that fails was unplugged, one that ends well
        // took the file (the watch may also miss a printer that was only busy).
        unit->second.removed = true;
        unit->second.replugged = false;
        return;
    }
    const std::string where = DisplayText(printer.szName) + " at " + DisplayText(printer.szPath);
    auto known = m_plugged.find(printer.szPath);
    if (known == m_plugged.end() || known->second != printer.szName)
        return;
    m_plugged.erase(known);
    auto waiting = std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Plugged& p) {
        return std::string(p.printer.szPath) == printer.szPath;
    });
    if (waiting == m_waiting.end()) {
        Note(where + " was unplugged.");
        return;
    }
    m_waiting.erase(waiting);
    Note(where + " was removed before it was flashed.");
}

bool CStation::LiveAt(const std::string& path) const {
    return m_units.count(path) != 0;
}

void CStation::StartWaiting() {
    if (!m_writeFailure.empty())
        return;
    const double now = SteadySeconds();
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (m_live.size() >= static_cast<std::size_t>(kSlotCount) ||
            (m_options.count > 0 && m_started >= m_options.count))
            return;
        if (now < it->notBefore || LiveAt(it->printer.szPath)) {
            ++it;
            continue;
        }
        if (TryStart(*it))
            it = m_waiting.erase(it);
        else
            ++it;
    }
}

// Opens the unit's slot and starts its flash; true when the printer is done with (started, or
// failed for good), false when it is to be tried again.
bool CStation::TryStart(Plugged& plugged) {
    Transfer t;
    t.name = plugged.printer.szName;
    t.path = plugged.printer.szPath;
    t.openAs = t.path;  // never a namesake: units of one model share their name
    t.size = m_options.size;
    Unit unit;
    unit.window = std::make_unique<CUnitWindow>(Window());
    t.window = unit.window.get();
    // Asked before the open: an open slot holds the device.
    if (auto id = platform::ReadDeviceId(t.path))
        unit.serial = platform::ParseDeviceId(*id).serial;
    if (JustFlashed(plugged, unit.serial))
        return true;
    OpenTransfer(m_manager, m_options.file, t);
    const double now = SteadySeconds();
    const bool busy = t.kind == LinkErrorKind::Busy || t.kind == LinkErrorKind::TooManyConnections;
    if (t.state == State::Failed && busy && now - plugged.seen < kRetryFor) {
        plugged.notBefore = now + kRetryEvery;
        Retire(t, unit);
        return false;
    }
    unit.number = static_cast<int>(++m_started);
    if (t.state == State::Failed) {
        ++m_finished;
        Report(t, unit);
        Log(t, unit);
        Retire(t, unit);
        return true;
    }
    Note("#" + std::to_string(unit.number) + " " + DisplayText(t.name) + " at " +
         DisplayText(t.path) + ": flashing");
    BeginTransfer(m_manager, t, m_view);
    m_units.emplace(t.path, std::move(unit));
    m_live.push_back(std::move(t));
    return true;
}

// Keeps a unit's receiver for as long as a worker of its slot may report to it; one whose slot
// was never opened has no worker, and goes at once (a busy unit retried all day adds none).
void CStation::Retire(const Transfer& t, Unit& unit) {
    if (t.slot)
        m_retired.push_back(std::move(unit.window));
}

// With --once, a unit with the serial number of one already flashed ok in this run (a printer that
// restarted after the flash and came back, say) is said and left alone.
bool CStation::JustFlashed(const Plugged& plugged, const std::optional<std::string>& serial) {
    if (!m_options.once || !serial || serial->empty() || m_flashedOk.count(*serial) == 0)
        return false;
    Note(DisplayText(plugged.printer.szName) + " at " + DisplayText(plugged.printer.szPath) +
         " (serial " + DisplayText(*serial) +
         ") was flashed in this run already; it is not flashed again (--once).");
    return true;
}

void CStation::EndFinished() {
    for (auto it = m_live.begin(); it != m_live.end();) {
        if (!IsOver(*it)) {
            ++it;
            continue;
        }
        // The device is closed before the unit counts as done: the next discovery may ask it.
        const bool ended = m_manager.CloseConnection(it->slot, it->claim, kWorkerEndLimit);
        EndUnit(*it, ended);
        it = m_live.erase(it);
    }
}

// Counts the unit, writes its lines and forgets it.
void CStation::EndUnit(Transfer& t, bool workersEnded) {
    ++m_finished;
    m_ok += t.state == State::Done ? 1 : 0;
    m_stopped += t.state == State::Stopped ? 1 : 0;
    if (t.progressRow >= 0)
        m_view.Drop(t.progressRow);
    auto found = m_units.find(t.path);
    Unit unit = std::move(found->second);
    m_units.erase(found);
    Report(t, unit);
    Log(t, unit);
    if (t.state == State::Done && unit.serial && !unit.serial->empty())
        m_flashedOk.insert(*unit.serial);
    if (!workersEnded)
        m_retired.push_back(std::move(unit.window));  // a worker may still report to it
    if (unit.removed && t.state != State::Done) {
        m_plugged.erase(t.path);
        if (unit.replugged)
            Plug(Entry(t.name, t.path));
    }
}

std::string CStation::Describe(const Transfer& t, const Unit& unit) const {
    return "#" + std::to_string(unit.number) + " " + ResultWord(t) + ": " + DisplayText(t.name) +
           " at " + DisplayText(t.path) +
           (unit.serial ? " (serial " + DisplayText(*unit.serial) + ")" : std::string());
}

// The unit's result line on the output: what it got, or what went wrong.
void CStation::Report(const Transfer& t, const Unit& unit) {
    char figures[96];
    if (t.state == State::Done)
        std::snprintf(figures, sizeof figures, "%lld bytes in %.1f s",
                      static_cast<long long>(t.bytes), t.seconds);
    else
        std::snprintf(figures, sizeof figures, "%lld of %lld bytes sent",
                      static_cast<long long>(t.bytes), static_cast<long long>(t.size));
    std::string line = Describe(t, unit) + ": " + figures;
    if (t.state != State::Done)
        line += ": " + ErrorOf(t);
    m_view.Clear();
    std::fprintf(m_out, "%s\n", OneLine(ShownText(line, {t.name, t.path})).c_str());
    CheckWritten(m_out, "standard output");
}

// A result that cannot be written (a full disk, a reader that has gone) ends the station: the
// units that run are finished, no other starts.
void CStation::CheckWritten(std::FILE* file, const char* what) {
    if ((std::fflush(file) == 0 && !std::ferror(file)) || !m_writeFailure.empty())
        return;
    m_writeFailure = what;
    Note(std::string("writing to the ") + what +
         " failed: no more units are started; those flashing now are finished.");
}

// The unit's JSON line in the log, written at once.
void CStation::Log(const Transfer& t, const Unit& unit) {
    if (!m_options.log)
        return;
    const bool ok = t.state == State::Done;
    char figures[96];
    std::snprintf(figures, sizeof figures, ", \"bytes\": %lld, \"seconds\": %.3f",
                  static_cast<long long>(t.bytes), t.seconds);
    const std::string line =
        "{\"time\": \"" + IsoTimeUtc(NowSeconds()) + "\", \"name\": " + JsonString(t.name) +
        ", \"path\": " + JsonString(t.path) +
        ", \"serial\": " + (unit.serial ? JsonString(*unit.serial) : std::string("null")) +
        figures + ", \"ok\": " + (ok ? "true" : "false") +
        ", \"error\": " + (ok ? std::string("null") : JsonString(ErrorOf(t))) + "}";
    std::fprintf(m_options.log, "%s\n", line.c_str());
    CheckWritten(m_options.log, "log");
}

void CStation::Note(const std::string& text) {
    m_view.Clear();
    std::fprintf(stderr, "%s: %s\n", kProgramName, ShownText(text).c_str());
    std::fflush(stderr);
}

// Ends the run: no more plug-ins, the running units stopped and reported as such.
void CStation::Stop() {
    m_watch.Stop();
    const bool ended = StopModule(m_manager);
    StopTransfers(m_live, m_view);
    for (auto& t : m_live) EndUnit(t, ended);
    m_live.clear();
    // A worker that did not end in time may still report to its receiver: those stay.
    if (!ended)
        for (auto& window : m_retired) window.release();
    m_retired.clear();
    m_view.Close();
    for (const auto& plugged : m_waiting)
        Note(DisplayText(plugged.printer.szName) + " at " + DisplayText(plugged.printer.szPath) +
             " was plugged in but not flashed.");
}

// The summary line; exit 0 only when every unit took the whole file.
int CStation::Summary() {
    const long long failed = m_finished - m_ok - m_stopped;
    std::string line = "Station: " + std::to_string(m_finished) + " unit" +
                       (m_finished == 1 ? "" : "s") + ", " + std::to_string(m_ok) + " ok, " +
                       std::to_string(failed) + " failed";
    if (m_stopped > 0)
        line += ", " + std::to_string(m_stopped) + " stopped";
    std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
    if (!m_writeFailure.empty()) {
        PrintError("the station ended early: writing to the " + m_writeFailure + " failed.",
                   "Make room for it (or write it where it can be written whole), then go on.");
        return kExitFailed;
    }
    if (m_ok == m_finished)
        return kExitOk;
    PrintError("not every unit received the whole file.",
               "Unplug the units marked FAILED or STOPPED and plug them in again while the "
               "station runs, to flash them again.");
    return kExitFailed;
}

}  // namespace

std::string IsoTimeUtc(std::int64_t secondsSinceEpoch) {
    using namespace std::chrono;
    const sys_seconds time{seconds(secondsSinceEpoch)};
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()));
    return text;
}

bool CheckStationOptions(const ParsedArgs& args, bool waitGiven, long long* count,
                         std::string* error) {
    if (!args.Has("station")) {
        for (const char* option : {"count", "log", "once"})
            if (args.Has(option))
                *error = std::string("--") + option + " goes with --station only";
        return error->empty();
    }
    for (const char* option : {"printer", "all"})
        if (args.Has(option))
            *error = std::string(
                         "--station flashes every printer plugged in; it cannot be used "
                         "with --") +
                     option;
    if (waitGiven)
        *error = "--station waits for printers by itself; it cannot be used with --wait";
    if (args.Has("count") && !ParseNumber(args.Value("count"), 1, kMaxCount, count))
        *error = "--count takes a number of units from 1 to " + std::to_string(kMaxCount);
    return error->empty();
}

int FlashStation(const ParsedArgs& args, MANAGER_OPTIONS options, long long count,
                 const std::string& file, std::int64_t size) {
    StationOptions station;
    station.file = file;
    station.size = size;
    station.count = count;
    station.once = args.Has("once");
    station.terminal = platform::IsTerminal(platform::StdStream::Error);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> log(nullptr, std::fclose);
    if (args.Has("log")) {
        const std::string path = args.Value("log");
        log.reset(platform::OpenForAppending(path));
        if (!log) {
            const int code = platform::LastError();
            PrintError(
                "cannot open the log \"" + DisplayText(path) +
                    "\" to append to it: " + platform::ErrorText(code),
                "Check the path, and that you may write there (a FIFO needs a program that reads "
                "it); nothing was flashed.");
            return kExitNotFound;
        }
        station.log = log.get();
    }
    platform::CatchInterrupt();
    auto manager = StartModule(args.All("device"), true, std::move(options));
    ReportSkippedDevices(*manager);
    return RunStation(*manager, station, stdout, [] { return platform::InterruptRequested(); });
}

int RunStation(CConnectionManager& manager, const StationOptions& options, std::FILE* out,
               const std::function<bool()>& stop) {
    CStation station(manager, options, out);
    if (!station.Start()) {
        PrintError(
            "cannot run the station: notifications of printers being plugged in cannot "
            "be had (" +
                platform::ErrorText(platform::LastError()) + ").",
            "Flash the printers with --printer NAME or --all instead.");
        StopModule(manager);
        return kExitFailed;
    }
    std::string until;
    if (options.count > 0)
        until = ", until " + std::to_string(options.count) +
                (options.count == 1 ? " unit has finished" : " units have finished");
    std::fprintf(stderr,
                 "%s: station: flashing every printer plugged in with %s (%lld bytes)%s; "
                 "Ctrl+C ends\n",
                 kProgramName, DisplayText(options.file).c_str(),
                 static_cast<long long>(options.size), until.c_str());
    while (!station.Finished() && !stop()) station.Step();
    station.Stop();
    return station.Summary();
}

}  // namespace cli
