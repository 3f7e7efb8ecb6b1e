// What every verb shares: exit codes, error output, starting and stopping the connection module.
#include "cli/session.h"

#include <chrono>
#include <cstdio>

#include "cli/cli_window.h"
#include "connection/display_text.h"
#include "platform/platform.h"

namespace cli {

// A worker that is still in a device write is asked every kWriteSliceMs to stop; this is ample.
inline constexpr auto kWorkerStopLimit = std::chrono::seconds(10);

void PrintError(const std::string& what, const std::string& hint) {
    // The message is prefixed with the program name, and both texts go through ShownText before
    // they reach standard error.
    std::fprintf(stderr, "%s: %s\n", kProgramName, ShownText(what).c_str());
    if (!hint.empty())
        std::fprintf(stderr, "%s\n", ShownText(hint).c_str());
}

std::string ShownText(std::string text, const std::vector<std::string>& names) {
    return DisplayTextWithNames(std::move(text), names);
}

void ReportSkippedDevices(const CConnectionManager& manager) {
    int leftOut = 0;
    // Every discovery note is printed. Only those skipped because the printer table was full are
    // counted: 1 gives "1 more device was left out", 3 gives "3 more devices were left out".
    for (const DISCOVERY_NOTE& note : manager.DiscoveryNotes()) {
        std::fprintf(stderr, "%s: %s was not listed: %s\n", kProgramName,
                     DisplayText(note.strPath).c_str(), ShownText(note.strReason).c_str());
        leftOut += note.reason == DiscoverySkip::TableFull ? 1 : 0;
    }
    if (leftOut > 0)
        std::fprintf(stderr,
                     "%s: %d more device%s left out: the printer table holds %d printers. "
                     "Name the one you want with --device PATH, or disconnect some.\n",
                     kProgramName, leftOut, leftOut == 1 ? " was" : "s were", kMaxUsbPrinters);
}

std::string PortLabel(const std::string& name) {
    // "COM1:" gives "COM1". A name without a trailing colon, or an empty one, is returned
    // unchanged.
    return !name.empty() && name.back() == ':' ? name.substr(0, name.size() - 1) : name;
}

int UsageError(const std::string& verb, const std::string& reason) {
    // The hint names the verb's own --help when a verb is given, else the program's. It always
    // returns kExitUsage, so callers can return the result directly.
    std::string help = verb.empty() ? std::string(kProgramName) + " --help"
                                    : std::string(kProgramName) + " " + verb + " --help";
    PrintError(reason, "Run '" + help + "' for the usage.");
    return kExitUsage;
}

std::unique_ptr<CConnectionManager> StartModule(const std::vector<std::string>& devicePaths,
                                                bool discover, MANAGER_OPTIONS options) {
    // The options arrive by copy; the device paths and the discover flag given here replace
    // whatever they held.
    options.userDevicePaths = devicePaths;
    options.bDiscover = discover;
    // The window pauses after releasing its slots so that polling workers have ended before a
    // slot is reused. The command line releases them once, at its end, and then waits for the
    // workers themselves (StopModule): the pause would only delay the exit.
    options.nCloseSettleMs = 0;
    return std::make_unique<CConnectionManager>(std::move(options));
}

bool StopModule(CConnectionManager& manager) {
    // Connections are closed first, then the workers get up to kWorkerStopLimit to end. On timeout
    // it prints an error and returns false.
    manager.CloseAllConnections();
    if (manager.WaitForWorkers(kWorkerStopLimit))
        return true;
    PrintError("a connection worker did not stop in time; the device may still be busy");
    return false;
}

int ExitCodeFor(LinkErrorKind kind) {
    struct Row {
        LinkErrorKind kind;
        int code;
    };
    // Failures to find or open something map to kExitNotFound, a bad name to kExitUsage, and
    // failures during a transfer to kExitFailed. A kind missing from the table also gives
    // kExitFailed.
    static constexpr Row kTable[] = {
        {LinkErrorKind::None, kExitOk},
        {LinkErrorKind::NotFound, kExitNotFound},
        {LinkErrorKind::Busy, kExitNotFound},
        {LinkErrorKind::AccessDenied, kExitNotFound},
        {LinkErrorKind::OpenFailed, kExitNotFound},
        {LinkErrorKind::FileError, kExitNotFound},
        {LinkErrorKind::BadName, kExitUsage},
        {LinkErrorKind::BadRequest, kExitFailed},
        {LinkErrorKind::TooManyConnections, kExitFailed},
        {LinkErrorKind::WriteFailed, kExitFailed},
        {LinkErrorKind::Disconnected, kExitFailed},
        {LinkErrorKind::TimedOut, kExitFailed},
        {LinkErrorKind::Cancelled, kExitFailed},
        {LinkErrorKind::Stalled, kExitFailed},
    };
    for (const Row& row : kTable)
        if (row.kind == kind)
            return row.code;
    return kExitFailed;
}

LINK_ERROR TakeOpenError() {
    LINK_ERROR error;
    bool found = false;
    // Every queued event is drained. Each WM_LINK_ERROR overwrites the one kept, so the last one
    // counts. With none, the error falls back to g_strLinkError.
    Window().Drain([&](const LinkEvent& event) {
        if (event.message == WM_LINK_ERROR) {
            error = event.failure;
            found = true;
        }
    });
    return found ? error : g_strLinkError.GetError();
}

CTransferFile OpenSourceFile(const std::string& path, const std::string& what) {
    LINK_ERROR error;
    CTransferFile file = CTransferFile::Open(path, &error);
    if (file.IsOpen())
        return file;
    // On failure the unopened file is returned, so the caller must test IsOpen. The hint is chosen
    // by whether the system code says the path is not a regular file.
    const std::string shown = DisplayText(path);
    PrintError("cannot open the " + what + " \"" + shown + "\": " + error.strReason,
               platform::IsNotRegularFile(error.nSystemCode)
                   ? "Check the file's name and path: only a regular file can be sent. Give the " +
                         what + " itself, not a folder, a pipe or a device."
                   : "Check the file's name and path, and that you may read it.");
    return file;
}

CTransferFile OpenJobFile(const std::string& path) {
    CTransferFile file = OpenSourceFile(path, "file");
    // A file that opens but holds zero bytes is reported, and a default-constructed CTransferFile
    // is returned in its place.
    if (file.IsOpen() && file.Size() == 0) {
        PrintError("the file \"" + DisplayText(path) + "\" is empty; nothing was sent.",
                   "A print job needs at least one byte: check that this is the right file.");
        return {};
    }
    return file;
}

std::string HumanBytes(double bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Divides by 1024 until the value is under 1024 or the unit is TiB: 1536 gives "1.5 KiB", and
    // 500 gives "500 B" with no decimals.
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string HumanDuration(double seconds) {
    // Negative values count as 0, and seconds are rounded to the nearest whole one: 75.4 gives
    // "1:15", and 3725 gives "1:02:05".
    if (seconds < 0)
        seconds = 0;
    long long s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

}  // namespace cli
