// pellmar-cli flash: sends a flash file to the one printer named (or found), or to all of them.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/session.h"
#include "cli/stall_option.h"
#include "cli/station.h"
#include "cli/transfers.h"
#include "cli/verbs.h"
#include "cli/wait_printer.h"
#include "connection/display_text.h"
#include "platform/console.h"
#include "platform/enumerate.h"
#include "platform/platform.h"

namespace cli {
namespace {

constexpr long long kMaxPaceMs = 10000;

std::string PrinterNames() {
    std::string names;
    for (int row = 0; row < g_nUsbPrinters; ++row)
        names += "\n  " + DisplayText(g_UsbPrinters[row].szName) + "  (" +
                 DisplayText(g_UsbPrinters[row].szPath) + ")";
    return names;
}

// The row of the printer `name` names (its display name, or else its device path, or else the
// name in the printable form 'list' shows, or else another path to its device), -1 when none;
// *sameName counts the rows of that display name.
int FindPrinter(const std::string& name, int* sameName) {
    int found = -1;
    *sameName = 0;
    for (int row = 0; row < g_nUsbPrinters; ++row) {
        if (name == g_UsbPrinters[row].szName) {
            if (found < 0)
                found = row;
            ++*sameName;
        }
    }
    for (int row = 0; found < 0 && row < g_nUsbPrinters; ++row)
        if (name == g_UsbPrinters[row].szPath)
            found = row;
    // The printable form that 'list' shows for a name that holds controls or stray bytes.
    for (int row = 0; found < 0 && row < g_nUsbPrinters; ++row)
        if (name == DisplayText(g_UsbPrinters[row].szName))
            found = row;
    // Another path to a listed device (a link to it, another spelling): the device is listed
    // once, under the first path by which discovery came to it.
    const std::string device = found < 0 ? platform::DeviceIdentity(name) : std::string();
    for (int row = 0; found < 0 && row < g_nUsbPrinters; ++row)
        if (device == platform::DeviceIdentity(g_UsbPrinters[row].szPath))
            found = row;
    return found;
}

// What OpenConnection is asked for: the display name, or the device path of a printer whose name
// an earlier row carries too (by name, that one would be opened).
std::string OpenName(int row) {
    for (int earlier = 0; earlier < row; ++earlier)
        if (std::string(g_UsbPrinters[earlier].szName) == g_UsbPrinters[row].szName)
            return g_UsbPrinters[row].szPath;
    return g_UsbPrinters[row].szName;
}

int NoPrinterFound() {
    PrintError("no printer found.",
               std::string("Check that the printer is switched on and connected, that no other "
                           "program holds it (often the print system: pause its queue), and that "
                           "you may open its device (e.g. ") +
                   platform::PrinterAccessHint() + "), or name its device with --device PATH.");
    return kExitNotFound;
}

// Chooses the transfers: the named printer, the only one, or every one with --all.
int ChooseTargets(const ParsedArgs& args, std::int64_t size, std::vector<Transfer>* out) {
    auto add = [&](int row) {
        Transfer t;
        t.name = g_UsbPrinters[row].szName;
        t.path = g_UsbPrinters[row].szPath;
        t.openAs = OpenName(row);
        t.size = size;
        out->push_back(std::move(t));
    };
    if (g_nUsbPrinters == 0)
        return NoPrinterFound();
    if (args.Has("all")) {
        if (g_nUsbPrinters > kSlotCount) {
            PrintError(std::to_string(g_nUsbPrinters) + " printers found, but at most " +
                           std::to_string(kSlotCount) + " can be flashed at once.",
                       "Disconnect some of them, or flash them one by one with --printer NAME.");
            return kExitFailed;
        }
        for (int row = 0; row < g_nUsbPrinters; ++row) add(row);
        return kExitOk;
    }
    if (!args.Has("printer")) {
        if (g_nUsbPrinters > 1)
            return UsageError("flash", std::to_string(g_nUsbPrinters) +
                                           " printers found; say which one with --printer NAME "
                                           "(or use --all):" +
                                           PrinterNames());
        add(0);
        return kExitOk;
    }
    const std::string name = args.Value("printer");
    int sameName = 0;
    const int found = FindPrinter(name, &sameName);
    if (found < 0) {
        PrintError("no printer named \"" + DisplayText(name) + "\" was found.",
                   "Give the name (or the device path) exactly as 'pellmar-cli list' shows it. "
                   "Printers found:" +
                       PrinterNames());
        return kExitNotFound;
    }
    if (sameName > 1)
        std::fprintf(stderr,
                     "%s: note: %d printers are named \"%s\"; the first one (%s) is used. To "
                     "choose another, give its device path with --printer.\n",
                     kProgramName, sameName, DisplayText(name).c_str(),
                     DisplayText(g_UsbPrinters[found].szPath).c_str());
    add(found);
    return kExitOk;
}

// Of several printers with one name --all flashes the first; each other one is flashed on its own,
// chosen by its device path, so that no printer is mistaken for another in one run.
void RefuseSameNames(std::vector<Transfer>& transfers) {
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        for (std::size_t k = 0; k < i; ++k) {
            if (transfers[i].name == transfers[k].name) {
                transfers[i].state = Transfer::State::Failed;
                transfers[i].exitCode = kExitFailed;
                transfers[i].error = "has the same name as " + transfers[k].path +
                                     ", which is the one opened by that name; flash it on its own "
                                     "with --printer " +
                                     transfers[i].path;
                break;
            }
        }
    }
}

const char* StateText(const Transfer& t) {
    switch (t.state) {
        case Transfer::State::Done:
            return "ok";
        case Transfer::State::Stopped:
            return "stopped";
        default:
            return "FAILED";
    }
}

// The table of an --all run. Widths count characters, so the columns stay aligned whatever the
// names hold.
void PrintSummary(const std::vector<Transfer>& transfers) {
    std::size_t nameWidth = 7, pathWidth = 6;
    for (const auto& t : transfers) {
        nameWidth = std::max(nameWidth, DisplayWidth(DisplayText(t.name)));
        pathWidth = std::max(pathWidth, DisplayWidth(DisplayText(t.path)));
    }
    std::printf("%s  %s  %12s  %8s  %s\n", PadToWidth("Printer", nameWidth).c_str(),
                PadToWidth("Device", pathWidth).c_str(), "Bytes", "Seconds", "Result");
    for (const auto& t : transfers) {
        std::string result = StateText(t);
        if (!t.error.empty())
            result += ": " + t.error;
        std::replace(result.begin(), result.end(), '\n', ' ');  // one line per printer
        std::printf(
            "%s  %s  %12lld  %8.1f  %s\n", PadToWidth(DisplayText(t.name), nameWidth).c_str(),
            PadToWidth(DisplayText(t.path), pathWidth).c_str(), static_cast<long long>(t.bytes),
            t.seconds, ShownText(result, {t.name, t.openAs}).c_str());
    }
}

// What to do when a listed printer could not be opened, by the kind of failure.
std::string OpenHint(LinkErrorKind kind) {
    if (kind == LinkErrorKind::Busy)
        return "The printer is busy: another program (or another flash) holds it. Wait for it to "
               "finish or close it, then try again.";
    if (kind == LinkErrorKind::AccessDenied)
        return std::string("You may not open the printer's device: ask for ") +
               platform::PrinterAccessHint() + ", then try again.";
    return "Check that the printer is connected and not in use by another program, then try "
           "again ('pellmar-cli list' shows the printers found).";
}

// The end of a run to one printer: the result line, or what went wrong and what to do.
int ReportOne(const Transfer& t, bool completed) {
    const std::string name = DisplayText(t.name);
    if (t.state == Transfer::State::Done) {
        std::printf("Sent %lld bytes to %s in %.1f s\n", static_cast<long long>(t.bytes),
                    name.c_str(), t.seconds);
        return kExitOk;
    }
    const std::string sent = "Sent " + std::to_string(t.bytes) + " of " + std::to_string(t.size) +
                             " bytes to " + name + ".";
    const std::string error = ShownText(t.error, {t.name, t.openAs});
    if (!completed || t.state == Transfer::State::Stopped) {
        PrintError("stopped by the user. " + sent,
                   "The printer holds an incomplete file: send the whole file again.");
        return kExitFailed;
    }
    if (t.exitCode == kExitNotFound && t.slot == nullptr && t.bytes == 0) {
        PrintError(error, OpenHint(t.kind));
        return kExitNotFound;
    }
    if (t.kind == LinkErrorKind::FileError) {
        PrintError(error, sent +
                              " The file changed or could not be read while it was sent, so the "
                              "printer holds an incomplete file. Let nothing write to the file "
                              "(or copy it first), then send it again.");
        return t.exitCode;
    }
    PrintError(error, sent + " Check the printer's cable and power, then send the file again.");
    return kExitFailed;
}

// The end of a run to every printer (--all): a line per printer that took the file, the table,
// and what to do about the others.
int ReportAll(const std::vector<Transfer>& transfers, bool completed) {
    bool allDone = true;
    for (const auto& t : transfers) {
        if (t.state == Transfer::State::Done)
            std::printf("Sent %lld bytes to %s in %.1f s\n", static_cast<long long>(t.bytes),
                        DisplayText(t.name).c_str(), t.seconds);
        allDone = allDone && t.state == Transfer::State::Done;
    }
    PrintSummary(transfers);
    if (!completed)
        PrintError("stopped by the user.",
                   "The printers not marked ok hold an incomplete file: send it to them again.");
    else if (!allDone)
        PrintError("not every printer received the whole file.",
                   "Check the printers marked FAILED, then send the file to them again.");
    return allDone && completed ? kExitOk : kExitFailed;
}

}  // namespace

int RunFlash(const Args& givenArgs) {
    std::string error;
    Args args = givenArgs;
    WaitOption wait;
    if (!TakeWaitOption(&args, &wait, &error))
        return UsageError("flash", error);
    auto parsed = ParseArgs(args,
                            {{"printer", true, false},
                             {"device", true, true},
                             {"pace-ms", true, false},
                             {"all", false, false},
                             {"station", false, false},
                             {"count", true, false},
                             {"log", true, false},
                             {"once", false, false},
                             kStallTimeoutOption},
                            &error);
    if (!parsed)
        return UsageError("flash", error);
    if (parsed->help)
        return PrintVerbHelp("flash");
    if (parsed->positional.size() != 1)
        return UsageError("flash", parsed->positional.empty()
                                       ? "no flash file given"
                                       : "only one flash file can be sent at a time");
    if (parsed->Has("all") && parsed->Has("printer"))
        return UsageError("flash", "--all and --printer cannot be used together");
    long long count = 0;
    if (!CheckStationOptions(*parsed, wait.given, &count, &error))
        return UsageError("flash", error);
    long long pace = kUsbChunkPauseMs;
    if (parsed->Has("pace-ms") && !ParseNumber(parsed->Value("pace-ms"), 0, kMaxPaceMs, &pace))
        return UsageError("flash", "--pace-ms takes a number of milliseconds from 0 to " +
                                       std::to_string(kMaxPaceMs));

    MANAGER_OPTIONS options;
    if (!ApplyStallTimeout(*parsed, &options, &error))
        return UsageError("flash", error);

    // The file is checked before any printer is opened (discovery opens them too).
    const std::string file = parsed->positional.front();
    CTransferFile source = OpenSourceFile(file, "flash file");
    if (!source.IsOpen())
        return kExitNotFound;
    const std::int64_t size = source.Size();

    platform::CatchInterrupt();
    options.nChunkPauseMs = static_cast<unsigned>(pace);
    if (parsed->Has("station"))
        return FlashStation(*parsed, std::move(options), count, file, size);
    auto manager = StartModule(parsed->All("device"), true, options);
    if (platform::InterruptRequested()) {
        PrintError("stopped by the user before any byte was sent.");
        return kExitFailed;
    }
    // Every device path that is not listed says why, before any wait: a printer that is plugged
    // in but busy is not waited for as if it were missing.
    ReportSkippedDevices(*manager);
    if (wait.given) {
        const auto name =
            parsed->Has("printer") ? std::optional(parsed->Value("printer")) : std::nullopt;
        if (int code = WaitForPrinter(*manager, name, wait); code != kExitOk)
            return code;
    }
    std::vector<Transfer> transfers;
    if (int code = ChooseTargets(*parsed, size, &transfers); code != kExitOk)
        return code;
    RefuseSameNames(transfers);
    transfers.front().file = std::move(source);  // the others open the file for themselves
    bool completed = RunTransfers(*manager, file, transfers);

    return parsed->Has("all") ? ReportAll(transfers, completed)
                              : ReportOne(transfers.front(), completed);
}

}  // namespace cli
